#pragma once
// In-process statistics of agents' desktop interactions, written to the log: the median and 95th
// percentile of their durations over the last 512, the lanes that carried them, how often they
// moved the pointer, changed focus, used the clipboard or could only be verified visually, the
// failures, and the durations of named phases. Nothing here changes what an action does.
//
// Threads: any thread or task may record; one process-wide lock guards the record (held for the
// whole of a recording, its log line included). The retry counter is a separate atomic. A guard
// belongs to one interaction and is not shared.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace app_lib::companion_core::desktop_interaction_metrics {

inline constexpr std::string_view kLogTarget = "app_lib::companion_core::desktop_interaction_metrics";

// Armed by the code that carries out one counted interaction: the interaction is recorded once,
// as a sample (record_interaction) or, when the guard ends still armed, as a failure.
class InteractionMetricsGuard {
 public:
  InteractionMetricsGuard() = default;
  ~InteractionMetricsGuard();
  InteractionMetricsGuard(const InteractionMetricsGuard&) = delete;
  InteractionMetricsGuard& operator=(const InteractionMetricsGuard&) = delete;
  void arm() { armed_ = true; }
  bool armed() const { return armed_; }
  void disarm() { armed_ = false; }

 private:
  bool armed_ = false;
};

bool is_tracked_phase(std::string_view name);  // the desktop phases
bool is_browser_phase(std::string_view name);

// Nearest rank over ascending values: index ceil(n * p / 100) - 1, clamped; 0 for no values.
std::uint64_t percentile(std::vector<std::uint64_t> values, std::uint64_t p);

void record_interaction(InteractionMetricsGuard& guard, const nlohmann::json& outcome,
                        std::chrono::steady_clock::duration elapsed);
void record_failure(InteractionMetricsGuard& guard);
void log_phase(std::string_view name, std::chrono::steady_clock::duration duration);
void log_retry();
std::optional<std::uint64_t> route_p50(std::string_view route);
// The nearest-rank median of the route's latest 128 latencies; none before its first sample.
inline std::optional<std::uint64_t> measured_p50_ms(std::string_view route) { return route_p50(route); }

}  // namespace app_lib::companion_core::desktop_interaction_metrics
