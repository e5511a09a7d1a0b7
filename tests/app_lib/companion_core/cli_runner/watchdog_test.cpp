// The watchdog's and the dormancy sweep's selections at their exact bounds.
#include "app_lib/companion_core/cli_runner/watchdog.hpp"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace cr = app_lib::companion_core::cli_runner;
namespace wd = app_lib::companion_core::cli_runner::watchdog;

const cr::TimePoint kNow{std::chrono::hours(10)};

cr::RuntimeEntry runtime(std::string execution, bool idle, std::chrono::nanoseconds silent, json native = nullptr) {
  cr::RuntimeEntry e;
  e.execution_id = std::move(execution);
  e.idle = idle;
  e.last_activity = kNow - silent;
  e.turn_started = e.last_activity;
  if (!native.is_null()) e.metadata["_native_subagents_active"] = native;
  return e;
}

TEST(WatchdogSelection, ExpiredWarmRuntimes) {
  struct Case {
    cr::RuntimeEntry entry;
    bool selected;
  };
  for (const auto& c : std::vector<Case>{
           {runtime("prewarm-a", true, 300s), false},
           {runtime("prewarm-a", true, 301s), true},
           {runtime("prewarm-a", false, 301s), true},
           {runtime("prewarm-a", true, 301s, 2), false},
           {runtime("prewarm-a", true, 301s, 0), true},
           {runtime("prewarm-a", true, 301s, "2"), true},
           {runtime("prewarm", true, 3600s), false},
           {runtime("e1", true, 3600s), false},
       }) {
    SCOPED_TRACE(c.entry.execution_id + " " + c.entry.metadata.dump());
    EXPECT_EQ(wd::select_expired_prewarm("k", c.entry, kNow).has_value(), c.selected);
  }
}

TEST(WatchdogSelection, StaleAndOverdueTurns) {
  auto limited = [](bool idle, std::chrono::nanoseconds silent, std::chrono::nanoseconds since_start,
                    std::chrono::nanoseconds limit) {
    auto e = runtime("e1", idle, silent);
    e.turn_started = kNow - since_start;
    e.turn_limit = limit;
    return e;
  };
  struct Case {
    cr::RuntimeEntry entry;
    std::optional<std::string_view> reason;
  };
  for (const auto& c : std::vector<Case>{
           {runtime("e1", false, 600s), std::nullopt},
           {runtime("e1", false, 601s), wd::kStaleTimeout},
           {runtime("e1", false, 601s, 1), std::nullopt},
           {runtime("e1", true, 3600s), std::nullopt},
           {limited(true, 3600s, 121s, 120s), wd::kExecutionTimeout},
           {limited(false, 5s, 121s, 120s), wd::kExecutionTimeout},
           {limited(false, 5s, 120s, 120s), std::nullopt},
           {limited(false, 700s, 700s, 120s), wd::kStaleTimeout},  // both: stale wins, once
       }) {
    auto selected = wd::select_timed_out_execution("k", c.entry, kNow);
    ASSERT_EQ(selected.has_value(), c.reason.has_value());
    if (selected) EXPECT_EQ(selected->reason, *c.reason);
  }
}

TEST(DormancySelection, IdleLongerThanHalfAnHour) {
  cr::RegistryTable table;
  auto add = [&](std::string key, cr::RuntimeEntry e) {
    e.key = key;
    table.entries.emplace(key, std::move(e));
  };
  add("exact", runtime("e1", true, 1800s));
  add("due", runtime("e2", true, 1800s + 1ns));
  add("busy", runtime("e3", false, 4000s));
  auto queued = runtime("e4", true, 4000s);
  queued.queue.push_back({std::string("e5"), std::nullopt, "x", std::nullopt, std::nullopt});
  add("queued", std::move(queued));
  auto closing = runtime("e6", true, 4000s);
  closing.close = cr::CloseTicket{"t", cr::SessionCloseReason::Checkpoint};
  add("closing", std::move(closing));
  add("warm", runtime("prewarm-x", true, 4000s));
  add("workers", runtime("e7", true, 4000s, 2));
  auto picked = wd::dormancy_candidates(table, kNow);
  ASSERT_EQ(picked.size(), 1u);
  EXPECT_EQ(picked[0].key, "due");
}

TEST(KeepaliveSelection, BusyUnclaimedIdsAndDistinctNativeChildren) {
  cr::RegistryTable table;
  auto add = [&](std::string key, cr::RuntimeEntry e) { table.entries.emplace(std::move(key), std::move(e)); };
  auto a = runtime(" e1 ", false, 1s);
  a.project_agent_id = "pa";
  a.native_subagents = {{"claude", "n1"}, {"claude", "n1"}};
  add("a", std::move(a));
  auto b = runtime("e2", false, 1s);
  b.native_subagents = {{"claude", "n1"}, {"codex", "n1"}};
  add("b", std::move(b));
  add("c", runtime("e3", true, 1s));
  auto compacting = runtime("e4", false, 1s);
  compacting.metadata["_korvel_auto_compaction_running"] = true;
  add("d", std::move(compacting));
  add("e", runtime("e5", false, 1s));
  table.claimed.insert("e5");
  auto [agents, ids] = wd::collect_keepalive_ids(table);
  EXPECT_EQ(agents, std::vector<std::string>{"pa"});
  EXPECT_EQ(ids, (std::vector<std::string>{"e1", "e2"}));
  EXPECT_EQ(wd::collect_native_children(table),
            json::parse(R"([{"native_id":"n1","provider":"claude"},{"native_id":"n1","provider":"codex"}])"));
}

}  // namespace
