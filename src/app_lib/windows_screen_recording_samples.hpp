#pragma once
// The sample frames kept while a recording runs: at most six, thinned as the recording grows so
// they stay spread over its whole length, and a final sample at the last frame's time.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace app_lib::windows_screen_recording_samples {

class SampleSchedule {
 public:
  struct Sample {
    std::uint64_t t_ms = 0;
    std::string data_url;
    friend bool operator==(const Sample&, const Sample&) = default;
  };

  // Whether a frame at `t_ms` is due to be sampled.
  bool due(std::uint64_t t_ms) const { return t_ms >= next_sample_ms_; }
  // With six samples kept, keeps the first, third and fifth and doubles the interval; then adds
  // the sample and sets the next due time.
  void add_sample(std::uint64_t t_ms, std::string data_url);
  // The closing sample at the last frame's time; returns the one to six samples in time order.
  std::vector<Sample> final_samples(std::uint64_t t_ms, std::string data_url) &&;

  const std::vector<Sample>& samples() const { return samples_; }
  std::uint64_t interval_ms() const { return interval_ms_; }
  std::uint64_t next_sample_ms() const { return next_sample_ms_; }

 private:
  std::vector<Sample> samples_;
  std::uint64_t interval_ms_ = 200;
  std::uint64_t next_sample_ms_ = 0;
};

}  // namespace app_lib::windows_screen_recording_samples
