#pragma once
// Readers of the execution start data (the `data` object of an `execution.start` frame): the
// working-folder check, the runtime configuration signature that decides whether two starts may
// share one live runtime, the emptiness test of prompt content, and auto-compaction bookkeeping
// in runtime metadata. Plain functions on JSON values; none logs.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <variant>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace app_lib::companion_core::cli_runner {

using Value = nlohmann::json;

// `cwd` then `working_directory`: a non-empty text that is not a plain absolute local path
// refuses the start ("Korvel only works in folders on this computer, not {}."), data unchanged;
// otherwise `directories` keeps only its plain absolute path texts.
std::optional<std::string> check_local_directories(Value& data);

// A text that is empty, or an array whose elements are all text blocks without text.
bool is_empty_content(const Value& content);

// The twenty keys that shape a runtime, `cli_login_id` always set (null when absent or empty),
// `runtime_source` dropped for "opencode_cli".
Value runtime_config_signature(const Value& value);
// The requested signature's keys (ascending) whose value differs from the current one.
std::vector<std::string> differing_config_keys(const Value& current, const Value& requested);
bool json_values_match(const Value& current, const Value& requested);
// True when every differing key is `runtime_session_id` or `conversation_id` that only the
// request has.
bool config_matches_allowing_new_session(const Value& current, const Value& requested);

// Whether `keys` (differing keys) holds one that is not a session key (`runtime_session_id`,
// `conversation_id`) missing from `current` and present in `requested`.
bool session_keys_only_added(const std::vector<std::string>& keys, const Value& current, const Value& requested);

// A warm runtime (process running, "prewarm-" id of 8 bytes or more, a prewarm key) that a start
// with the same prewarm key, project and agent may consume.
struct WarmRuntimeView {
  bool running = false;
  std::string_view execution_id;
  const std::optional<std::string>* prewarm_key = nullptr;
  std::string_view project_id;
  std::string_view agent_key;
  const Value* metadata = nullptr;
};
bool prewarm_config_matches(const WarmRuntimeView& runtime, const std::optional<std::string>& start_prewarm_key,
                            std::string_view start_project_id, std::string_view start_agent_key, const Value& data);
// A busy runtime (running, not idle) of the same project and agent whose configuration matches.
bool busy_runtime_matches(bool running, bool idle, std::string_view runtime_project_id,
                          std::string_view runtime_agent_key, const Value& runtime_metadata,
                          std::string_view start_project_id, std::string_view start_agent_key, const Value& data);

// Runtime metadata: the start data merged over the previous metadata, warm-up keys dropped for a
// real execution, native sub-agent bookkeeping and the compaction count carried, the scheduled
// compaction cleared, bulky keys stripped.
Value build_runtime_metadata(const Value& previous, const Value& data);
// A copy without image payloads (`data_url`, `dataUrl`, `base64`, `data` of `images` objects) and
// without the top-level `message`.
Value strip_bulky_metadata(const Value& value);
// A copy with `runtime_ready` (true only for the source's boolean true) and the source's
// `runtime_storage_key` when it has one.
Value mark_metadata_ready(const Value& value, const Value& source);
// The metadata of a warm runtime consumed by a start: its data without bulky and warm-up keys.
Value prewarm_consumed_metadata(const Value& data, const std::string& execution_id, const std::string& session_id);
// A copy with `_korvel_resume_fallback` true when the prompt-delivered frame says so.
Value carry_resume_fallback(const Value& value, const Value& frame);
void set_metadata_session(Value& metadata, const std::string& session_id, bool resume_fallback);
bool is_resume_or_followup(const Value& data);
// The session id when the start resumes (`resume`) or follows up an active runtime; else empty.
std::string resume_session_id(const Value& data, const std::string& session_id);
// `native_parent_execution_id` of a resuming warm-up start, else `fallback`.
std::string prewarm_resume_parent_id(const Value& data, const std::string& fallback);
// Marks the execution-trace checkpoint for the data's execution id (when it is a text).
void trace_data_checkpoint(const Value& data, std::string_view name);

// The prompt (`agent_prompt` when the key exists, else `prompt`; a non-text reads as empty)
// wrapped with the replayed `prior_messages` history; a malformed history is dropped.
std::string compose_prompt_with_history(const Value& data);

// Download state of a reply voice.
struct VoiceWaiting {};
struct VoiceDownloading {
  unsigned percent = 0;
};
struct VoiceFailed {};
using ReplyVoiceState = std::variant<VoiceWaiting, VoiceDownloading, VoiceFailed>;

// What the reply-voice notes read of the voice assets and the user's settings.
struct VoiceNoteInputs {
  std::map<std::string, ReplyVoiceState> readiness;          // snapshot, by language code
  std::function<bool(const std::string&)> installed;         // the language's reply voice is here
  std::function<std::string(const std::string&)> voice_name;  // display name of a voice language
  bool read_aloud = false;                                    // replies are read aloud
  std::vector<std::string> voice_languages;                   // languages the reply voice speaks
  std::vector<std::string> preferred_languages;               // dictation language, then "en"
  std::function<std::optional<std::string>(const std::string&)> language_name;  // English name
};
// The prompt with the readiness note before it and the spoken-reply note after it, when the
// start came from a prompt source and the prompt is not empty.
std::string voice_language_note(std::string prompt, const Value& data, const VoiceNoteInputs& inputs);

// Auto-compaction: whether a compaction is due after a turn of `tokens` in a `window`.
bool update_auto_compaction_state(Value& metadata, std::uint64_t tokens, std::uint64_t window);
// Keeps the larger `compaction_count` of the two in `next` (when not 0).
void carry_compaction_count(const Value& previous, Value& next);

// The outcome of a compaction event: not one, completed, or failed with its text.
struct CompactionNone {};
struct CompactionCompleted {};
struct CompactionFailed {
  std::string error;
};
using CompactionOutcome = std::variant<CompactionNone, CompactionCompleted, CompactionFailed>;
CompactionOutcome compaction_failure_text(const Value& event);

// Launch support.
// `KORVEL_ADAPTER_MODE` of the prepared environment: none, or whether it is exactly "server".
std::optional<bool> prepared_adapter_mode_is_server(const std::optional<std::string>& mode);
// The `image_input` flag of the first catalogue entry of the kind with this model id.
std::optional<bool> model_supports_image_input(const Value& catalogue, std::string_view kind, std::string_view model);
// The part after the last "/" (the whole text without one).
std::optional<std::string> last_path_segment(const std::optional<std::string>& text);

}  // namespace app_lib::companion_core::cli_runner
