#pragma once
// The latencies of recent interactions per route id ("physical.click", ...): the most recent 128
// per id, oldest first, and their nearest-rank median.
//
// Threads: every operation may be called from any thread; one mutex guards the table and is held
// only while one id's samples are changed or read.
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace app_lib::companion_core::desktop_interaction_metrics {

inline constexpr std::size_t kSamplesPerRoute = 128;

class InteractionLatencyTable {
 public:
  static InteractionLatencyTable& global();
  void record_interaction(std::string_view route_id, std::uint64_t latency_ms);
  // The sample at 1-based position ceil(n / 2) of the sorted samples; none without samples.
  std::optional<std::uint64_t> measured_p50_ms(std::string_view route_id) const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::deque<std::uint64_t>, std::less<>> samples_;
};

inline std::optional<std::uint64_t> measured_p50_ms(std::string_view route_id) {
  return InteractionLatencyTable::global().measured_p50_ms(route_id);
}

}  // namespace app_lib::companion_core::desktop_interaction_metrics
