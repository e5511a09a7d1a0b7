#pragma once
// The wake microphone: an owner thread ("korvel-wake-microphone") opens one input stream on the
// chosen device, hands every buffer, reduced to mono 32-bit float at the device's own rate, to
// the wake detector's sample sink, watches the stream every 10 ms and reopens it on device
// trouble (at most 3 attempts per 10 s window). Unlike the other captures it has no level meter
// and no recording, it is not in the capture list (hand-offs wait for it through the wake closure
// slot of the voice runtime), its starter waits up to 5 s for the first audio, a bad buffer ends
// it, and a capture that cannot be kept alive ends with a failure text for the error sink.
//
// Threads: the starter (a blocking thread of the wake listener), the owner thread (detached,
// never joined) and the host's stream thread, which runs the data and error callbacks. `stop`,
// the heartbeat and the stream-error flag are atomics; the failure slot's lock is taken only to
// record or read a failure; the wake closure lock only for the probe and replacement at start.
#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "app_lib/mic_capture/mic_capture.hpp"

namespace app_lib::mic_capture_wake {

using namespace app_lib::mic_capture;

inline constexpr std::string_view kWakeTarget = "app_lib::mic_capture::wake";
inline constexpr std::chrono::seconds kWakeStartupDeadline{5};
inline constexpr std::size_t kLargestBuffer = 16384;  // frames

using ErrorSink = std::shared_ptr<std::function<void(const std::string&)>>;

// Shared by one stream's callbacks and the owner thread.
struct WakeCallbackState {
  VoiceRuntime* runtime = nullptr;
  Instant start{};
  std::shared_ptr<std::atomic<bool>> stop;
  SampleSink sink;
  std::size_t channels = 1;
  std::shared_ptr<std::atomic<std::uint64_t>> heartbeat = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::mutex failure_mutex;
  std::optional<std::string> failure;  // the first failure of this stream
  std::uint32_t sample_rate = 0;
  std::shared_ptr<std::atomic<bool>> stream_error = std::make_shared<std::atomic<bool>>(false);
};

// The data callbacks, one per accepted sample format, for one buffer of interleaved values.
void on_wake_data(WakeCallbackState& state, std::span<const float> data);
void on_wake_data_i16(WakeCallbackState& state, std::span<const std::int16_t> data);
void on_wake_data_u16(WakeCallbackState& state, std::span<const std::uint16_t> data);
// Keeps the first failure of the stream and sets `stop`.
void record_wake_failure(WakeCallbackState& state, const std::string& text);
void on_wake_stream_error(WakeCallbackState& state, const std::string& error);

struct WakeStream {
  std::unique_ptr<platform::audio::Stream> stream;
  std::optional<std::string> endpoint_id;
  std::shared_ptr<WakeCallbackState> state;
};
// The opened stream, none when `stop` was set meanwhile, or the failure text.
std::expected<std::optional<WakeStream>, std::string> open_wake_stream(VoiceRuntime& runtime, const InputChoice& choice,
                                                                       const std::shared_ptr<std::atomic<bool>>& stop,
                                                                       const SampleSink& sink);

}  // namespace app_lib::mic_capture_wake

namespace app_lib::mic_capture_restart {

// Starts the owner thread and waits up to 5 s for its first audio. The handle's `stop` ends it.
std::expected<LiveFeed, std::string> start_wake_microphone_owner(VoiceRuntime& runtime, InputChoice choice,
                                                                 SampleSink sink, mic_capture_wake::ErrorSink on_error);

}  // namespace app_lib::mic_capture_restart
