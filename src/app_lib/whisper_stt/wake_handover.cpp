#include "app_lib/whisper_stt/wake_handover.hpp"

#include "app_lib/dictation_engine_windows/engine.hpp"
#include "app_lib/mic_capture/capture_lifecycle.hpp"
#include "app_lib/voice_runtime.hpp"

namespace app_lib::whisper_stt {

namespace dew = dictation_engine_windows;

std::expected<void, std::string> release_wake_microphone(voice_runtime::VoiceRuntime& runtime) {
  std::shared_ptr<mic_capture::ClosedState> closed;
  {
    std::lock_guard lock(runtime.wake_closure_mutex);
    closed = runtime.wake_closure;
  }
  if (!closed) return {};
  return mic_capture_lifecycle::wait_capture_closed(runtime, *closed, mic_capture_lifecycle::kWakeReleaseWait);
}

std::expected<void, std::string> release_dictation_microphone(dew::WindowsStt* engine,
                                                              const std::shared_ptr<dew::SpeechApp>& app) {
  if (engine == nullptr || !engine->running()) return {};
  return dew::release_microphone(*engine, app);
}

std::expected<void, std::string> prepare_wake_microphone(dew::WindowsStt* engine, const std::shared_ptr<dew::SpeechApp>& app) {
  if (app->on_device.active && app->on_device.active()) {
    return std::unexpected(std::string("Stop dictation before starting wake listening."));
  }
  if (auto released = release_dictation_microphone(engine, app); !released) return released;
  if (auto closed = mic_capture_lifecycle::await_all_captures_closed(*app->runtime); !closed) return closed;
  return release_wake_microphone(*app->runtime);
}

std::expected<void, std::string> prepare_wake_start(dew::WindowsStt* engine, const std::shared_ptr<dew::SpeechApp>& app,
                                                    const std::string& capture_id) {
  std::lock_guard transition(app->transition_lock);
  if (auto prepared = prepare_wake_microphone(engine, app); !prepared) return prepared;
  auto& runtime = *app->runtime;
  voice_runtime::WakeCaptureState previous;
  {
    std::lock_guard lock(runtime.wake_capture_mutex);
    previous = std::exchange(runtime.wake_capture, {});
    runtime.wake_capture.capture_id = capture_id;
  }
  return {};  // `previous` is dropped after the lock
}

}  // namespace app_lib::whisper_stt

namespace app_lib::windows_voice_session_whisper {

std::expected<void, std::string> ensure_wake_stopped(voice_runtime::VoiceRuntime& runtime) {
  {
    std::lock_guard lock(runtime.wake_capture_mutex);
    if (runtime.wake_capture.capture_id) return std::unexpected(std::string("Stop wake listening before starting dictation."));
  }
  return whisper_stt::release_wake_microphone(runtime);
}

}  // namespace app_lib::windows_voice_session_whisper

namespace app_lib::windows_voice_session::whisper {

std::expected<void, std::string> release_wake_feed(voice_runtime::VoiceRuntime& runtime,
                                                   const std::shared_ptr<mic_capture::LiveFeed>& feed) {
  if (feed && feed->stop) {
    feed->stop->store(true);
    if (feed->closed_state) {
      if (auto closed = mic_capture_lifecycle::wait_capture_closed(runtime, *feed->closed_state,
                                                                   mic_capture_lifecycle::kWakeReleaseWait);
          !closed) {
        return closed;
      }
    }
  }
  return whisper_stt::release_wake_microphone(runtime);
}

}  // namespace app_lib::windows_voice_session::whisper
