#pragma once
// An in-memory audio host for tests. The test sets up devices (id, friendly name, enumerator,
// form factor, jacks, default configuration), picks the defaults, and drives everything that a
// real system does on its own: buffers are delivered only when the test pumps them (on the
// pumping thread, which plays the stream thread), errors, unplugs and default changes happen when
// the test says, and opens and starts fail when the test asks for it.
//
// Threads: every method may be called from any thread. pump() calls the data callbacks on the
// calling thread without holding the host's lock, so a callback may call back into the host.
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "platform/audio/audio_host.hpp"

namespace platform::audio {

struct SimDevice {
  std::string id;
  std::optional<std::string> name = std::string("Microphone");  // none: unreadable
  std::optional<std::string> enumerator = std::string("USB");
  bool microphone_form_factor = true;
  bool jacks_integrated = false;
  bool properties_unreadable = false;
  // none: the default configuration cannot be read
  std::optional<StreamConfig> config = StreamConfig{48000, 1, SampleFormat::F32};
  bool output = false;  // an output device (its input streams are loopback streams)
};

class SimAudioHost final : public AudioHost {
 public:
  SimAudioHost();
  ~SimAudioHost() override;

  // ---- the model ----
  void add_device(SimDevice device, bool notify = true);
  // Removes the device; its running streams report `error` (the stream error of an unplug).
  void unplug(const std::string& id, const std::string& error = "The device was unplugged.");
  void set_default_input(std::optional<std::string> id, bool notify = true);
  void set_default_output(std::optional<std::string> id, bool notify = true);
  void set_config(const std::string& id, std::optional<StreamConfig> config);
  // The next `count` stream builds (or starts) on the device fail with `error`.
  void fail_opens(const std::string& id, int count, std::string error = "the device is busy");
  void fail_starts(const std::string& id, int count, std::string error = "the device cannot start");
  // Listing endpoints fails with this text until cleared.
  void fail_listing(std::optional<std::string> error);
  // Registering the device watch fails with this text.
  void fail_watch(std::optional<std::string> error);
  // What input_policy() answers (by default the variant "process").
  void set_input_policy(std::expected<std::string, std::string> answer);
  // Choosing the program's default input for `role` fails with `error` until cleared.
  void fail_process_default(Role role, std::optional<std::string> error);
  // Every set_process_default_input call, in order.
  std::vector<std::pair<Role, std::optional<std::string>>> process_default_calls() const;
  // A notification as the system would send it (also sent by the model changes above).
  void notify(const DeviceNotification& notification);

  // ---- the streams ----
  // Delivers one buffer of interleaved values to every playing stream on the device. The values
  // are converted to each stream's format. Returns the number of streams that received it.
  int pump(const std::string& id, std::span<const float> values, Instant callback, Instant capture);
  int pump_i16(const std::string& id, std::span<const std::int16_t> values, Instant callback, Instant capture);
  int pump_u16(const std::string& id, std::span<const std::uint16_t> values, Instant callback, Instant capture);
  // Reports a stream error on every stream of the device.
  void fail_streams(const std::string& id, const std::string& error);
  int open_streams(const std::string& id) const;  // built and not yet dropped
  int playing_streams(const std::string& id) const;
  int streams_built() const;  // over the host's life

  // ---- playback ----
  // Takes `frames` frames from every playing output stream of the device (as its sound card
  // would) and returns their mix, interleaved in the device's layout. Nothing playing: silence.
  std::vector<float> pull_output(const std::string& id, std::size_t frames, Instant callback = {});
  int output_streams(const std::string& id) const;  // built and not yet dropped
  // Output streams of this device answer `build_output_stream` with no configuration: the next
  // `count` output builds fail.
  void fail_output_opens(const std::string& id, int count, std::string error = "the device is busy");

  // ---- AudioHost ----
  std::expected<std::vector<std::shared_ptr<Device>>, std::string> output_devices() override;
  std::expected<EndpointListing, std::string> capture_endpoints() override;
  std::expected<std::vector<std::shared_ptr<Device>>, std::string> input_devices() override;
  std::shared_ptr<Device> default_input_device() override;
  std::shared_ptr<Device> default_output_device() override;
  std::expected<void, std::string> watch_devices(NotificationCallback callback) override;
  std::expected<std::string, std::string> input_policy() override;
  std::expected<void, std::string> set_process_default_input(Role role, const std::optional<std::string>& id) override;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace platform::audio
