#pragma once
// The audio devices of the computer as the voice features see them: named input devices with a
// default, each device's default stream configuration, input streams that deliver interleaved
// buffers with a callback instant and a capture instant, error callbacks, the loopback of an
// output device (an input stream built on an output device records what it plays), the endpoint
// listing used to choose a microphone, and device-change notifications.
//
// Implementations: the sound server through libpulse (pulse_audio_host.cpp; PipeWire's pulse
// service speaks the same protocol), used when a server answers; and SimAudioHost
// (sim_audio_host.hpp), an in-memory model set up by tests.
//
// Threads: every call may be made from any thread and may block for one bounded round trip to
// the sound server. Data and error callbacks run on the host's own stream thread (the real-time
// thread of the sound server client, or the thread that pumps a simulated device); they must not
// block. Dropping a Stream stops it: once its destructor returns, neither of its callbacks runs
// again. A Stream must not be dropped from inside its own callbacks.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::audio {

enum class SampleFormat : std::uint8_t { I8, I16, I24, I32, I64, U8, U16, U32, U64, F32, F64 };

// "i8", "i16", "i24", "i32", "i64", "u8", "u16", "u32", "u64", "f32", "f64".
std::string_view format_name(SampleFormat format);
// Bytes of one sample as the buffers carry it (i24: 3, packed).
std::size_t sample_bytes(SampleFormat format);

struct StreamConfig {
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 0;
  SampleFormat format = SampleFormat::F32;
  friend bool operator==(const StreamConfig&, const StreamConfig&) = default;
};

using Instant = std::chrono::steady_clock::time_point;

// One buffer of interleaved samples in the stream's format, native byte order.
struct InputBuffer {
  SampleFormat format = SampleFormat::F32;
  const void* data = nullptr;
  std::size_t values = 0;  // samples over all channels
  Instant callback{};      // when the callback was entered
  Instant capture{};       // when the buffer's first frame was captured
};

using DataCallback = std::function<void(const InputBuffer&)>;

// One buffer an output stream wants filled: interleaved 32-bit float values in the stream's
// layout. The callback writes every value (silence where it has nothing to play).
struct OutputBuffer {
  float* data = nullptr;
  std::size_t values = 0;  // samples over all channels
  Instant callback{};
};
using RenderCallback = std::function<void(const OutputBuffer&)>;
using ErrorCallback = std::function<void(const std::string& error)>;

class Stream {
 public:
  virtual ~Stream() = default;
  // Starts the delivery of buffers.
  virtual std::expected<void, std::string> play() = 0;
};

class Device {
 public:
  virtual ~Device() = default;
  // The endpoint id of the device (the sound server's source or sink name).
  virtual std::string id() const = 0;
  // The friendly name; an error when it cannot be read.
  virtual std::expected<std::string, std::string> name() const = 0;
  // The configuration the device runs at by default.
  virtual std::expected<StreamConfig, std::string> default_input_config() const = 0;
  // An input stream in `config`'s format. On an output device the stream records what the
  // device plays (loopback).
  virtual std::expected<std::unique_ptr<Stream>, std::string> build_input_stream(const StreamConfig& config,
                                                                                 DataCallback on_data,
                                                                                 ErrorCallback on_error) = 0;
  // The configuration an output device plays at (its mix format); output streams always carry
  // 32-bit float values in it. Devices that play nothing answer an error.
  virtual std::expected<StreamConfig, std::string> default_output_config() const {
    return std::unexpected(std::string("the device plays nothing"));
  }
  // A playback stream on an output device: once playing, `on_render` is asked for every buffer
  // the device takes. `config.format` must be F32.
  virtual std::expected<std::unique_ptr<Stream>, std::string> build_output_stream(const StreamConfig& config,
                                                                                  RenderCallback on_render,
                                                                                  ErrorCallback on_error) {
    (void)config, (void)on_render, (void)on_error;
    return std::unexpected(std::string("the device plays nothing"));
  }
};

// One active capture endpoint as the system describes it.
struct EndpointInfo {
  std::string id;
  std::optional<std::string> name;        // none: unreadable
  std::optional<std::string> enumerator;  // the bus it hangs on ("USB", "BTHENUM", "HDAUDIO", "ROOT", ...)
  bool microphone_form_factor = false;
  bool jacks_integrated = false;  // every jack of its connector is built in
  bool properties_unreadable = false;
};

struct EndpointListing {
  std::vector<EndpointInfo> endpoints;  // in the system's order
  std::optional<std::string> default_id;
};

enum class Flow { Capture, Render };
enum class Role { Console, Multimedia, Communications };

struct DeviceNotification {
  enum class Kind { StateChanged, Added, Removed, DefaultChanged, PropertyChanged };
  Kind kind = Kind::StateChanged;
  Flow flow = Flow::Capture;    // DefaultChanged only
  Role role = Role::Console;    // DefaultChanged only
  std::string id;
};
using NotificationCallback = std::function<void(const DeviceNotification&)>;

class AudioHost {
 public:
  virtual ~AudioHost() = default;
  // The active capture endpoints and the default one. Loopback monitors are not endpoints.
  virtual std::expected<EndpointListing, std::string> capture_endpoints() = 0;
  // The input devices in the endpoints' order; a device whose name cannot be read is listed all
  // the same.
  virtual std::expected<std::vector<std::shared_ptr<Device>>, std::string> input_devices() = 0;
  // None when the system has no default input.
  virtual std::shared_ptr<Device> default_input_device() = 0;
  virtual std::shared_ptr<Device> default_output_device() = 0;
  // The output devices in the system's order (the fallback search of playback).
  virtual std::expected<std::vector<std::shared_ptr<Device>>, std::string> output_devices() {
    std::vector<std::shared_ptr<Device>> out;
    if (auto d = default_output_device()) out.push_back(std::move(d));
    return out;
  }
  // Registers the one notification callback (called on the host's thread, for the life of the
  // host). The error: the watch cannot be registered.
  virtual std::expected<void, std::string> watch_devices(NotificationCallback callback) = 0;

  // ---- this program's own default input ----
  // The program may record from another input than the system's default without changing the
  // system's choice: with a source chosen for the console role, default_input_device() answers
  // that source (while it exists) and every other program keeps the system's default. The
  // listing's `default_id` stays the system's.
  //
  // The policy that keeps the choice, by the name of its variant; an error when this host cannot
  // keep one.
  virtual std::expected<std::string, std::string> input_policy() { return std::string("process"); }
  // Chooses (or, with none, clears) the program's default input for one role of the capture flow.
  virtual std::expected<void, std::string> set_process_default_input(Role role, const std::optional<std::string>& id);
  // The source chosen for the console role, if any.
  std::optional<std::string> process_default_input() const;

 private:
  mutable std::mutex process_default_mutex_;
  std::optional<std::string> process_default_[3];
};

// The sound server through libpulse: connects to the server of PULSE_SERVER (or the user's
// runtime folder), never starting one, and reconnects when the server goes away and comes back.
// The error names why no server answered.
std::expected<std::shared_ptr<AudioHost>, std::string> pulse_audio_host();

// A host without devices, for a computer without a sound server: no endpoints, no defaults, and
// listings fail with `reason`.
std::shared_ptr<AudioHost> no_audio_host(std::string reason);

}  // namespace platform::audio
