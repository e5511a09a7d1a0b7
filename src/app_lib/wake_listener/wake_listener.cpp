#include "app_lib/wake_listener/wake_listener.hpp"

#include <stdexcept>
#include <system_error>
#include <thread>

#include "app_lib/dictation_engine_windows/engine.hpp"
#include "app_lib/local_vad_worker/wake_detector.hpp"
#include "app_lib/mic_capture/wake_microphone.hpp"
#include "app_lib/voice_runtime.hpp"
#include "app_lib/whisper_stt/wake_handover.hpp"
#include "base/text/utf8.hpp"
#include "base/process/process.hpp"
#include "base/text/uuid.hpp"

namespace app_lib::wake_listener {

namespace {

using namespace std::chrono_literals;
using voice_runtime::VoiceRuntime;

constexpr auto kReadinessDeadline = 3s;
constexpr auto kReadinessPoll = 10ms;

VoiceRuntime& runtime_of(const std::shared_ptr<WakeApp>& app) { return *app->speech->runtime; }

// A version-4 UUID; a failing system generator ends the command (answered as its failure).
std::string new_id() {
  auto id = base::text::random_uuid();
  if (!id) throw std::runtime_error("no random capture id: " + base::process::os_error_text(id.error()));
  return id->canonical();
}

// A blocking step's failure, or the description of a step that ended abnormally.
template <class F>
auto guarded(F&& step) -> decltype(step()) {
  try {
    return step();
  } catch (const std::exception& e) {
    return std::unexpected(std::string("the wake listening step failed: ") + e.what());
  }
}

local_vad::WakeEventContext event_context(const std::shared_ptr<WakeApp>& app, const std::string& capture_id) {
  // The failure task keeps the application: nothing in the capture's record refers back to it.
  local_vad::WakeEventContext context;
  context.runtime = app->speech->runtime;
  context.capture_id = capture_id;
  context.start_failure_task = [app](const std::string& id, const std::string& failure) {
    auto task = [app, id, failure] { fail_wake_capture(app, id, failure); };
    if (app->run_aside) {
      app->run_aside(std::move(task));
      return;
    }
    try {
      std::thread(std::move(task)).detach();
    } catch (const std::system_error&) {
      // Without a thread the failure stays recorded: the next start reports it and a stop clears it.
    }
  };
  return context;
}

// Under the state lock: the capture is gone or replaced, or a failure was recorded.
std::optional<std::string> cancelled_or_failed(const voice_runtime::WakeCaptureState& w, const std::string& capture_id) {
  if (w.capture_id != capture_id) return std::string(kCancelled);
  if (w.failure) return *w.failure;
  return std::nullopt;
}

// Steps 6 to 10 of a start, after the detector was stored.
std::expected<CommandAck, std::string> start_microphone_and_wait(const std::shared_ptr<WakeApp>& app,
                                                                const std::string& capture_id,
                                                                const std::optional<std::string>& input_device_id) {
  auto& runtime = runtime_of(app);
  {
    std::lock_guard lock(runtime.wake_capture_mutex);
    if (auto why = cancelled_or_failed(runtime.wake_capture, capture_id)) return std::unexpected(*why);
    runtime.wake_capture.microphone_started = true;
  }
  auto device = validate_input_device_id(input_device_id);
  if (!device) return std::unexpected(device.error());
  auto choice = *device ? mic_capture::InputChoice::explicit_id(**device) : mic_capture::InputChoice::automatic();
  auto context = event_context(app, capture_id);
  auto feed = guarded([&]() -> std::expected<mic_capture::LiveFeed, std::string> {
    return mic_capture_restart::start_wake_microphone_owner(runtime, std::move(choice),
                                                            local_vad_worker::wake_sample_sink(context),
                                                            local_vad_worker::wake_error_sink(context));
  });
  if (!feed) return std::unexpected(feed.error());
  {
    auto shared = std::make_shared<mic_capture::LiveFeed>(std::move(*feed));
    std::lock_guard lock(runtime.wake_capture_mutex);
    if (runtime.wake_capture.capture_id != capture_id) return std::unexpected(std::string(kCancelled));
    runtime.wake_capture.microphone = std::move(shared);
  }
  const auto deadline = runtime.clock().now() + kReadinessDeadline;
  for (;;) {
    {
      std::lock_guard lock(runtime.wake_capture_mutex);
      const auto& w = runtime.wake_capture;
      if (auto why = cancelled_or_failed(w, capture_id)) return std::unexpected(*why);
      if (w.detector && w.detector->answered->load() && !w.detector->stop->load()) break;
    }
    if (runtime.clock().now() >= deadline) return std::unexpected(std::string(kNoInference));
    runtime.clock().sleep_for(kReadinessPoll);
  }
  std::lock_guard lock(runtime.wake_capture_mutex);
  if (runtime.wake_capture.failure) return std::unexpected(*runtime.wake_capture.failure);
  return wake_command_ack(capture_id, "wake-start", "accepted");
}

}  // namespace

std::expected<std::optional<std::string>, std::string> validate_input_device_id(const std::optional<std::string>& id) {
  if (!id) return std::optional<std::string>{};
  if (id->find_first_of("\r\n") != std::string::npos) {
    return std::unexpected(std::string("input device id must not contain newlines"));
  }
  const auto trimmed = base::text::trim_white_space(*id);
  if (trimmed.empty()) return std::optional<std::string>{};
  return std::optional<std::string>(std::string(trimmed));
}

CommandAck wake_command_ack(const std::string& capture_id, std::string_view command, std::string_view disposition) {
  CommandAck ack;
  ack.type = "command-ack";
  ack.request_id = command == "wake-start" ? capture_id : new_id();
  ack.command = std::string(command);
  ack.disposition = std::string(disposition);
  ack.capture_id = capture_id;
  if (command == "wake-start") ack.active_segment_id = 1;
  else ack.finalizing_segment_ids = {1};
  return ack;
}

std::expected<std::optional<CommandAck>, std::string> check_existing_capture(const std::shared_ptr<WakeApp>& app) {
  auto& runtime = runtime_of(app);
  std::lock_guard lock(runtime.wake_capture_mutex);
  const auto& w = runtime.wake_capture;
  if (!w.capture_id) return std::optional<CommandAck>{};
  if (w.failure) return std::unexpected(*w.failure);
  if (w.stopping || !w.detector || !w.detector->answered->load() || w.detector->stop->load()) {
    return std::unexpected(std::string(kNotReady));
  }
  return std::optional<CommandAck>(wake_command_ack(*w.capture_id, "wake-start", "already_active"));
}

std::expected<std::optional<std::pair<std::string, bool>>, std::string> begin_stop(const std::shared_ptr<WakeApp>& app,
                                                                                     const std::optional<std::string>& capture_id) {
  auto& runtime = runtime_of(app);
  std::lock_guard lock(runtime.wake_capture_mutex);
  auto& w = runtime.wake_capture;
  if (!w.capture_id || (capture_id && *capture_id != *w.capture_id)) return std::optional<std::pair<std::string, bool>>{};
  w.stopping = true;
  if (w.detector) w.detector->stop->store(true);
  return std::optional<std::pair<std::string, bool>>(std::pair(*w.capture_id, w.microphone_started));
}

std::expected<CommandAck, std::string> stop_wake_capture(const std::shared_ptr<WakeApp>& app,
                                                        const std::optional<std::string>& capture_id) {
  auto& runtime = runtime_of(app);
  auto begun = begin_stop(app, capture_id);
  if (!begun) return std::unexpected(begun.error());
  if (!*begun) return wake_command_ack(capture_id.value_or("inactive"), "wake-stop", "duplicate");
  const auto [stopped, microphone_started] = **begun;
  if (microphone_started) {
    std::shared_ptr<mic_capture::LiveFeed> microphone;
    {
      std::lock_guard lock(runtime.wake_capture_mutex);
      if (runtime.wake_capture.capture_id == stopped) microphone = runtime.wake_capture.microphone;
    }
    auto released = guarded([&]() -> std::expected<void, std::string> {
      return windows_voice_session::whisper::release_wake_feed(runtime, microphone);
    });
    if (!released) {
      std::lock_guard lock(runtime.wake_capture_mutex);
      if (runtime.wake_capture.capture_id == stopped) runtime.wake_capture.failure = released.error();
      return std::unexpected(released.error());
    }
  }
  voice_runtime::WakeCaptureState taken;
  {
    std::lock_guard lock(runtime.wake_capture_mutex);
    taken = std::exchange(runtime.wake_capture, {});
  }
  taken = {};  // the detector's queue closes and the microphone's stop is set
  (void)runtime.emit("voice-wake-state", nlohmann::json{{"capture_id", stopped}, {"state", "stopped"}});
  return wake_command_ack(stopped, "wake-stop", "accepted");
}

std::expected<CommandAck, std::string> start_wake_listening(const std::shared_ptr<WakeApp>& app,
                                                           const std::optional<std::string>& input_device_id) {
  auto& runtime = runtime_of(app);
  auto held = runtime.wake_command_lock.lock();
  auto existing = check_existing_capture(app);
  if (!existing) return std::unexpected(existing.error());
  if (*existing) return **existing;
  const std::string capture_id = new_id();
  auto prepared = guarded([&]() -> std::expected<void, std::string> {
    return whisper_stt::prepare_wake_start(app->engine.get(), app->speech, capture_id);
  });
  if (!prepared) return std::unexpected(prepared.error());
  auto detector = guarded([&]() -> std::expected<local_vad_worker::WakeDetector, std::string> {
    return local_vad_worker::start_wake_detector(capture_id, event_context(app, capture_id));
  });
  if (!detector) {
    voice_runtime::WakeCaptureState taken;
    std::lock_guard lock(runtime.wake_capture_mutex);
    taken = std::exchange(runtime.wake_capture, {});
    return std::unexpected(detector.error());
  }
  {
    auto shared = std::make_shared<local_vad_worker::WakeDetector>(std::move(*detector));
    std::lock_guard lock(runtime.wake_capture_mutex);
    if (runtime.wake_capture.capture_id != capture_id) return std::unexpected(std::string(kCancelled));
    runtime.wake_capture.detector = std::move(shared);
  }
  auto started = start_microphone_and_wait(app, capture_id, input_device_id);
  if (!started) (void)stop_wake_capture(app, capture_id);
  return started;
}

std::expected<CommandAck, std::string> stop_wake_listening(const std::shared_ptr<WakeApp>& app,
                                                          const std::optional<std::string>& capture_id) {
  auto held = runtime_of(app).wake_command_lock.lock();
  return stop_wake_capture(app, capture_id);
}

void fail_wake_capture(const std::shared_ptr<WakeApp>& app, const std::string& capture_id, const std::string& failure) {
  auto& runtime = runtime_of(app);
  auto held = runtime.wake_command_lock.lock();
  std::string message = failure;
  if (auto stopped = stop_wake_capture(app, capture_id); !stopped) message += " " + stopped.error();
  (void)runtime.emit("voice-wake-state",
                     nlohmann::json{{"capture_id", capture_id}, {"message", message}, {"state", "error"}});
}

}  // namespace app_lib::wake_listener
