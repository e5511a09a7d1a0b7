#include "platform/audio/audio_host.hpp"

namespace platform::audio {

std::string_view format_name(SampleFormat format) {
  switch (format) {
    case SampleFormat::I8: return "i8";
    case SampleFormat::I16: return "i16";
    case SampleFormat::I24: return "i24";
    case SampleFormat::I32: return "i32";
    case SampleFormat::I64: return "i64";
    case SampleFormat::U8: return "u8";
    case SampleFormat::U16: return "u16";
    case SampleFormat::U32: return "u32";
    case SampleFormat::U64: return "u64";
    case SampleFormat::F32: return "f32";
    case SampleFormat::F64: return "f64";
  }
  return "unknown";
}

std::size_t sample_bytes(SampleFormat format) {
  switch (format) {
    case SampleFormat::I8:
    case SampleFormat::U8: return 1;
    case SampleFormat::I16:
    case SampleFormat::U16: return 2;
    case SampleFormat::I24: return 3;
    case SampleFormat::I32:
    case SampleFormat::U32:
    case SampleFormat::F32: return 4;
    case SampleFormat::I64:
    case SampleFormat::U64:
    case SampleFormat::F64: return 8;
  }
  return 1;
}

std::expected<void, std::string> AudioHost::set_process_default_input(Role role, const std::optional<std::string>& id) {
  std::lock_guard lock(process_default_mutex_);
  process_default_[static_cast<int>(role)] = id;
  return {};
}

std::optional<std::string> AudioHost::process_default_input() const {
  std::lock_guard lock(process_default_mutex_);
  return process_default_[static_cast<int>(Role::Console)];
}

namespace {

class NoAudioHost final : public AudioHost {
 public:
  explicit NoAudioHost(std::string reason) : reason_(std::move(reason)) {}
  std::expected<std::string, std::string> input_policy() override {
    return std::unexpected("no sound server keeps this program's input: " + reason_);
  }
  std::expected<EndpointListing, std::string> capture_endpoints() override {
    return std::unexpected("audio device enumerator is unavailable: " + reason_);
  }
  std::expected<std::vector<std::shared_ptr<Device>>, std::string> input_devices() override {
    return std::unexpected("audio device enumerator is unavailable: " + reason_);
  }
  std::shared_ptr<Device> default_input_device() override { return nullptr; }
  std::shared_ptr<Device> default_output_device() override { return nullptr; }
  std::expected<void, std::string> watch_devices(NotificationCallback) override {
    return std::unexpected("audio device enumerator is unavailable: " + reason_);
  }

 private:
  std::string reason_;
};

}  // namespace

std::shared_ptr<AudioHost> no_audio_host(std::string reason) { return std::make_shared<NoAudioHost>(std::move(reason)); }

}  // namespace platform::audio
