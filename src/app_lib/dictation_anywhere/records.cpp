#include "app_lib/dictation_anywhere/records.hpp"

#include "base/json/record.hpp"

namespace app_lib::dictation_anywhere {

namespace j = base::json;

std::expected<void, std::string> check_recording_id(std::string_view id) {
  // Every allowed character is one byte, so a byte count is the character count here.
  if (id.empty() || id.size() > kMaxRecordingIdChars) return std::unexpected(std::string(kInvalidRecordingId));
  for (char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return std::unexpected(std::string(kInvalidRecordingId));
  }
  return {};
}

constexpr auto json_choices(const DictationDeliveryState*) { return j::choices("pending", "pasted", "copied", "failed"); }
KORVEL_JSON_HOOKS(DictationDeliveryState)
constexpr auto json_choices(const AiState*) {
  return j::choices("off", "pending", "ok", "not_improved", "interrupted");
}
KORVEL_JSON_HOOKS(AiState)

std::string_view name_of(DictationDeliveryState state) {
  static constexpr auto names = json_choices(static_cast<const DictationDeliveryState*>(nullptr));
  return names[static_cast<std::size_t>(state)];
}
std::string_view name_of(AiState state) {
  static constexpr auto names = json_choices(static_cast<const AiState*>(nullptr));
  return names[static_cast<std::size_t>(state)];
}

constexpr auto json_record(const AiPrompt*) {
  using T = AiPrompt;
  return j::record<T>("AiPrompt", j::field<&T::name>("name"), j::field<&T::instruction>("instruction"));
}
KORVEL_JSON_HOOKS(AiPrompt)

constexpr auto json_record(const ScreenRecording*) {
  using T = ScreenRecording;
  return j::record<T>("ScreenRecording", j::field<&T::clip_id>("clip_id"),
                      j::field<&T::attention_session_id>("attention_session_id"),
                      j::field<&T::original_path>("original_path"), j::field<&T::started_ms>("started_ms"),
                      j::field<&T::duration_ms>("duration_ms"));
}
KORVEL_JSON_HOOKS(ScreenRecording)

constexpr auto json_record(const DeliverRequest*) {
  using T = DeliverRequest;
  return j::record<T>("DeliverRequest", j::field<&T::recording_id>("recording_id"), j::field<&T::text>("text"),
                      j::field<&T::prompts>("prompts", j::defaulted), j::field<&T::auto_paste>("auto_paste"),
                      j::field<&T::connected_runtimes>("connected_runtimes", j::defaulted),
                      j::field<&T::late>("late", j::defaulted),
                      j::field<&T::screen_recordings>("screen_recordings", j::defaulted),
                      j::field<&T::screen_recording_folder>("screen_recording_folder", j::defaulted));
}
KORVEL_JSON_HOOKS(DeliverRequest)

constexpr auto json_record(const DictationDeliveryResult*) {
  using T = DictationDeliveryResult;
  return j::record<T>("DictationDeliveryResult", j::field<&T::recording_id>("recording_id"),
                      j::field<&T::history_id>("history_id"), j::field<&T::delivery>("delivery"),
                      j::field<&T::delivery_code>("delivery_code"), j::field<&T::ai>("ai"),
                      j::field<&T::ai_code>("ai_code"), j::field<&T::raw_chars>("raw_chars"),
                      j::field<&T::delivered_chars>("delivered_chars"), j::field<&T::images>("images"),
                      j::field<&T::images_pasted>("images_pasted"),
                      j::field<&T::screen_recordings>("screen_recordings"),
                      j::field<&T::recording_files_offered>("recording_files_offered"));
}
KORVEL_JSON_HOOKS(DictationDeliveryResult)

std::string delivery_result_json(const DictationDeliveryResult& result) { return j::to_text(result); }

}  // namespace app_lib::dictation_anywhere
