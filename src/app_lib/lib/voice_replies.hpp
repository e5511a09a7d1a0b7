#pragma once
// Voice and dictation command bodies that live in the start-up module, and the JSON replies of
// three voice commands. The work itself belongs to the voice features; what they need from here
// is handed in as plain functions, so the bodies keep their order and texts while the features
// grow behind them.
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/json/fwd.hpp"

namespace app_lib::lib {

// Reply of "korvel_sound_elsewhere".
struct SoundElsewhereStatus {
  bool playing = false;
  bool microphone = false;
  bool operator==(const SoundElsewhereStatus&) const = default;
};

// Reply of "start_wake_listening" and "stop_wake_listening", and the acknowledgement of the
// hands-free commands. Optional keys are left out when they have no value,
// `finalizing_segment_ids` when it is empty.
struct WakeCommandReply {
  std::string type = "command-ack";
  std::string request_id;
  std::string command;
  std::string disposition;
  std::optional<std::string> capture_id;
  std::optional<std::uint64_t> active_segment_id;
  std::optional<std::uint64_t> last_event_seq;
  std::optional<std::uint64_t> finalizing_segment_id;
  std::vector<std::uint64_t> finalizing_segment_ids;
  std::optional<std::string> code;
  std::optional<std::string> message;
  bool operator==(const WakeCommandReply&) const = default;
};

// Reply of "korvel_prepare_system_speech"; all three keys always written.
struct SystemSpeechStatus {
  bool ready = false;
  std::optional<std::string> locale;
  std::optional<std::string> error;
  bool operator==(const SystemSpeechStatus&) const = default;
};

// Compact JSON texts, the commands' results.
std::string serialize_sound_elsewhere(const SoundElsewhereStatus& status);
std::string serialize_wake_command_reply(const WakeCommandReply& reply);
std::string serialize_system_speech_status(const SystemSpeechStatus& status);

// The same as JSON values (for event payloads and answers built as values).
base::json::Ordered to_json(const SoundElsewhereStatus& status);
base::json::Ordered to_json(const WakeCommandReply& reply);
base::json::Ordered to_json(const SystemSpeechStatus& status);

// The system-voice speaker: given the text, the voice id (empty when none) and the optional
// utterance id, it cancels the utterance being spoken, starts the speaking thread and answers
// once that thread runs, or fails with "spawn windows tts speak thread: <reason>".
using SpeakThreadSpawner = std::function<std::expected<void, std::string>(
    const std::string& text, const std::string& voice_id, const std::optional<std::string>& utterance_id)>;

// Body of "korvel_system_voice_speak": an absent voice id becomes the empty text, the utterance
// id goes on unchanged; answers nothing or the speaker's failure text.
std::expected<void, std::string> system_voice_speak(const SpeakThreadSpawner& speaker, const std::string& text,
                                                    const std::optional<std::string>& voice_id,
                                                    const std::optional<std::string>& utterance_id);

// Clears the dictation history (its records, their files, the list in memory) and tells the
// pages; answers nothing or the first failure's text.
using HistoryClearer = std::function<std::expected<void, std::string>()>;

// Body of "dictation_anywhere_clear_history".
std::expected<void, std::string> clear_dictation_history(const HistoryClearer& clear_history);

// One request-reply exchange with the reply-voice helper.
using VoiceHelperExchange =
    std::function<std::expected<base::json::Value, std::string>(const base::json::Value& request)>;

// The request that warms the reply-voice helper: {"kind":"warm"}.
base::json::Value voice_helper_warm_up_request();

// Blocking work of "korvel_agent_voice_warm_up": sends the warm-up request, drops the reply;
// answers nothing or the exchange's failure text.
std::expected<void, std::string> warm_up_voice_helper(const VoiceHelperExchange& synthesize);

}  // namespace app_lib::lib
