#pragma once
// Microphone captures: one capture thread per capture opens an input stream on the chosen
// device, watches it every 10 ms, reports the level as "voice-volume" and restarts the stream
// when it fails or the devices change. The stream's data callbacks reduce each buffer to mono
// 32-bit float (the first channel of each frame), feed the level meter, hand the chunk to the
// capture's sample sink and append it to the capture's recording.
//
// Threads: the opener runs open_whisper_capture only; the capture thread (one per capture,
// detached) builds, monitors, restarts and drops streams and emits the events; the host's stream
// thread runs the data and error callbacks. `stop`, the error flag and the heartbeat are atomics.
// The level accumulator's lock is held only for one add or one drain; the recording buffer's lock
// is held by a data callback while it scans and appends one chunk, live sink call included (a
// live sink must not take it). Lock order: the early-capture lock before the locks of one
// capture.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "app_lib/voice_clock.hpp"
#include "platform/audio/audio_host.hpp"

namespace app_lib::voice_runtime {
class VoiceRuntime;
}

namespace app_lib::mic_capture {

using voice_clock::Instant;
using voice_runtime::VoiceRuntime;

inline constexpr std::string_view kStreamTarget = "app_lib::mic_capture::stream";
inline constexpr std::string_view kSamplesTarget = "app_lib::mic_capture::samples";
inline constexpr std::string_view kRestartTarget = "app_lib::mic_capture::restart";
inline constexpr std::string_view kWarmupTarget = "app_lib::mic_capture::warmup";

inline constexpr std::chrono::milliseconds kMonitorPeriod{10};
inline constexpr std::chrono::milliseconds kLevelPeriod{50};
inline constexpr std::uint32_t kRecordingCapSeconds = 600;
inline constexpr std::size_t kReservedChunkSlots = 16384;
inline constexpr float kSpeechThreshold = 3.0517578125e-05f;  // 2^-15
// Restarts: at most 3 attempts per window; a window starts when the previous attempt began 10 s or
// more earlier; a failed attempt waits 300 ms before the next.
inline constexpr std::uint32_t kAttemptsPerWindow = 3;
inline constexpr std::chrono::seconds kRestartWindow{10};
inline constexpr std::chrono::milliseconds kFailedAttemptPause{300};

// ---- choices, purposes, identities ----

struct InputChoice {
  enum class Kind { Automatic, SystemDefault, Explicit };
  Kind kind = Kind::Automatic;
  std::string endpoint_id;  // Explicit only
  static InputChoice automatic() { return {}; }
  static InputChoice system_default() { return {Kind::SystemDefault, {}}; }
  static InputChoice explicit_id(std::string id) { return {Kind::Explicit, std::move(id)}; }
  friend bool operator==(const InputChoice&, const InputChoice&) = default;
};

enum class CapturePurpose : std::uint8_t { Meter = 0, Recording = 1, Feed = 2 };
std::string_view purpose_label(CapturePurpose purpose);  // "meter", "recording", "feed"

struct CaptureIdentity {
  std::optional<std::string> session_id;  // absent for every capture opened here
};

struct CaptureKind {
  enum class Kind { Continuous, OneShot, Wake };
  Kind kind = Kind::OneShot;
  std::string capture_id;                     // Continuous
  std::shared_ptr<const CaptureIdentity> identity;  // OneShot
};
std::string_view kind_text(const CaptureKind& kind);  // "continuous", "one-shot", "wake"

// ---- shared pieces of a capture ----

// Closed once, when the capture thread ends, after its last stream was dropped.
struct ClosedState {
  std::mutex mutex;
  std::condition_variable cv;
  bool closed = false;
};

struct LevelAccumulator {
  std::mutex mutex;
  double sum_squares = 0.0;
  std::uint64_t frames = 0;
};

// A receiver of mono chunks, called on the stream thread once per buffer.
using SampleSink = std::shared_ptr<std::function<void(std::span<const float> samples, std::uint32_t sample_rate)>>;

struct RecordingBuffer {
  std::mutex mutex;
  bool capture_tick_valid = false;
  double capture_tick = 0.0;  // milliseconds of the system tick count
  std::vector<std::vector<float>> chunks;
  std::optional<Instant> start;
  std::optional<std::chrono::steady_clock::duration> first_audio;
  std::uint64_t leading_silence = 0;
  bool speech_started = false;
  std::uint64_t samples_received = 0;
  SampleSink live_sink;
  std::uint32_t sample_rate = 0;
  bool cap_warned = false;
};

// The handle that the opener holds. Dropping it asks the capture to stop and does not wait.
struct LiveFeed {
  std::shared_ptr<std::atomic<bool>> stop;
  std::shared_ptr<const CaptureIdentity> identity;
  std::shared_ptr<ClosedState> closed_state;
  std::shared_ptr<RecordingBuffer> recording;

  LiveFeed() = default;
  LiveFeed(LiveFeed&&) noexcept = default;
  LiveFeed& operator=(LiveFeed&& other) noexcept;
  LiveFeed(const LiveFeed&) = delete;
  LiveFeed& operator=(const LiveFeed&) = delete;
  ~LiveFeed();
};

using OnLost = std::function<void()>;

// What a restart reports as a reason.
enum class RestartReason : std::uint8_t { RouteChange = 0, Stall = 1, DefaultInput = 2, DeviceReturned = 3, DeviceSwitch = 4 };
std::string_view reason_text(RestartReason reason);

// The attachment of a capture to the running hands-free voice session.
struct VoiceSessionAttachment {
  SampleSink sink;
  std::string capture_id;
};

struct CaptureConfig {
  VoiceRuntime* runtime = nullptr;
  CapturePurpose purpose = CapturePurpose::Meter;
  std::shared_ptr<RecordingBuffer> recording;
  Instant start{};
  std::shared_ptr<std::atomic<bool>> stop;
  std::shared_ptr<LevelAccumulator> level;
  SampleSink sink;
  CaptureKind kind;
  InputChoice choice;
  OnLost on_lost;
  std::shared_ptr<ClosedState> closed_state;
};

// One open stream, owned by the capture thread.
struct CaptureStream {
  std::unique_ptr<platform::audio::Stream> stream;
  std::optional<std::string> endpoint_id;
  std::shared_ptr<platform::audio::Device> device;
  std::shared_ptr<std::atomic<bool>> error;
  std::shared_ptr<std::atomic<std::uint64_t>> heartbeat;  // ms since capture start + 1
  std::uint32_t sample_rate = 0;
};

struct RateMismatch {
  std::uint32_t recording_rate = 0;
  std::uint32_t stream_rate = 0;
};
using BuildError = std::variant<std::string, RateMismatch>;

// ---- the data callbacks (mic_capture_samples) ----

struct CallbackState {
  VoiceRuntime* runtime = nullptr;
  Instant start{};
  std::shared_ptr<std::atomic<bool>> stop;
  std::shared_ptr<LevelAccumulator> level;
  std::shared_ptr<std::atomic<std::uint64_t>> heartbeat;
  std::shared_ptr<RecordingBuffer> recording;
  std::uint64_t recording_cap = 0;  // samples: rate × 600
  std::size_t channels = 1;
  SampleSink sink;
  std::uint32_t sample_rate = 0;
};

}  // namespace app_lib::mic_capture

namespace app_lib::mic_capture_samples {
using namespace app_lib::mic_capture;
// The per-format callbacks. Each takes interleaved values in its format.
void on_input_data(CallbackState& state, std::span<const float> data, Instant callback, Instant capture);
void on_input_data_i16(CallbackState& state, std::span<const std::int16_t> data, Instant callback, Instant capture);
void on_input_data_u16(CallbackState& state, std::span<const std::uint16_t> data, Instant callback, Instant capture);
// The conversions of one value to 32-bit float.
float convert_f32(float v);
float convert_i16(std::int16_t v);
float convert_u16(std::uint16_t v);
// The echo lane's loopback: interleaved 32-bit float as delivered, with the offset of the
// buffer's capture instant from the stream's first one.
using LoopbackWriter =
    std::function<void(std::span<const float> interleaved, std::size_t channels, std::chrono::steady_clock::duration offset)>;
struct LoopbackState {
  std::optional<Instant> origin;
  std::size_t channels = 1;
  LoopbackWriter writer;
};
void on_loopback_data(LoopbackState& state, std::span<const float> data, Instant capture);
}  // namespace app_lib::mic_capture_samples

namespace app_lib::mic_capture::stream {
void on_stream_error(const std::shared_ptr<std::atomic<bool>>& error_flag, const std::string& error);
std::expected<CaptureStream, BuildError> build_input_stream(const CaptureConfig& config, const InputChoice& choice);
}  // namespace app_lib::mic_capture::stream

namespace app_lib::mic_capture_restart {
using namespace app_lib::mic_capture;

struct RestartWatch {
  VoiceRuntime* runtime = nullptr;
  CaptureKind kind;
  Instant start{};
  std::optional<std::chrono::milliseconds> last_attempt;  // since the watch start
  std::uint32_t attempts = 0;
  std::uint64_t generation_seen = 0;
  std::optional<std::chrono::milliseconds> pending_check;  // deadline since the watch start
};
RestartWatch make_watch(VoiceRuntime& runtime, CaptureKind kind);

std::optional<RestartReason> check_restart(RestartWatch& watch, bool error_flag, std::uint64_t last_data,
                                           std::uint64_t now, const InputChoice& choice,
                                           const std::optional<std::string>& endpoint_id);
nlohmann::json capture_state(bool restarted, const CaptureKind& kind, RestartReason reason, std::uint32_t attempt);
void emit_capture_state(const RestartWatch& watch, bool restarted, RestartReason reason, std::uint32_t attempt);
std::optional<VoiceSessionAttachment> attach_voice_session(VoiceRuntime& runtime);
// The capture thread's body; sets the closed state last.
void run_capture(CaptureConfig config);
}  // namespace app_lib::mic_capture_restart

namespace app_lib::mic_capture {
enum class MonitorStop {};
using MonitorResult = std::variant<RestartReason, MonitorStop>;
MonitorResult monitor_stream(const CaptureConfig& config, const CaptureStream& stream,
                             mic_capture_restart::RestartWatch& watch);
// The level of a window: sqrt(sum / frames) / 0.3, clamped to 0..1.
float level_of(double sum_squares, std::uint64_t frames);
}  // namespace app_lib::mic_capture

namespace app_lib::windows_voice_session_whisper {
using namespace app_lib::mic_capture;
// Opens a capture of any purpose; the stream opens on the capture thread.
LiveFeed open_whisper_capture(VoiceRuntime& runtime, InputChoice choice, CapturePurpose purpose,
                              std::shared_ptr<RecordingBuffer> recording, OnLost on_lost);
}  // namespace app_lib::windows_voice_session_whisper
