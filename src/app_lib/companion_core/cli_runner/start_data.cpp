#include "app_lib/companion_core/cli_runner/start_data.hpp"

#include <algorithm>
#include <array>
#include <limits>

#include "base/text/utf8.hpp"
#include "app_lib/companion_core/execution_trace.hpp"
#include "app_lib/companion_core/message_router_support.hpp"

namespace app_lib::companion_core::cli_runner {

namespace {

constexpr std::array<std::string_view, 20> kSignatureKeys = {
    "task_worker", "adapter_type", "cli_login_id", "conversation_id", "cwd",
    "directories", "env_vars", "max_tokens", "max_turns", "model",
    "runtime_session_id", "runtime_source", "runtime_storage_key", "startup_profile", "suppress_memory_context",
    "temperature", "system_prompt_append", "thinking_effort", "timeout", "working_directory"};

constexpr std::uint64_t kCompactionGrowth = 40'000;
constexpr std::uint64_t kCompactionCap = 160'000;

bool start_data_flag(const Value& data, std::string_view key) {
  if (!data.is_object()) return false;
  auto it = data.find(key);
  return it != data.end() && it->is_boolean() && it->get<bool>();
}

std::optional<std::uint64_t> start_data_unsigned(const Value& data, std::string_view key) {
  if (!data.is_object()) return std::nullopt;
  auto it = data.find(key);
  if (it == data.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(it->get<std::int64_t>());
  return std::nullopt;
}

bool start_data_is_text(const Value& data, std::string_view key) {
  if (!data.is_object()) return false;
  auto it = data.find(key);
  return it != data.end() && it->is_string();
}

const std::string* start_data_text(const Value& data, std::string_view key) {
  if (!start_data_is_text(data, key)) return nullptr;
  return &data.find(key)->get_ref<const std::string&>();
}

bool starts_prewarm(std::string_view id) { return id.size() >= 8 && id.starts_with("prewarm-"); }

constexpr std::array<std::string_view, 4> kNativeSubagentKeys = {
    "_native_subagents_active", "_native_subagent_states", "_native_subagent_controls", "_native_subagent_restored"};

void compaction_clear_pending(Value& metadata) {
  if (metadata.is_object()) metadata.erase("_korvel_auto_compaction_pending");
}

}  // namespace

std::optional<std::string> check_local_directories(Value& data) {
  if (!data.is_object()) return std::nullopt;
  for (std::string_view key : {"cwd", "working_directory"}) {
    auto it = data.find(key);
    if (it == data.end() || !it->is_string()) continue;
    const auto& path = it->get_ref<const std::string&>();
    if (!path.empty() && !message_router::is_plain_absolute_path(path))
      return "Korvel only works in folders on this computer, not " + path + ".";
  }
  auto dirs = data.find("directories");
  if (dirs != data.end() && dirs->is_array()) {
    Value kept = Value::array();
    for (auto& entry : *dirs) {
      if (entry.is_string() && message_router::is_plain_absolute_path(entry.get_ref<const std::string&>()))
        kept.push_back(std::move(entry));
    }
    *dirs = std::move(kept);
  }
  return std::nullopt;
}

bool is_empty_content(const Value& content) {
  if (content.is_string()) return content.get_ref<const std::string&>().empty();
  if (!content.is_array()) return false;
  for (const auto& block : content) {
    if (!block.is_object()) return false;
    auto type = block.find("type");
    if (type == block.end() || !type->is_string() || type->get_ref<const std::string&>() != "text") return false;
    auto text = block.find("text");
    if (text != block.end() && text->is_string() && !text->get_ref<const std::string&>().empty()) return false;
  }
  return true;
}

Value runtime_config_signature(const Value& value) {
  Value signature = Value::object();
  if (!value.is_object()) return signature;
  for (auto key : kSignatureKeys) {
    auto it = value.find(key);
    if (it != value.end()) signature[std::string(key)] = *it;
  }
  auto login = value.find("cli_login_id");
  if (login == value.end() || login->is_null() || (login->is_string() && login->get_ref<const std::string&>().empty()))
    signature["cli_login_id"] = nullptr;
  auto adapter = value.find("adapter_type");
  if (adapter != value.end() && adapter->is_string() && adapter->get_ref<const std::string&>() == "opencode_cli")
    signature.erase("runtime_source");
  return signature;
}

std::vector<std::string> differing_config_keys(const Value& current, const Value& requested) {
  const Value have = runtime_config_signature(current);
  const Value want = runtime_config_signature(requested);
  std::vector<std::string> keys;
  for (const auto& [key, value] : want.items()) {
    auto it = have.find(key);
    if (it == have.end() || *it != value) keys.push_back(key);
  }
  return keys;
}

bool json_values_match(const Value& current, const Value& requested) {
  return differing_config_keys(current, requested).empty();
}

bool session_keys_only_added(const std::vector<std::string>& keys, const Value& current, const Value& requested) {
  for (const auto& key : keys) {
    const bool session_key = key == "runtime_session_id" || key == "conversation_id";
    const bool added = !(current.is_object() && current.contains(key)) && requested.is_object() && requested.contains(key);
    if (!session_key || !added) return true;
  }
  return false;
}

bool config_matches_allowing_new_session(const Value& current, const Value& requested) {
  return !session_keys_only_added(differing_config_keys(current, requested), current, requested);
}

bool prewarm_config_matches(const WarmRuntimeView& runtime, const std::optional<std::string>& start_prewarm_key,
                            std::string_view start_project_id, std::string_view start_agent_key, const Value& data) {
  if (!runtime.running || !starts_prewarm(runtime.execution_id)) return false;
  if (!runtime.prewarm_key || !runtime.prewarm_key->has_value()) return false;
  if (**runtime.prewarm_key != start_prewarm_key) return false;
  if (runtime.project_id != start_project_id || runtime.agent_key != start_agent_key) return false;
  static const Value kNone;
  return config_matches_allowing_new_session(runtime.metadata ? *runtime.metadata : kNone, data);
}

bool busy_runtime_matches(bool running, bool idle, std::string_view runtime_project_id,
                          std::string_view runtime_agent_key, const Value& runtime_metadata,
                          std::string_view start_project_id, std::string_view start_agent_key, const Value& data) {
  return running && !idle && runtime_project_id == start_project_id && runtime_agent_key == start_agent_key &&
         json_values_match(runtime_metadata, data);
}

Value strip_bulky_metadata(const Value& value) {
  Value out = value;
  if (!out.is_object()) return out;
  if (auto images = out.find("images"); images != out.end() && images->is_array()) {
    for (auto& image : *images) {
      if (!image.is_object()) continue;
      for (std::string_view key : {"data_url", "dataUrl", "base64", "data"}) image.erase(std::string(key));
    }
  }
  out.erase("message");
  return out;
}

Value build_runtime_metadata(const Value& previous, const Value& data) {
  Value out;
  if (previous.is_object() && data.is_object()) {
    out = previous;
    for (const auto& [key, value] : data.items()) out[key] = value;
  } else {
    out = data;
  }
  if (const auto* id = start_data_text(data, "execution_id"); id && !id->empty() && !starts_prewarm(*id) &&
                                                               out.is_object()) {
    for (std::string_view key : {"is_prewarm", "prewarm_resume", "prewarm_key"}) out.erase(std::string(key));
  }
  if (previous.is_object()) {
    for (auto key : kNativeSubagentKeys) {
      if (auto it = previous.find(key); it != previous.end()) {
        if (!out.is_object()) out = Value::object();
        out[std::string(key)] = *it;
      }
    }
  }
  carry_compaction_count(previous, out);
  if (out.is_object()) out.erase("_korvel_auto_compaction_scheduled");
  if (out.is_null()) out = Value::object();
  if (out.is_object()) out["_korvel_auto_compaction_timer"] = nullptr;
  return strip_bulky_metadata(out);
}

Value mark_metadata_ready(const Value& value, const Value& source) {
  Value out = value;
  if (!out.is_object()) return out;
  out["runtime_ready"] = start_data_flag(source, "runtime_ready");
  if (source.is_object()) {
    if (auto it = source.find("runtime_storage_key"); it != source.end()) out["runtime_storage_key"] = *it;
  }
  return out;
}

Value prewarm_consumed_metadata(const Value& data, const std::string& execution_id, const std::string& session_id) {
  Value out = strip_bulky_metadata(data);
  if (!out.is_object()) out = Value::object();
  out["execution_id"] = execution_id;
  out["cli_session_id"] = session_id;
  out.erase("is_prewarm");
  out.erase("prewarm_key");
  return out;
}

Value carry_resume_fallback(const Value& value, const Value& frame) {
  Value out = value;
  const Value* data = frame.is_object() && frame.contains("data") ? &frame["data"] : nullptr;
  if (data && start_data_flag(*data, "resume_fallback") && out.is_object()) out["_korvel_resume_fallback"] = true;
  return out;
}

void set_metadata_session(Value& metadata, const std::string& session_id, bool resume_fallback) {
  if (!metadata.is_object()) return;
  metadata["cli_session_id"] = session_id;
  if (resume_fallback) {
    metadata["_korvel_resume_fallback"] = true;
  } else {
    metadata.erase("_korvel_resume_fallback");
  }
}

bool is_resume_or_followup(const Value& data) {
  if (start_data_flag(data, "prewarm_resume")) return true;
  if (!data.is_object()) return false;
  auto it = data.find("is_followup_to_active_runtime");
  return it != data.end() && it->is_boolean() && it->get<bool>();
}

std::string resume_session_id(const Value& data, const std::string& session_id) {
  if (start_data_flag(data, "resume") || start_data_flag(data, "is_followup_to_active_runtime")) return session_id;
  return {};
}

std::string prewarm_resume_parent_id(const Value& data, const std::string& fallback) {
  if (start_data_flag(data, "is_prewarm") && start_data_flag(data, "prewarm_resume")) {
    if (const auto* parent = start_data_text(data, "native_parent_execution_id"); parent && !parent->empty())
      return *parent;
  }
  return fallback;
}

void trace_data_checkpoint(const Value& data, std::string_view name) {
  if (const auto* id = start_data_text(data, "execution_id")) execution_trace::checkpoint(*id, name);
}

std::string compose_prompt_with_history(const Value& data) {
  std::string base;
  if (data.is_object()) {
    auto chosen = data.find("agent_prompt");
    if (chosen == data.end()) chosen = data.find("prompt");
    if (chosen != data.end() && chosen->is_string()) base = chosen->get<std::string>();
  }
  if (!data.is_object()) return base;
  auto history = data.find("prior_messages");
  if (history == data.end() || !history->is_array() || history->empty()) return base;
  std::vector<std::string> lines;
  for (const auto& entry : *history) {
    if (!entry.is_object()) return base;
    auto role = entry.find("role");
    auto text = entry.find("text");
    if (role != entry.end() && !role->is_string() && !role->is_null()) return base;
    if (text != entry.end() && !text->is_string() && !text->is_null()) return base;
    if (text == entry.end() || text->is_null()) continue;
    const auto trimmed = base::text::trim_white_space(text->get_ref<const std::string&>());
    if (trimmed.empty()) continue;
    std::string who = "user";
    if (role != entry.end() && role->is_string() && !role->get_ref<const std::string&>().empty())
      who = std::string(base::text::trim_white_space(role->get_ref<const std::string&>()));
    lines.push_back("[" + who + "] " + std::string(trimmed));
  }
  const auto* reason = start_data_text(data, "prior_messages_reason");
  const std::string intro =
      reason && *reason == "model_switch"
          ? "The following is a conversation from a previous session with a different model."
          : "The following history is from earlier in this conversation, before a fresh session started.";
  std::string out = "<conversation_history from_previous_session=\"true\">\n";
  out += intro;
  out += " It is provided as context only \u2014 do not respond to it directly. Your actual task is in the "
         "current-message block that follows below.\n\n";
  for (const auto& line : lines) out += line + "\n";
  out += "</conversation_history>\n\n<current_message>\n";
  out += base;
  out += "\n</current_message>";
  return out;
}

namespace {

std::string voice_status_text(const ReplyVoiceState& state) {
  if (std::holds_alternative<VoiceWaiting>(state)) return "waiting to download";
  if (const auto* d = std::get_if<VoiceDownloading>(&state)) return "downloading, " + std::to_string(d->percent) + "%";
  return "its download failed; Settings > Voice can retry it";
}

std::string join_names(const std::vector<std::string>& names) {
  if (names.empty()) return {};
  if (names.size() == 1) return names.front();
  std::string out;
  for (std::size_t i = 0; i + 1 < names.size(); ++i) {
    if (i) out += ", ";
    out += names[i];
  }
  return out + " and " + names.back();
}

}  // namespace

std::string voice_language_note(std::string prompt, const Value& data, const VoiceNoteInputs& inputs) {
  if (prompt.empty() || !start_data_is_text(data, "prompt_source")) return prompt;
  std::vector<std::pair<std::string, ReplyVoiceState>> missing;
  for (const auto& [code, state] : inputs.readiness) {  // std::map: ascending codes
    if (!inputs.installed || !inputs.installed(code)) missing.emplace_back(code, state);
  }
  if (!missing.empty()) {
    std::string list;
    bool has_en = false, has_zh = false, has_other = false;
    for (const auto& [code, state] : missing) {
      if (!list.empty()) list += "; ";
      list += (inputs.voice_name ? inputs.voice_name(code) : code) + " (" + voice_status_text(state) + ")";
      if (code == "en") {
        has_en = true;
      } else if (code == "zh") {
        has_zh = true;
      } else {
        has_other = true;
      }
    }
    std::vector<std::string> sentences;
    if (has_en) sentences.emplace_back("No reply is read aloud until the English voice is ready.");
    if (has_other) sentences.emplace_back("Until a language's voice is ready, a reply in it is read aloud by the English voice.");
    if (has_zh) sentences.emplace_back("Until the Chinese voice is ready, Chinese is not read aloud.");
    std::string joined;
    for (const auto& s : sentences) joined += (joined.empty() ? "" : " ") + s;
    prompt = "<korvel_voice_languages>Reply voices not ready yet on this computer: " + list + ". " + joined +
             " If the user speaks such a language, say briefly that its voice is still being prepared."
             "</korvel_voice_languages>\n\n" + prompt;
  }
  if (!inputs.read_aloud) return prompt;
  auto name_of = [&](const std::string& code) {
    auto name = inputs.language_name ? inputs.language_name(code) : std::nullopt;
    return name ? *name : code;
  };
  std::string reply = "en";
  for (const auto& code : inputs.preferred_languages) {
    if (std::find(inputs.voice_languages.begin(), inputs.voice_languages.end(), code) != inputs.voice_languages.end()) {
      reply = code;
      break;
    }
  }
  std::vector<std::string> spoken;
  for (const auto& code : inputs.voice_languages) spoken.push_back(name_of(code));
  const std::string r = name_of(reply);
  prompt += "\n\n<korvel_spoken_reply_language>The reply to this spoken request is read aloud, and Korvel's voice "
            "speaks only " + join_names(spoken) + ". If the user spoke this request in any other language, reply in " +
            r + ". The first time you do so in this conversation, open that reply with one short sentence in " + r +
            " saying you cannot speak their language yet, so you answer in " + r +
            ", like \"I can't speak Polish yet, so I'll answer in English.\" If an earlier reply in this conversation "
            "already said it, do not say it again.</korvel_spoken_reply_language>";
  return prompt;
}

bool update_auto_compaction_state(Value& metadata, std::uint64_t tokens, std::uint64_t window) {
  if (start_data_flag(metadata, "_korvel_auto_compaction_running")) return false;
  if (tokens == 0 || window == 0) {
    compaction_clear_pending(metadata);
    return false;
  }
  if (start_data_flag(metadata, "_korvel_auto_compaction_compacted") && metadata.is_object()) {
    metadata.erase("_korvel_auto_compaction_compacted");
    metadata["_korvel_auto_compaction_baseline"] = tokens;
  }
  if (auto baseline = start_data_unsigned(metadata, "_korvel_auto_compaction_baseline")) {
    const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    const std::uint64_t needed = *baseline > max - kCompactionGrowth ? max : *baseline + kCompactionGrowth;
    if (tokens < needed) {
      compaction_clear_pending(metadata);
      return false;
    }
  }
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  const std::uint64_t product = window > max / 60 ? max : window * 60;
  const std::uint64_t limit = std::min(product / 100, kCompactionCap);
  const bool due = tokens > limit;
  if (!metadata.is_object()) return due;
  if (due) {
    metadata["_korvel_auto_compaction_pending"] = true;
    return true;
  }
  metadata.erase("_korvel_auto_compaction_pending");
  return false;
}

void carry_compaction_count(const Value& previous, Value& next) {
  auto before = start_data_unsigned(previous, "compaction_count").value_or(0);
  auto after = start_data_unsigned(next, "compaction_count").value_or(0);
  const auto carried = std::max(before, after);
  if (carried != 0 && next.is_object()) next["compaction_count"] = carried;
}

CompactionOutcome compaction_failure_text(const Value& event) {
  const auto* type = start_data_text(event, "type");
  if (!type) return CompactionNone{};
  if (*type == "korvel.compaction.completed") return CompactionCompleted{};
  if (*type != "korvel.compaction.failed") return CompactionNone{};
  const auto* error = start_data_text(event, "error");
  return CompactionFailed{error ? *error : std::string("Compaction failed")};
}

std::optional<bool> prepared_adapter_mode_is_server(const std::optional<std::string>& mode) {
  if (!mode) return std::nullopt;
  return *mode == "server";
}

std::optional<bool> model_supports_image_input(const Value& catalogue, std::string_view kind, std::string_view model) {
  if (!catalogue.is_object()) return std::nullopt;
  auto models = catalogue.find(kind);
  if (models == catalogue.end() || !models->is_array()) return std::nullopt;
  for (const auto& entry : *models) {
    const auto* id = start_data_text(entry, "id");
    if (!id || *id != model) continue;
    auto flag = entry.find("image_input");
    if (flag != entry.end() && flag->is_boolean()) return flag->get<bool>();
    return std::nullopt;
  }
  return std::nullopt;
}

std::optional<std::string> last_path_segment(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  const auto slash = text->rfind('/');
  return slash == std::string::npos ? *text : text->substr(slash + 1);
}

}  // namespace app_lib::companion_core::cli_runner
