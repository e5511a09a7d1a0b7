#include "app_lib/voice_runtime.hpp"

#include <cstdlib>

#include "base/log.hpp"

namespace app_lib::voice_runtime {

namespace {
constexpr std::string_view kWatchTarget = "app_lib::voice_input_windows::device_watch";
}

VoiceRuntime::VoiceRuntime(Options options)
    : options_(std::move(options)),
      host_(options_.host ? options_.host : platform::audio::no_audio_host("no sound server")),
      clock_(options_.clock ? options_.clock : voice_clock::real_voice_clock()) {}

VoiceRuntime::~VoiceRuntime() {
  // The host may outlive this runtime: its notifications must not reach it any more.
  if (device_watch_running_.load()) (void)host_->watch_devices({});
}

std::expected<void, std::string> VoiceRuntime::emit(std::string_view event, const nlohmann::json& payload) const {
  if (!options_.emit) return {};
  return options_.emit(event, payload);
}

void VoiceRuntime::debug_append(std::string_view channel, std::string_view message) const {
  if (options_.debug_append) options_.debug_append(channel, message);
}

std::optional<std::string> VoiceRuntime::env(std::string_view name) const {
  if (options_.env) return options_.env(name);
  if (const char* v = std::getenv(std::string(name).c_str())) return std::string(v);
  return std::nullopt;
}

std::optional<mic_capture::VoiceSessionAttachment> VoiceRuntime::attach_voice_session() const {
  if (!options_.attach_voice_session) return std::nullopt;
  return options_.attach_voice_session();
}

void VoiceRuntime::count_notification(const platform::audio::DeviceNotification& n) {
  using Kind = platform::audio::DeviceNotification::Kind;
  switch (n.kind) {
    case Kind::StateChanged:
    case Kind::Added:
    case Kind::Removed:
      capture_generation.fetch_add(1);
      render_generation.fetch_add(1);
      break;
    case Kind::DefaultChanged:
      if (n.role != platform::audio::Role::Console) break;
      if (n.flow == platform::audio::Flow::Capture) capture_generation.fetch_add(1);
      else render_generation.fetch_add(1);
      break;
    case Kind::PropertyChanged:
      break;
  }
}

void VoiceRuntime::start_device_watch() {
  std::call_once(device_watch_once_, [this] {
    auto registered = host_->watch_devices([this](const platform::audio::DeviceNotification& n) { count_notification(n); });
    if (!registered) {
      base::log::warn(kWatchTarget, "audio device watch: could not register ({})", registered.error());
      return;
    }
    device_watch_running_.store(true);
    base::log::info(kWatchTarget, "audio device watch: registered");
  });
}

}  // namespace app_lib::voice_runtime
