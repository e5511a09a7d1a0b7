#pragma once
// The speech engines' shared states as the program makes them at start-up: the engine state with
// its thread not started, and the application as the engines see it, on the sound server (reached
// when a dictation first needs it, so a start does not wait for it), pocketsphinx and the
// application's data folder.
#include <memory>

#include "app_lib/dictation_engine_windows/engine.hpp"
#include "app_lib/windows_voice_session/session.hpp"
#include "shell/app.hpp"

namespace app_lib::dictation_engine_windows {

std::shared_ptr<SpeechApp> make_speech_app(shell::App app);
// The hands-free side of the speech engines (the voice session slot and live transcription).
std::shared_ptr<windows_voice_session::HandsFree> make_hands_free(const std::shared_ptr<SpeechApp>& speech);

// The program's voice state as the engines and the spoken replies share it: the lazy sound
// server, the resources folder, events to the bound target's pages, and the debug log's channels
// in the application's local data folder; with a slot, its captures reach the hands-free session
// the slot holds once it is made.
using HandsFreeSlot = std::weak_ptr<windows_voice_session::HandsFree>;
std::shared_ptr<voice_runtime::VoiceRuntime> make_voice_runtime(const shell::App& app,
                                                               std::shared_ptr<HandsFreeSlot> hands_free_slot = nullptr);

// The application whose windows receive the engines' events, given by each dictation command
// (the engines' state is held by the application, so it does not hold the application itself).
void bind_event_target(shell::App app);

// The system recogniser as the hands-free session reaches it: its stop (or the on-device
// engine's wind-down) and its start on the session's engine, language and microphone.
windows_voice_session::WindowsEngine hands_free_windows_engine(WindowsStt& state, const std::shared_ptr<SpeechApp>& app);
// Stops the hands-free session, if one runs; for a window whose page failed while it held live voice.
std::expected<void, std::string> stop_hands_free_of(WindowsStt& state, const std::shared_ptr<SpeechApp>& app);

// An audio host that connects to the sound server at its first use; without one it has no
// devices and says why.
std::shared_ptr<platform::audio::AudioHost> lazy_audio_host();

}  // namespace app_lib::dictation_engine_windows
