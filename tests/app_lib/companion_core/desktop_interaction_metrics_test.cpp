// Interaction metrics: nearest-rank percentiles, what counts as a failure, the phases taken from
// an outcome, the guard that counts an interaction once, and the log lines. Each test runs in a
// process of its own, so the process-wide record starts empty.
#include <gtest/gtest.h>

#include <numeric>

#include "app_lib/companion_core/desktop_interaction_metrics.hpp"
#include "peers/log_capture.hpp"

namespace {

using namespace app_lib::companion_core::desktop_interaction_metrics;
using nlohmann::json;
using std::chrono::milliseconds;

TEST(InteractionMetrics, NearestRankPercentiles) {
  std::vector<std::uint64_t> twenty(20), twentyone(21);
  std::iota(twenty.begin(), twenty.end(), 1);
  std::iota(twentyone.begin(), twentyone.end(), 1);
  EXPECT_EQ(percentile(twenty, 50), 10u);
  EXPECT_EQ(percentile(twenty, 95), 19u);
  EXPECT_EQ(percentile(twentyone, 50), 11u);
  EXPECT_EQ(percentile(twentyone, 95), 20u);
  EXPECT_EQ(percentile({}, 50), 0u);
}

TEST(InteractionMetrics, EachInteractionCountsOnceWithItsPhasesAndFailures) {
  peers::LogCapture log;
  {
    InteractionMetricsGuard guard;
    guard.arm();
    record_interaction(guard, json{{"lane", "physical_pointer"},
                                   {"route_id", "physical.click"},
                                   {"moves_system_cursor", true},
                                   {"status", "ok"},
                                   {"error", nullptr},
                                   {"phase_timings_ms", {{"browser_dom_scan", 30}, {"target_focus", 12}, {"verification", -5},
                                                         {"native_input", 12.5}}}},
                       milliseconds(40));
    EXPECT_FALSE(guard.armed());
  }  // released after its sample: nothing more
  EXPECT_TRUE(log.has(base::log::Level::Info, kLogTarget,
                      "desktop_interaction_metrics samples=1 p50_ms=40 p95_ms=40 lanes=[0, 0, 0, 1] pointer=1 focus=0 "
                      "clipboard=0 ambiguous=0 failures=0 phase_p50_p95_ms={\"target_focus\": (12, 12)}"));
  for (const json& failed : {json{{"status", "ok"}, {"ok", false}}, json{{"status", "refused"}}, json{{"error", "x"}}}) {
    InteractionMetricsGuard guard;
    guard.arm();
    record_interaction(guard, failed, milliseconds(10));
  }
  EXPECT_TRUE(log.has(base::log::Level::Info, kLogTarget,
                      "desktop_interaction_metrics samples=4 p50_ms=10 p95_ms=40 lanes=[0, 3, 0, 1] pointer=1 focus=0 "
                      "clipboard=0 ambiguous=0 failures=3 phase_p50_p95_ms={\"target_focus\": (12, 12)}"));
  {
    InteractionMetricsGuard cancelled;
    cancelled.arm();
  }
  EXPECT_TRUE(log.has(base::log::Level::Info, kLogTarget, "desktop_interaction_failure failures=4"));
  EXPECT_EQ(route_p50("physical.click"), 40u);
  EXPECT_EQ(route_p50("physical.hover"), std::nullopt);

  log_phase("post_action_capture", milliseconds(300));
  log_phase("not_a_phase", milliseconds(1));
  EXPECT_TRUE(log.has(base::log::Level::Info, kLogTarget,
                      "desktop_interaction_phase phase=post_action_capture duration_ms=300 p50_ms=300 p95_ms=300"));
  EXPECT_EQ(log.records().size(), 6u) << "an unknown phase logs nothing";
}

TEST(InteractionMetrics, TheWindowKeepsTheLast512) {
  peers::LogCapture log;
  for (int i = 0; i < 513; ++i) {
    InteractionMetricsGuard guard;
    guard.arm();
    record_interaction(guard, json::object(), milliseconds(i == 0 ? 100000 : 1));
  }
  EXPECT_TRUE(log.records().back().message.starts_with("desktop_interaction_metrics samples=512 p50_ms=1 p95_ms=1 "));
}

}  // namespace
