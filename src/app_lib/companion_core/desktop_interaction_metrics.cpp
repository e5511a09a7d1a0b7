#include "app_lib/companion_core/desktop_interaction_metrics.hpp"

#include <algorithm>
#include <vector>

namespace app_lib::companion_core::desktop_interaction_metrics {

InteractionLatencyTable& InteractionLatencyTable::global() {
  static InteractionLatencyTable table;
  return table;
}

void InteractionLatencyTable::record_interaction(std::string_view route_id, std::uint64_t latency_ms) {
  std::lock_guard lock(mutex_);
  auto it = samples_.find(route_id);
  if (it == samples_.end()) it = samples_.emplace(std::string(route_id), std::deque<std::uint64_t>{}).first;
  it->second.push_back(latency_ms);
  while (it->second.size() > kSamplesPerRoute) it->second.pop_front();
}

std::optional<std::uint64_t> InteractionLatencyTable::measured_p50_ms(std::string_view route_id) const {
  std::lock_guard lock(mutex_);
  auto it = samples_.find(route_id);
  if (it == samples_.end() || it->second.empty()) return std::nullopt;
  std::vector<std::uint64_t> sorted(it->second.begin(), it->second.end());
  std::ranges::sort(sorted);
  return sorted[(sorted.size() + 1) / 2 - 1];
}

}  // namespace app_lib::companion_core::desktop_interaction_metrics
