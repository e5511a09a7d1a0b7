#include "app_lib/windows_echo_lane/frames.hpp"

#include <cmath>

namespace app_lib::windows_echo_lane {

void FrameCutter::reset(std::uint32_t rate) {
  step_ = static_cast<double>(rate) / kLaneRate;
  position_ = 0.0;
  input_rate_ = rate;
  last_sample_ = 0.0f;
  ring_.clear();
}

void FrameCutter::push(std::span<const float> samples, std::uint32_t rate) {
  if (rate != input_rate_) reset(rate);
  if (samples.empty() || rate == 0) return;
  if (rate == kLaneRate) {
    ring_.insert(ring_.end(), samples.begin(), samples.end());
    return;
  }
  const double count = static_cast<double>(samples.size());
  while (position_ < count - 1.0) {
    const double base = std::floor(position_);
    const auto index = static_cast<std::ptrdiff_t>(base);
    const float left = index < 0 ? last_sample_ : samples[static_cast<std::size_t>(index)];
    const float right = samples[static_cast<std::size_t>(index + 1)];
    ring_.push_back(left + (right - left) * static_cast<float>(position_ - base));
    position_ += step_;
  }
  position_ -= count;
  last_sample_ = samples.back();
}

std::vector<float> FrameCutter::pop() {
  std::vector<float> frame(ring_.begin(), ring_.begin() + kFrameSamples);
  ring_.erase(ring_.begin(), ring_.begin() + kFrameSamples);
  return frame;
}

void FrameCutter::keep_newest(std::size_t count) {
  if (ring_.size() > count) ring_.erase(ring_.begin(), ring_.end() - static_cast<std::ptrdiff_t>(count));
}

}  // namespace app_lib::windows_echo_lane
