#include "app_lib/mic_capture/wake_microphone.hpp"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <system_error>
#include <thread>
#include <vector>

#include <sys/prctl.h>

#include "app_lib/mic_capture/capture_lifecycle.hpp"
#include "app_lib/mic_capture/voice_input.hpp"
#include "app_lib/voice_runtime.hpp"
#include "base/log.hpp"

namespace app_lib::mic_capture_wake {

namespace {

namespace pa = platform::audio;
using std::chrono::milliseconds;

constexpr std::string_view kOversized = "Wake microphone returned an oversized or incomplete audio buffer.";
constexpr std::string_view kNonFinite = "Wake microphone returned non-finite audio.";
constexpr std::string_view kEarlyStreamError = "Wake microphone stream failed before delivering audio.";

std::uint64_t ms_since(VoiceRuntime& runtime, Instant start) {
  const auto ms = std::chrono::duration_cast<milliseconds>(runtime.clock().now() - start).count();
  return static_cast<std::uint64_t>(std::max<std::int64_t>(ms, 0)) + 1;
}

template <class T, class Convert>
void on_buffer(WakeCallbackState& state, std::span<const T> data, Convert convert) {
  if (data.empty() || state.stop->load()) return;
  const std::size_t frames = data.size() / state.channels;
  if (frames > kLargestBuffer || data.size() % state.channels != 0 || frames > state.sample_rate) {
    record_wake_failure(state, std::string(kOversized));
    return;
  }
  std::vector<float> mono(frames);
  for (std::size_t i = 0; i < frames; ++i) {
    const T value = data[i * state.channels];
    if constexpr (std::is_same_v<T, float>) {
      if (!std::isfinite(value)) {
        record_wake_failure(state, std::string(kNonFinite));
        return;
      }
    }
    mono[i] = std::clamp(convert(value), -1.0f, 1.0f);
  }
  if (state.stop->load()) return;
  if (state.sink && *state.sink) (*state.sink)(mono, state.sample_rate);
  state.heartbeat->store(ms_since(*state.runtime, state.start));
}

}  // namespace

void on_wake_data(WakeCallbackState& state, std::span<const float> data) {
  on_buffer(state, data, [](float v) { return v; });
}
void on_wake_data_i16(WakeCallbackState& state, std::span<const std::int16_t> data) {
  on_buffer(state, data, mic_capture_samples::convert_i16);
}
void on_wake_data_u16(WakeCallbackState& state, std::span<const std::uint16_t> data) {
  on_buffer(state, data, mic_capture_samples::convert_u16);
}

void record_wake_failure(WakeCallbackState& state, const std::string& text) {
  {
    std::lock_guard lock(state.failure_mutex);
    if (!state.failure) state.failure = text;
  }
  state.stop->store(true);
}

void on_wake_stream_error(WakeCallbackState& state, const std::string& error) {
  base::log::warn(kWakeTarget, "wake microphone: stream error ({})", error);
  state.stream_error->store(true);
}

std::expected<std::optional<WakeStream>, std::string> open_wake_stream(VoiceRuntime& runtime, const InputChoice& choice,
                                                                       const std::shared_ptr<std::atomic<bool>>& stop,
                                                                       const SampleSink& sink) {
  auto resolved = voice_input_windows::resolve_input_device(runtime, choice, "wake");
  if (!resolved) return std::unexpected(std::string("No microphone is available for wake listening."));
  auto config = resolved->device->default_input_config();
  if (!config) return std::unexpected("Wake microphone configuration failed: " + config.error());
  if (config->sample_rate < 8000 || config->sample_rate > 192000 || config->channels < 1 || config->channels > 32) {
    return std::unexpected(std::string("Wake microphone has an unsupported sample rate or channel count."));
  }
  if (stop->load()) return std::optional<WakeStream>{};
  auto state = std::make_shared<WakeCallbackState>();
  state->runtime = &runtime;
  state->start = runtime.clock().now();
  state->stop = stop;
  state->sink = sink;
  state->channels = config->channels;
  state->sample_rate = config->sample_rate;
  pa::DataCallback on_data;
  switch (config->format) {
    case pa::SampleFormat::F32:
      on_data = [state](const pa::InputBuffer& b) { on_wake_data(*state, {static_cast<const float*>(b.data), b.values}); };
      break;
    case pa::SampleFormat::U16:
      on_data = [state](const pa::InputBuffer& b) {
        on_wake_data_u16(*state, {static_cast<const std::uint16_t*>(b.data), b.values});
      };
      break;
    case pa::SampleFormat::I16:
      on_data = [state](const pa::InputBuffer& b) {
        on_wake_data_i16(*state, {static_cast<const std::int16_t*>(b.data), b.values});
      };
      break;
    default:
      return std::unexpected(std::string("Wake microphone has an unsupported sample format."));
  }
  auto built = resolved->device->build_input_stream(*config, std::move(on_data),
                                                    [state](const std::string& e) { on_wake_stream_error(*state, e); });
  if (!built) return std::unexpected("Wake microphone could not open: " + built.error());
  if (stop->load()) return std::optional<WakeStream>{};
  if (auto played = (*built)->play(); !played) return std::unexpected("Wake microphone could not start: " + played.error());
  return std::optional<WakeStream>(WakeStream{std::move(*built), resolved->endpoint_id, std::move(state)});
}

namespace {

// The single message of the owner thread to its starter: the first audio, or a failure text.
struct StartupReport {
  std::mutex mutex;
  std::condition_variable changed;
  std::optional<std::expected<void, std::string>> report;
  bool starter_gone = false;

  // False when the starter no longer waits (or a report was already sent).
  bool send(std::expected<void, std::string> r) {
    {
      std::lock_guard lock(mutex);
      if (starter_gone || report) return false;
      report = std::move(r);
    }
    changed.notify_all();
    return true;
  }
};

struct OwnerConfig {
  std::shared_ptr<VoiceRuntime> runtime;
  std::shared_ptr<StartupReport> report;
  InputChoice choice;
  std::shared_ptr<ClosedState> closed_state;
  std::shared_ptr<std::atomic<bool>> stop;
  SampleSink sink;
  ErrorSink on_error;
};

// Why the monitor was left: a restart reason, or none for `stop`.
std::optional<RestartReason> monitor(OwnerConfig& c, const WakeStream& stream, mic_capture_restart::RestartWatch& watch,
                                     bool& reported) {
  auto& runtime = *c.runtime;
  const auto& state = *stream.state;
  for (;;) {
    if (c.stop->load()) return std::nullopt;
    runtime.clock().sleep_for(kMonitorPeriod);
    const std::uint64_t heartbeat = state.heartbeat->load();
    if (heartbeat != 0 && !reported) {
      if (c.stop->load()) return std::nullopt;
      if (!c.report->send({})) {
        c.stop->store(true);
        return std::nullopt;
      }
      reported = true;
    }
    if (reported) {
      if (auto reason = mic_capture_restart::check_restart(watch, state.stream_error->load(), std::max<std::uint64_t>(heartbeat, 1),
                                                           ms_since(runtime, state.start), c.choice, stream.endpoint_id)) {
        return reason;
      }
    } else if (state.stream_error->load()) {
      record_wake_failure(*stream.state, std::string(kEarlyStreamError));
    }
  }
}

// Reopens after `reason`: the new stream, or none when the thread ends (`failure` set when it
// gave up while not stopped).
std::optional<WakeStream> reopen(OwnerConfig& c, mic_capture_restart::RestartWatch& watch, RestartReason reason,
                                 std::optional<std::string>& failure) {
  auto& runtime = *c.runtime;
  base::log::info(kWakeTarget, "wake microphone: reopening ({})", reason_text(reason));
  for (;;) {
    if (c.stop->load()) return std::nullopt;
    const auto now = std::chrono::duration_cast<milliseconds>(runtime.clock().now() - watch.start);
    if (watch.last_attempt && now - *watch.last_attempt >= kRestartWindow) watch.attempts = 0;
    if (watch.attempts >= kAttemptsPerWindow) {
      if (!c.stop->load()) {
        failure = "Wake microphone stopped delivering audio: microphone kept failing (" + std::string(reason_text(reason)) + ")";
      }
      return std::nullopt;
    }
    ++watch.attempts;
    watch.last_attempt = now;
    mic_capture_restart::emit_capture_state(watch, false, reason, watch.attempts);
    auto opened = open_wake_stream(runtime, c.choice, c.stop, c.sink);
    if (opened && *opened) {
      mic_capture_restart::emit_capture_state(watch, true, reason, watch.attempts);
      return std::move(**opened);
    }
    base::log::warn(kRestartTarget, "mic capture: reopen {} failed ({})", watch.attempts,
                    opened ? std::string("stopped") : opened.error());
    runtime.clock().sleep_for(kFailedAttemptPause);
  }
}

void run_wake_microphone(OwnerConfig c) {
  auto& runtime = *c.runtime;
  auto watch = mic_capture_restart::make_watch(runtime, CaptureKind{CaptureKind::Kind::Wake, {}, nullptr});
  std::optional<std::string> failure;
  bool reported = false;
  auto opened = open_wake_stream(runtime, c.choice, c.stop, c.sink);
  if (!opened) {
    failure = opened.error();
  } else if (*opened) {
    runtime.start_device_watch();
    std::optional<WakeStream> current = std::move(**opened);
    while (current) {
      const auto reason = monitor(c, *current, watch, reported);
      auto state = current->state;
      current.reset();  // the stream is dropped: its callbacks no longer run
      {
        std::lock_guard lock(state->failure_mutex);
        failure = state->failure;
      }
      if (failure || !reason) break;
      current = reopen(c, watch, *reason, failure);
    }
  }
  mic_capture_lifecycle::mark_capture_closed(*c.closed_state);
  if (reported) {
    if (failure && c.on_error && *c.on_error) (*c.on_error)(*failure);
  } else {
    (void)c.report->send(std::unexpected(failure.value_or("Wake microphone startup was cancelled.")));
  }
}

std::expected<LiveFeed, std::string> start_owner(VoiceRuntime& runtime, InputChoice choice, SampleSink sink,
                                                 ErrorSink on_error) {
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto closed = std::make_shared<ClosedState>();
  {
    std::lock_guard lock(runtime.wake_closure_mutex);
    if (runtime.wake_closure) {
      if (auto probe = mic_capture_lifecycle::wait_capture_closed(runtime, *runtime.wake_closure, {}); !probe) {
        return std::unexpected(probe.error());
      }
    }
    runtime.wake_closure = closed;
  }
  auto report = std::make_shared<StartupReport>();
  const Instant deadline = runtime.clock().now() + kWakeStartupDeadline;
  OwnerConfig config{runtime.shared_from_this(), report, std::move(choice), closed, stop, std::move(sink), std::move(on_error)};
  try {
    std::thread([config = std::move(config)]() mutable {
      ::prctl(PR_SET_NAME, "korvel-wake-mic", 0, 0, 0);  // the kernel keeps 15 characters
      run_wake_microphone(std::move(config));
    }).detach();
  } catch (const std::system_error& e) {
    mic_capture_lifecycle::mark_capture_closed(*closed);
    return std::unexpected(std::string("Could not start wake microphone owner: ") + e.what());
  }
  std::optional<std::expected<void, std::string>> got;
  {
    std::unique_lock lock(report->mutex);
    runtime.clock().wait_until(lock, report->changed, deadline, [&] { return report->report.has_value(); });
    got = report->report;
    if (!got) report->starter_gone = true;
  }
  if (!got) {
    stop->store(true);
    return std::unexpected(std::string("Wake microphone did not deliver audio before the startup deadline."));
  }
  if (!*got) return std::unexpected(got->error());
  LiveFeed feed;
  feed.stop = stop;
  feed.identity = std::make_shared<CaptureIdentity>();
  feed.closed_state = closed;
  return feed;
}

}  // namespace

}  // namespace app_lib::mic_capture_wake

namespace app_lib::mic_capture_restart {

std::expected<LiveFeed, std::string> start_wake_microphone_owner(VoiceRuntime& runtime, InputChoice choice,
                                                                 SampleSink sink, mic_capture_wake::ErrorSink on_error) {
  return mic_capture_wake::start_owner(runtime, std::move(choice), std::move(sink), std::move(on_error));
}

}  // namespace app_lib::mic_capture_restart
