#pragma once
// The microphone's hand-over between dictation and wake listening: they never hold it at once.
// A wake start is refused during an on-device dictation and first waits for the system engine to
// let the microphone go (4 s), for every open capture to close (3 s) and for the previous wake
// microphone to close (3 s); a dictation start is refused while a wake capture exists.
//
// Threads: blocking; run on a blocking thread. Lock order: the microphone transition lock before
// the wake capture's lock; neither is held while the other engine is waited for, except the
// transition lock, which a wake start holds for its whole preparation.
#include <expected>
#include <memory>
#include <string>

#include "app_lib/mic_capture/mic_capture.hpp"

namespace app_lib::dictation_engine_windows {
struct SpeechApp;
class WindowsStt;
}  // namespace app_lib::dictation_engine_windows

namespace app_lib::whisper_stt {

// Waits up to 3 s for the most recently started wake microphone to close; stops nothing.
std::expected<void, std::string> release_wake_microphone(voice_runtime::VoiceRuntime& runtime);
// The system engine lets the microphone go (nothing to do when its thread never started).
std::expected<void, std::string> release_dictation_microphone(dictation_engine_windows::WindowsStt* engine,
                                                              const std::shared_ptr<dictation_engine_windows::SpeechApp>& app);
// Refuses during an on-device dictation, then frees the microphone in three steps.
std::expected<void, std::string> prepare_wake_microphone(dictation_engine_windows::WindowsStt* engine,
                                                         const std::shared_ptr<dictation_engine_windows::SpeechApp>& app);
// The blocking step of a wake start: under the transition lock, frees the microphone and makes
// the wake capture's record hold only the new capture id.
std::expected<void, std::string> prepare_wake_start(dictation_engine_windows::WindowsStt* engine,
                                                    const std::shared_ptr<dictation_engine_windows::SpeechApp>& app,
                                                    const std::string& capture_id);

}  // namespace app_lib::whisper_stt

namespace app_lib::windows_voice_session_whisper {

// A dictation start's wake check: "Stop wake listening before starting dictation." while a wake
// capture exists; otherwise waits for the last wake microphone to close.
std::expected<void, std::string> ensure_wake_stopped(voice_runtime::VoiceRuntime& runtime);

}  // namespace app_lib::windows_voice_session_whisper

namespace app_lib::windows_voice_session::whisper {

// The wake stop's release: the feed's stop, up to 3 s for it to close, then the wake microphone.
std::expected<void, std::string> release_wake_feed(voice_runtime::VoiceRuntime& runtime,
                                                   const std::shared_ptr<mic_capture::LiveFeed>& feed);

}  // namespace app_lib::windows_voice_session::whisper
