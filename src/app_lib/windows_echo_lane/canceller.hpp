#pragma once
// The echo canceller behind the lane: 48 kHz mono frames of 480 samples, the played reference
// first (the reverse stream), then the microphone frame processed in place. A nonzero answer of
// either call is a failure. Made by a factory so tests can give their own.
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>

namespace app_lib::windows_echo_lane {

class EchoCanceller {
 public:
  virtual ~EchoCanceller() = default;
  virtual int process_reverse(std::span<float> frame) = 0;
  virtual int process_capture(std::span<float> frame) = 0;
};

using CancellerFactory = std::function<std::expected<std::unique_ptr<EchoCanceller>, std::string>()>;

// The WebRTC audio processing library's canceller (high-pass filter, echo cancellation with the
// delay-agnostic mode and the extended filter, strong noise suppression, no gain control), or why
// it cannot be had.
std::expected<std::unique_ptr<EchoCanceller>, std::string> webrtc_canceller();

}  // namespace app_lib::windows_echo_lane
