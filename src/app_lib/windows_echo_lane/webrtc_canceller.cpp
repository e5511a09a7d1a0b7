// The WebRTC audio processing library (0.3) behind the lane's canceller interface. The library is
// loaded on first use, so a program that never listens hands-free does not load it; only its
// factory function is looked up by name, every other call goes through the library's own
// interfaces (virtual functions) and the header's inline code.
#include "app_lib/windows_echo_lane/canceller.hpp"

#include <dlfcn.h>

#include <mutex>

#include <webrtc/modules/audio_processing/include/audio_processing.h>

namespace app_lib::windows_echo_lane {

namespace {

using Create = webrtc::AudioProcessing* (*)(const webrtc::Config&);

struct Library {
  Create create = nullptr;
  std::string error;
};

const Library& library() {
  static const Library loaded = [] {
    Library lib;
    void* handle = ::dlopen("libwebrtc_audio_processing.so.1", RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
      const char* why = ::dlerror();
      lib.error = std::string("the echo canceller library is not installed: ") + (why ? why : "unknown");
      return lib;
    }
    lib.create = reinterpret_cast<Create>(::dlsym(handle, "_ZN6webrtc15AudioProcessing6CreateERKNS_6ConfigE"));
    if (lib.create == nullptr) lib.error = "the echo canceller library has no factory";
    return lib;
  }();
  return loaded;
}

class WebrtcCanceller final : public EchoCanceller {
 public:
  explicit WebrtcCanceller(webrtc::AudioProcessing* apm) : apm_(apm) {}
  ~WebrtcCanceller() override { delete apm_; }
  int process_reverse(std::span<float> frame) override {
    float* channel = frame.data();
    return apm_->ProcessReverseStream(&channel, config_, config_, &channel);
  }
  int process_capture(std::span<float> frame) override {
    float* channel = frame.data();
    apm_->set_stream_delay_ms(0);
    return apm_->ProcessStream(&channel, config_, config_, &channel);
  }

 private:
  webrtc::AudioProcessing* apm_;
  webrtc::StreamConfig config_{48000, 1, false};
};

}  // namespace

std::expected<std::unique_ptr<EchoCanceller>, std::string> webrtc_canceller() {
  const auto& lib = library();
  if (!lib.create) return std::unexpected(lib.error);
  webrtc::Config config;
  // The reported delay means nothing on this path: the canceller finds it, over a longer filter.
  config.Set<webrtc::ExtendedFilter>(new webrtc::ExtendedFilter(true));
  config.Set<webrtc::DelayAgnostic>(new webrtc::DelayAgnostic(true));
  webrtc::AudioProcessing* apm = lib.create(config);
  if (apm == nullptr) return std::unexpected(std::string("the echo canceller could not be created"));
  bool ok = apm->high_pass_filter()->Enable(true) == 0 && apm->echo_cancellation()->Enable(true) == 0 &&
            apm->noise_suppression()->set_level(webrtc::NoiseSuppression::kHigh) == 0 &&
            apm->noise_suppression()->Enable(true) == 0 && apm->gain_control()->Enable(false) == 0;
  if (!ok) {
    delete apm;
    return std::unexpected(std::string("the echo canceller could not be set up"));
  }
  return std::unique_ptr<EchoCanceller>(std::make_unique<WebrtcCanceller>(apm));
}

}  // namespace app_lib::windows_echo_lane
