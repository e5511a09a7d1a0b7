#pragma once
// The resampling frame cutter: chunks at any rate in, 10 ms frames of 480 samples at 48 kHz out.
// Resampling is linear and per chunk, without look-ahead: the fractional position and the last
// sample carry over to the next chunk, and a rate change starts afresh.
#include <cstdint>
#include <deque>
#include <span>
#include <vector>

namespace app_lib::windows_echo_lane {

inline constexpr std::uint32_t kLaneRate = 48000;
inline constexpr std::size_t kFrameSamples = 480;

class FrameCutter {
 public:
  void push(std::span<const float> samples, std::uint32_t rate);
  bool has_frame() const { return ring_.size() >= kFrameSamples; }
  // The oldest 480 samples; only when has_frame().
  std::vector<float> pop();
  void reset(std::uint32_t rate);
  void reset() { reset(input_rate_); }
  // Keeps the newest `count` samples.
  void keep_newest(std::size_t count);
  std::size_t buffered() const { return ring_.size(); }
  std::uint32_t input_rate() const { return input_rate_; }

 private:
  std::deque<float> ring_;
  double step_ = 1.0;
  double position_ = 0.0;
  std::uint32_t input_rate_ = kLaneRate;
  float last_sample_ = 0.0f;
};

}  // namespace app_lib::windows_echo_lane
