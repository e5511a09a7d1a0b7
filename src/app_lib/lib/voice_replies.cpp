#include "app_lib/lib/voice_replies.hpp"

#include "base/json/record.hpp"

namespace app_lib::lib {

constexpr auto json_record(const SoundElsewhereStatus*) {
  using T = SoundElsewhereStatus;
  namespace j = base::json;
  return j::record<T>("SoundElsewhereStatus", j::field<&T::playing>("playing"),
                      j::field<&T::microphone>("microphone"));
}

constexpr auto json_record(const WakeCommandReply*) {
  using T = WakeCommandReply;
  namespace j = base::json;
  return j::record<T>("WakeCommandReply", j::field<&T::type>("type"), j::field<&T::request_id>("request_id"),
                      j::field<&T::command>("command"), j::field<&T::disposition>("disposition"),
                      j::field<&T::capture_id>("capture_id", j::skip_when_absent),
                      j::field<&T::active_segment_id>("active_segment_id", j::skip_when_absent),
                      j::field<&T::last_event_seq>("last_event_seq", j::skip_when_absent),
                      j::field<&T::finalizing_segment_id>("finalizing_segment_id", j::skip_when_absent),
                      j::field<&T::finalizing_segment_ids>("finalizing_segment_ids", j::skip_when_empty | j::defaulted),
                      j::field<&T::code>("code", j::skip_when_absent),
                      j::field<&T::message>("message", j::skip_when_absent));
}

constexpr auto json_record(const SystemSpeechStatus*) {
  using T = SystemSpeechStatus;
  namespace j = base::json;
  return j::record<T>("SystemSpeechStatus", j::field<&T::ready>("ready"), j::field<&T::locale>("locale"),
                      j::field<&T::error>("error"));
}

base::json::Ordered to_json(const SoundElsewhereStatus& status) { return base::json::to_json(status); }
base::json::Ordered to_json(const WakeCommandReply& reply) { return base::json::to_json(reply); }
base::json::Ordered to_json(const SystemSpeechStatus& status) { return base::json::to_json(status); }

std::string serialize_sound_elsewhere(const SoundElsewhereStatus& status) { return base::json::to_text(status); }
std::string serialize_wake_command_reply(const WakeCommandReply& reply) { return base::json::to_text(reply); }
std::string serialize_system_speech_status(const SystemSpeechStatus& status) { return base::json::to_text(status); }

std::expected<void, std::string> system_voice_speak(const SpeakThreadSpawner& speaker, const std::string& text,
                                                    const std::optional<std::string>& voice_id,
                                                    const std::optional<std::string>& utterance_id) {
  return speaker(text, voice_id.value_or(std::string()), utterance_id);
}

std::expected<void, std::string> clear_dictation_history(const HistoryClearer& clear_history) {
  return clear_history();
}

base::json::Value voice_helper_warm_up_request() { return base::json::Value{{"kind", "warm"}}; }

std::expected<void, std::string> warm_up_voice_helper(const VoiceHelperExchange& synthesize) {
  auto reply = synthesize(voice_helper_warm_up_request());
  if (!reply) return std::unexpected(std::move(reply.error()));
  return {};
}

}  // namespace app_lib::lib
