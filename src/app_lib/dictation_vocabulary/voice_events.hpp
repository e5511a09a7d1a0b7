#pragma once
// The one emitter of "voice-transcript" and "voice-state" events: a transcript's text (and each
// speech segment's) is corrected with the vocabulary in force before it is sent, with the text
// as recognised beside it in `uncorrected_text`. Other events pass unchanged.
//
// Safe from any thread; holds no lock across the emit.
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "shell/app.hpp"

namespace app_lib::dictation_vocabulary {

class DictationVocabulary;

// Corrects the payload in place (when it is a "voice-transcript" object); the log line for
// final and commit transcripts included.
void correct_voice_payload(const DictationVocabulary* vocabulary, std::string_view event,
                           nlohmann::ordered_json& payload);

// Corrects with the application's DictationVocabulary (when registered) and emits to all windows.
std::expected<void, std::string> emit_corrected_voice_event(shell::App& app, std::string_view event,
                                                            nlohmann::ordered_json payload);

}  // namespace app_lib::dictation_vocabulary
