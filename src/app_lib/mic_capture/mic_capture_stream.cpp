// Opening a capture, building its stream on the resolved device, and the 10 ms watch that
// meters the level and asks for restarts.
#include <cmath>
#include <thread>

#include "app_lib/mic_capture/capture_lifecycle.hpp"
#include "app_lib/mic_capture/mic_capture.hpp"
#include "app_lib/mic_capture/voice_input.hpp"
#include "app_lib/voice_runtime.hpp"
#include "base/log.hpp"

namespace app_lib::mic_capture {

namespace {
namespace pa = platform::audio;

std::uint64_t since_start_ms(VoiceRuntime& runtime, Instant start) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(runtime.clock().now() - start).count();
  return static_cast<std::uint64_t>(std::max<std::int64_t>(ms, 0)) + 1;
}
}  // namespace

std::string_view purpose_label(CapturePurpose purpose) {
  switch (purpose) {
    case CapturePurpose::Meter: return "meter";
    case CapturePurpose::Recording: return "recording";
    case CapturePurpose::Feed: return "feed";
  }
  return "meter";
}

std::string_view kind_text(const CaptureKind& kind) {
  switch (kind.kind) {
    case CaptureKind::Kind::Continuous: return "continuous";
    case CaptureKind::Kind::OneShot: return "one-shot";
    case CaptureKind::Kind::Wake: return "wake";
  }
  return "one-shot";
}

std::string_view reason_text(RestartReason reason) {
  switch (reason) {
    case RestartReason::RouteChange: return "route_change";
    case RestartReason::Stall: return "stall";
    case RestartReason::DefaultInput: return "default_input";
    case RestartReason::DeviceReturned: return "device_returned";
    case RestartReason::DeviceSwitch: return "device_switch";
  }
  return "route_change";
}

LiveFeed& LiveFeed::operator=(LiveFeed&& other) noexcept {
  if (this != &other) {
    if (stop) stop->store(true);
    stop = std::move(other.stop);
    identity = std::move(other.identity);
    closed_state = std::move(other.closed_state);
    recording = std::move(other.recording);
  }
  return *this;
}

LiveFeed::~LiveFeed() {
  if (stop) stop->store(true);
}

float level_of(double sum_squares, std::uint64_t frames) {
  if (frames == 0) return 0.0f;
  const auto rms = static_cast<float>(std::sqrt(sum_squares / static_cast<double>(frames)));
  const float level = rms / 0.3f;
  if (!(level > 0.0f)) return 0.0f;
  return std::min(level, 1.0f);
}

MonitorResult monitor_stream(const CaptureConfig& config, const CaptureStream& stream,
                             mic_capture_restart::RestartWatch& watch) {
  auto& runtime = *config.runtime;
  auto& clock = runtime.clock();
  Instant window = clock.now();
  for (;;) {
    if (config.stop->load()) return MonitorStop{};
    clock.sleep_for(kMonitorPeriod);
    const auto now = since_start_ms(runtime, config.start);
    if (auto reason = mic_capture_restart::check_restart(watch, stream.error->load(), stream.heartbeat->load(), now,
                                                         config.choice, stream.endpoint_id)) {
      return *reason;
    }
    if (clock.now() - window < kLevelPeriod) continue;
    window = clock.now();
    float level = 0.0f;
    {
      std::lock_guard lock(config.level->mutex);
      if (config.level->frames == 0) continue;
      level = level_of(config.level->sum_squares, config.level->frames);
      config.level->sum_squares = 0.0;
      config.level->frames = 0;
    }
    if (config.stop->load()) continue;
    (void)runtime.emit("voice-volume", nlohmann::json{{"rms", level}});
  }
}

}  // namespace app_lib::mic_capture

namespace app_lib::mic_capture::stream {

void on_stream_error(const std::shared_ptr<std::atomic<bool>>& error_flag, const std::string& error) {
  base::log::warn(kStreamTarget, "mic capture: input stream error: {}", error);
  error_flag->store(true);
}

std::expected<CaptureStream, BuildError> build_input_stream(const CaptureConfig& config, const InputChoice& choice) {
  auto& runtime = *config.runtime;
  auto resolved = voice_input_windows::resolve_input_device(runtime, choice, purpose_label(config.purpose));
  if (!resolved) return std::unexpected(BuildError(std::string("no input device")));
  auto device_config = resolved->device->default_input_config();
  if (!device_config) return std::unexpected(BuildError("no usable input config (" + device_config.error() + ")"));
  const pa::StreamConfig stream_config = *device_config;
  const std::uint32_t rate = stream_config.sample_rate;
  const std::size_t channels = std::max<std::size_t>(stream_config.channels, 1);
  // A rate the sound system cannot mean is refused before it is bound to a recording or a stream is asked for.
  if (rate < 1000 || rate > 768000) {
    return std::unexpected(BuildError(fmt::format("no usable input config (sample rate {} Hz)", rate)));
  }
  if (stream_config.channels == 0 || stream_config.channels > 32) {
    return std::unexpected(BuildError(fmt::format("no usable input config ({} channels)", stream_config.channels)));
  }
  if (config.purpose == CapturePurpose::Recording && config.recording) {
    auto& r = *config.recording;
    std::lock_guard lock(r.mutex);
    if (r.sample_rate == 0) {
      r.sample_rate = rate;
      r.start = config.start;
      r.chunks.reserve(kReservedChunkSlots);
    } else if (r.sample_rate != rate) {
      return std::unexpected(BuildError(RateMismatch{r.sample_rate, rate}));
    }
  }
  auto error = std::make_shared<std::atomic<bool>>(false);
  auto heartbeat = std::make_shared<std::atomic<std::uint64_t>>(since_start_ms(runtime, config.start));
  auto state = std::make_shared<CallbackState>();
  state->runtime = &runtime;
  state->start = config.start;
  state->stop = config.stop;
  state->level = config.level;
  state->heartbeat = heartbeat;
  if (config.purpose == CapturePurpose::Recording) state->recording = config.recording;
  state->recording_cap = static_cast<std::uint64_t>(rate) * kRecordingCapSeconds;
  state->channels = channels;
  state->sink = config.sink;
  state->sample_rate = rate;
  pa::DataCallback on_data;
  switch (stream_config.format) {
    case pa::SampleFormat::F32:
      on_data = [state](const pa::InputBuffer& b) {
        mic_capture_samples::on_input_data(*state, {static_cast<const float*>(b.data), b.values}, b.callback, b.capture);
      };
      break;
    case pa::SampleFormat::I16:
      on_data = [state](const pa::InputBuffer& b) {
        mic_capture_samples::on_input_data_i16(*state, {static_cast<const std::int16_t*>(b.data), b.values}, b.callback,
                                               b.capture);
      };
      break;
    case pa::SampleFormat::U16:
      on_data = [state](const pa::InputBuffer& b) {
        mic_capture_samples::on_input_data_u16(*state, {static_cast<const std::uint16_t*>(b.data), b.values},
                                               b.callback, b.capture);
      };
      break;
    default:
      return std::unexpected(
          BuildError("unsupported sample format " + std::string(pa::format_name(stream_config.format))));
  }
  auto built = resolved->device->build_input_stream(
      stream_config, std::move(on_data), [error](const std::string& e) { on_stream_error(error, e); });
  if (!built) return std::unexpected(BuildError("could not open input stream (" + built.error() + ")"));
  if (auto played = (*built)->play(); !played) {
    return std::unexpected(BuildError("could not start input stream (" + played.error() + ")"));
  }
  base::log::info(kStreamTarget, "mic capture: {}Hz {}ch {}{}", rate, channels, pa::format_name(stream_config.format),
                  config.purpose == CapturePurpose::Recording ? " (recording)" : "");
  CaptureStream out;
  out.stream = std::move(*built);
  out.endpoint_id = resolved->endpoint_id;
  out.device = resolved->device;
  out.error = error;
  out.heartbeat = heartbeat;
  out.sample_rate = rate;
  return out;
}

}  // namespace app_lib::mic_capture::stream

namespace app_lib::windows_voice_session_whisper {

LiveFeed open_whisper_capture(VoiceRuntime& runtime, InputChoice choice, CapturePurpose purpose,
                              std::shared_ptr<RecordingBuffer> recording, OnLost on_lost) {
  LiveFeed feed;
  feed.stop = std::make_shared<std::atomic<bool>>(false);
  if (purpose == CapturePurpose::Recording) feed.recording = recording;
  feed.identity = std::make_shared<CaptureIdentity>();
  CaptureConfig config;
  config.runtime = &runtime;
  config.purpose = purpose;
  config.recording = recording;
  config.stop = feed.stop;
  if (auto attached = mic_capture_restart::attach_voice_session(runtime)) {
    config.sink = attached->sink;
    config.kind = {CaptureKind::Kind::Continuous, attached->capture_id, nullptr};
  } else {
    config.kind = {CaptureKind::Kind::OneShot, {}, feed.identity};
  }
  config.level = std::make_shared<LevelAccumulator>();
  config.start = runtime.clock().now();
  feed.closed_state = std::make_shared<ClosedState>();
  mic_capture_lifecycle::register_capture(runtime, feed.closed_state);
  config.choice = std::move(choice);
  config.on_lost = std::move(on_lost);
  config.closed_state = feed.closed_state;
  try {
    std::thread([keep = runtime.weak_from_this().lock(), config = std::move(config)]() mutable {
      mic_capture_restart::run_capture(std::move(config));
    }).detach();
  } catch (const std::system_error& e) {
    // Without its thread the capture never runs: it is closed at once, and no loss is reported.
    base::log::warn(kRestartTarget, "mic level: could not start the capture thread ({}); volume meter disabled",
                    e.what());
    mic_capture_lifecycle::mark_capture_closed(*feed.closed_state);
  }
  return feed;
}

}  // namespace app_lib::windows_voice_session_whisper
