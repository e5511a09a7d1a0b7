// The capture thread and its restart rules: a stream error, a stall of more than 2 s or a device
// change (checked 300 ms after the last notification) asks for a restart; restarts are attempted
// at most 3 times per 10-second window, 300 ms apart, and a recording never moves to a device at
// another rate.
#include <thread>

#include "app_lib/mic_capture/capture_lifecycle.hpp"
#include "app_lib/mic_capture/mic_capture.hpp"
#include "app_lib/mic_capture/voice_input.hpp"
#include "app_lib/voice_runtime.hpp"
#include "base/log.hpp"

namespace app_lib::mic_capture_restart {

namespace {

using std::chrono::milliseconds;
constexpr std::uint64_t kStallMs = 2000;
constexpr milliseconds kSettleDelay{300};

milliseconds since_watch(const RestartWatch& watch) {
  return std::chrono::duration_cast<milliseconds>(watch.runtime->clock().now() - watch.start);
}

}  // namespace

RestartWatch make_watch(VoiceRuntime& runtime, CaptureKind kind) {
  RestartWatch w;
  w.runtime = &runtime;
  w.kind = std::move(kind);
  w.start = runtime.clock().now();
  w.generation_seen = runtime.capture_generation.load();
  return w;
}

std::optional<RestartReason> device_change_reason(const InputChoice& choice, const std::optional<std::string>& endpoint_id,
                                                  const std::vector<CaptureEndpoint>& endpoints) {
  std::optional<CaptureEndpoint> taken;
  if (choice.kind == InputChoice::Kind::Explicit) {
    for (const auto& e : endpoints) {
      if (e.id == choice.endpoint_id) {
        if (endpoint_id == e.id) return std::nullopt;
        return RestartReason::DeviceReturned;
      }
    }
  }
  if (choice.kind == InputChoice::Kind::SystemDefault) {
    taken = voice_input_windows::choose_endpoint(choice, endpoints).endpoint;
  } else {
    taken = voice_input_windows::automatic_endpoint(endpoints).endpoint;
  }
  if (!taken) return std::nullopt;
  if (endpoint_id == taken->id) return std::nullopt;
  return RestartReason::DefaultInput;
}

std::optional<RestartReason> check_restart(RestartWatch& watch, bool error_flag, std::uint64_t last_data,
                                           std::uint64_t now, const InputChoice& choice,
                                           const std::optional<std::string>& endpoint_id) {
  if (error_flag) return RestartReason::RouteChange;
  const std::uint64_t quiet = now > last_data ? now - last_data : 0;
  if (quiet > kStallMs) return RestartReason::Stall;
  const std::uint64_t generation = watch.runtime->capture_generation.load();
  if (generation != watch.generation_seen) {
    watch.generation_seen = generation;
    watch.pending_check = since_watch(watch) + kSettleDelay;
    return std::nullopt;
  }
  if (!watch.pending_check || since_watch(watch) < *watch.pending_check) return std::nullopt;
  watch.pending_check.reset();
  auto listed = mic_capture::list_input_devices(*watch.runtime);
  if (!listed) {
    base::log::warn(kRestartTarget, "mic capture: device change not followed ({})", listed.error());
    return std::nullopt;
  }
  return device_change_reason(choice, endpoint_id, *listed);
}

nlohmann::json capture_state(bool restarted, const CaptureKind& kind, RestartReason reason, std::uint32_t attempt) {
  nlohmann::json record = {{"value", restarted ? "restarted" : "restarting"},
                           {"kind", kind_text(kind)},
                           {"reason", reason_text(reason)},
                           {"restart", attempt}};
  if (kind.kind == CaptureKind::Kind::Continuous) record["capture_id"] = kind.capture_id;
  if (kind.kind == CaptureKind::Kind::OneShot && kind.identity && kind.identity->session_id) {
    record["session_id"] = *kind.identity->session_id;
  }
  return record;
}

void emit_capture_state(const RestartWatch& watch, bool restarted, RestartReason reason, std::uint32_t attempt) {
  const auto record = capture_state(restarted, watch.kind, reason, attempt);
  watch.runtime->debug_append("voice", "windows capture-state " + record.dump());
  (void)watch.runtime->emit("voice-capture-state", record);
}

std::optional<VoiceSessionAttachment> attach_voice_session(VoiceRuntime& runtime) {
  return runtime.attach_voice_session();
}

namespace {

// What the restart procedure decided.
enum class Outcome { KeepStream, NewStream, End };

std::string build_error_text(const BuildError& error) {
  if (const auto* text = std::get_if<std::string>(&error)) return *text;
  const auto& m = std::get<RateMismatch>(error);
  return fmt::format("recording runs at {}Hz, the microphone at {}Hz", m.recording_rate, m.stream_rate);
}

Outcome restart(CaptureConfig& config, RestartWatch& watch, std::optional<CaptureStream>& current, RestartReason reason) {
  auto& runtime = *config.runtime;
  const bool device_change = reason == RestartReason::DefaultInput || reason == RestartReason::DeviceReturned;
  if (config.purpose == CapturePurpose::Meter) {
    if (reason != RestartReason::RouteChange && reason != RestartReason::Stall) return Outcome::KeepStream;
    base::log::warn(kRestartTarget, "mic level: the recogniser's microphone is gone ({})", reason_text(reason));
    current.reset();
    if (auto lost = std::exchange(config.on_lost, nullptr)) lost();
    return Outcome::End;
  }
  if (config.purpose == CapturePurpose::Recording && device_change && config.recording) {
    std::uint32_t bound = 0;
    {
      std::lock_guard lock(config.recording->mutex);
      bound = config.recording->sample_rate;
    }
    if (bound != 0) {
      auto resolved = voice_input_windows::resolve_input_device(runtime, config.choice, "recording");
      std::optional<std::uint32_t> rate;
      if (resolved) {
        if (auto c = resolved->device->default_input_config()) rate = c->sample_rate;
      }
      if (!rate || *rate != bound) {
        base::log::info(kRestartTarget, "mic capture: staying on this microphone; the new one runs at another rate");
        return Outcome::KeepStream;
      }
    }
  }
  current.reset();
  base::log::info(kRestartTarget, "mic capture: reopening ({})", reason_text(reason));
  if (config.kind.kind == CaptureKind::Kind::Continuous) {
    auto attached = attach_voice_session(runtime);
    if (attached && attached->capture_id == config.kind.capture_id) config.sink = attached->sink;
    else config.sink = nullptr;
  }
  std::string given_up;
  for (;;) {
    if (config.stop->load()) return Outcome::End;
    const auto now = since_watch(watch);
    if (watch.last_attempt && now - *watch.last_attempt >= kRestartWindow) watch.attempts = 0;
    if (watch.attempts >= kAttemptsPerWindow) {
      given_up = fmt::format("microphone kept failing ({})", reason_text(reason));
      break;
    }
    ++watch.attempts;
    watch.last_attempt = now;
    emit_capture_state(watch, false, reason, watch.attempts);
    auto built = mic_capture::stream::build_input_stream(config, config.choice);
    if (built) {
      current = std::move(*built);
      emit_capture_state(watch, true, reason, watch.attempts);
      return Outcome::NewStream;
    }
    if (const auto* m = std::get_if<RateMismatch>(&built.error())) {
      given_up = fmt::format("the microphone now runs at {}Hz, not the recording's {}Hz", m->stream_rate,
                             m->recording_rate);
      break;
    }
    base::log::warn(kRestartTarget, "mic capture: reopen {} failed ({})", watch.attempts, build_error_text(built.error()));
    runtime.clock().sleep_for(kFailedAttemptPause);
  }
  base::log::warn(kRestartTarget, "mic capture: microphone lost ({})", given_up);
  if (auto lost = std::exchange(config.on_lost, nullptr)) lost();
  return Outcome::End;
}

// Closes the capture when the thread ends, however it ends.
struct CloseGuard {
  std::shared_ptr<ClosedState> state;
  ~CloseGuard() {
    if (state) mic_capture_lifecycle::mark_capture_closed(*state);
  }
};

}  // namespace

void run_capture(CaptureConfig config) {
  CloseGuard guard{config.closed_state};
  auto& runtime = *config.runtime;
  auto watch = make_watch(runtime, config.kind);
  std::optional<CaptureStream> current;
  {
    auto built = mic_capture::stream::build_input_stream(config, config.choice);
    if (!built) {
      base::log::warn(kRestartTarget, "mic level: {}; volume meter disabled", build_error_text(built.error()));
      config.on_lost = nullptr;
      return;
    }
    current = std::move(*built);
  }
  runtime.start_device_watch();
  for (;;) {
    auto result = mic_capture::monitor_stream(config, *current, watch);
    if (std::holds_alternative<mic_capture::MonitorStop>(result)) {
      current.reset();
      config.on_lost = nullptr;
      return;
    }
    if (restart(config, watch, current, std::get<RestartReason>(result)) == Outcome::End) {
      current.reset();
      config.on_lost = nullptr;
      return;
    }
  }
}

}  // namespace app_lib::mic_capture_restart
