#include "app_lib/windows_screen_recording_samples.hpp"

#include <limits>

namespace app_lib::windows_screen_recording_samples {

void SampleSchedule::add_sample(std::uint64_t t_ms, std::string data_url) {
  if (samples_.size() == 6) {
    samples_ = {std::move(samples_[0]), std::move(samples_[2]), std::move(samples_[4])};
    interval_ms_ = interval_ms_ > std::numeric_limits<std::uint64_t>::max() / 2 ? std::numeric_limits<std::uint64_t>::max()
                                                                                 : interval_ms_ * 2;
  }
  samples_.push_back(Sample{t_ms, std::move(data_url)});
  next_sample_ms_ = t_ms > std::numeric_limits<std::uint64_t>::max() - interval_ms_ ? std::numeric_limits<std::uint64_t>::max()
                                                                                    : t_ms + interval_ms_;
}

std::vector<SampleSchedule::Sample> SampleSchedule::final_samples(std::uint64_t t_ms, std::string data_url) && {
  if (!samples_.empty() && samples_.back().t_ms == t_ms) samples_.pop_back();
  samples_.push_back(Sample{t_ms, std::move(data_url)});
  if (samples_.size() == 7) {
    std::size_t best = 1;
    std::uint64_t best_gap = std::numeric_limits<std::uint64_t>::max();
    for (std::size_t i = 1; i + 1 < samples_.size(); ++i) {
      const std::uint64_t gap = samples_[i + 1].t_ms - samples_[i - 1].t_ms;
      if (gap < best_gap) {
        best_gap = gap;
        best = i;
      }
    }
    samples_.erase(samples_.begin() + static_cast<std::ptrdiff_t>(best));
  }
  return std::move(samples_);
}

}  // namespace app_lib::windows_screen_recording_samples
