#include "app_lib/dictation_vocabulary/voice_events.hpp"

#include "app_lib/dictation_vocabulary/vocabulary.hpp"
#include "base/log.hpp"

namespace app_lib::dictation_vocabulary {

void correct_voice_payload(const DictationVocabulary* vocabulary, std::string_view event,
                           nlohmann::ordered_json& payload) {
  if (vocabulary == nullptr || event != "voice-transcript" || !payload.is_object()) return;
  if (auto segments = payload.find("speech_segments"); segments != payload.end() && segments->is_array()) {
    for (auto& segment : *segments) {
      if (!segment.is_object()) continue;
      auto text = segment.find("text");
      if (text == segment.end() || !text->is_string()) continue;
      const auto m = vocabulary->snapshot();
      auto corrected = matcher::apply_table(text->get_ref<const std::string&>(), m->unconditional, false);
      if (corrected.replacements > 0) *text = std::move(corrected.text);
    }
  }
  auto text = payload.find("text");
  if (text == payload.end() || !text->is_string()) return;
  const auto m = vocabulary->snapshot();
  const std::string original = text->get<std::string>();
  auto corrected = matcher::apply(*m, original, true);
  if (!corrected) return;
  payload["text"] = std::move(corrected->text);
  payload["uncorrected_text"] = original;
  auto kind = payload.find("kind");
  if (kind != payload.end() && kind->is_string() && (*kind == "final" || *kind == "commit") &&
      base::log::enabled(base::log::Level::Info, kLogTarget))
    base::log::info(kLogTarget, "[voice] vocabulary corrected kind={} replacements={}", kind->get<std::string>(),
                    corrected->replacements);
}

std::expected<void, std::string> emit_corrected_voice_event(shell::App& app, std::string_view event,
                                                            nlohmann::ordered_json payload) {
  const auto vocabulary = app.try_state<DictationVocabulary>();
  correct_voice_payload(vocabulary.get(), event, payload);
  return app.emit(event, payload);
}

}  // namespace app_lib::dictation_vocabulary
