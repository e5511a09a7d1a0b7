#include "app_lib/companion_core/start_scheduler.hpp"

#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/async/event.hpp"
#include "base/async/test_loop.hpp"

namespace {

using app_lib::companion_core::start_scheduler::StartScheduler;
using app_lib::companion_core::start_scheduler::Work;
using Value = nlohmann::json;

// Works that log their begin and end and can be held open by the test.
struct Works {
  std::vector<std::string> log;
  std::map<std::string, std::shared_ptr<base::async::Event>> gates;

  void hold(const std::string& name) { gates[name] = std::make_shared<base::async::Event>(); }
  void release(const std::string& name) { gates.at(name)->set(); }

  Work make(std::string name, bool fail = false) {
    return [this, name, fail]() -> boost::asio::awaitable<void> {
      log.push_back(name + ">");
      if (auto it = gates.find(name); it != gates.end()) {
        auto gate = it->second;
        auto w = gate->wait();
        co_await std::move(w);
      }
      if (fail) throw std::runtime_error("work failed");
      log.push_back(name + "<");
    };
  }
};

class StartSchedulerTest : public ::testing::Test {
 protected:
  base::async::TestLoop loop;
  Works works;
  std::optional<StartScheduler> scheduler{std::in_place, loop.executor()};
};

TEST_F(StartSchedulerTest, LaneKeysFollowTheFirstIdentifierAndTheContext) {
  struct Case {
    Value data;
    std::string key;
  } cases[] = {
      {{{"execution_id", "e1"}, {"cli_session_id", "c1"}}, "cli_session_id:c1"},
      {{{"runtime_storage_key", "k"}, {"runtime_session_id", "r"}}, "runtime_storage_key:k"},
      {{{"runtime_session_id", ""}, {"execution_id", "e2"}}, "execution_id:e2"},
      {Value::object(), "legacy-start"},
      {Value(), "legacy-start"},
      {{{"context", {{"execution_id", "inner"}}}, {"cli_session_id", "outer"}}, "execution_id:inner"},
      {{{"context", nullptr}, {"execution_id", "outer"}}, "legacy-start"},
  };
  for (const auto& c : cases) {
    StartScheduler fresh(loop.executor());
    EXPECT_EQ(fresh.lane_key(c.data), c.key) << c.data.dump();
  }
}

TEST_F(StartSchedulerTest, SameLaneRunsInOrderOtherLanesSideBySide) {
  works.hold("a1");
  scheduler->schedule("cli_session_id:a", works.make("a1"));
  scheduler->schedule("cli_session_id:a", works.make("a2"));
  scheduler->schedule("cli_session_id:b", works.make("b1"));
  loop.drain();
  EXPECT_EQ(works.log, (std::vector<std::string>{"a1>", "b1>", "b1<"}));
  works.release("a1");
  loop.drain();
  EXPECT_EQ(works.log, (std::vector<std::string>{"a1>", "b1>", "b1<", "a1<", "a2>", "a2<"}));
}

TEST_F(StartSchedulerTest, AliasJoinsAPendingLaneUntilItEnds) {
  works.hold("first");
  std::string k1 = scheduler->lane_key({{"cli_session_id", "S"}});
  EXPECT_EQ(k1, "cli_session_id:S");
  scheduler->schedule(k1, works.make("first"));
  std::string k2 = scheduler->lane_key({{"runtime_session_id", "R"}, {"cli_session_id", "S"}});
  EXPECT_EQ(k2, "cli_session_id:S");
  scheduler->schedule(k2, works.make("second"));
  // R now points at the same lane.
  EXPECT_EQ(scheduler->lane_key({{"runtime_session_id", "R"}}), "cli_session_id:S");
  loop.drain();
  EXPECT_EQ(works.log, (std::vector<std::string>{"first>"}));
  works.release("first");
  loop.drain();
  // The lane has ended: its aliases go, and R gets its own key again.
  EXPECT_EQ(scheduler->lane_key({{"runtime_session_id", "R"}}), "runtime_session_id:R");
}

TEST_F(StartSchedulerTest, StartsWaitForEarlierPendingStopsOnly) {
  works.hold("pause");
  works.hold("start1");
  scheduler->schedule("cli_session_id:x", works.make("start1"));
  scheduler->schedule_stop("stop:e1", works.make("pause"));
  scheduler->schedule_stop("stop:e1", works.make("cancel"));
  scheduler->schedule_stop("stop:e2", works.make("other-stop"));
  scheduler->schedule("cli_session_id:y", works.make("start2"));
  loop.drain();
  // The first start runs beside the stops; the second stop of e1 waits for the first; start2
  // waits for every stop.
  EXPECT_EQ(works.log, (std::vector<std::string>{"start1>", "pause>", "other-stop>", "other-stop<"}));
  works.release("pause");
  loop.drain();
  EXPECT_EQ(works.log, (std::vector<std::string>{"start1>", "pause>", "other-stop>", "other-stop<", "pause<",
                                                 "cancel>", "cancel<", "start2>", "start2<"}));
  works.release("start1");
  loop.drain();
  // Everything ended: the next call keeps only its own lane and no marker.
  scheduler->schedule("legacy-start", works.make("late"));
  EXPECT_EQ(scheduler->stop_marker_count(), 0u);
  EXPECT_EQ(scheduler->lane_count(), 1u);
  loop.drain();
}

TEST_F(StartSchedulerTest, AnEndedStopIsNotWaitedForAndAFailedStopReleasesItsWaiters) {
  scheduler->schedule_stop("stop:e1", works.make("quick"));
  loop.drain();
  works.hold("start");
  scheduler->schedule("legacy-start", works.make("start"));
  loop.drain();
  EXPECT_EQ(works.log.back(), "start>");
  works.release("start");

  works.hold("failing");
  scheduler->schedule_stop("stop:e3", works.make("failing", true));
  scheduler->schedule_stop("stop:e3", works.make("next-stop"));
  scheduler->schedule("legacy-start", works.make("after"));
  loop.drain();
  EXPECT_EQ(works.log.back(), "failing>");
  works.release("failing");
  loop.drain();
  EXPECT_EQ(works.log.back(), "after<");
  EXPECT_NE(std::find(works.log.begin(), works.log.end(), "next-stop<"), works.log.end());
}

TEST_F(StartSchedulerTest, DroppingTheSchedulerAbortsWaitingAndRunningWork) {
  works.hold("running");
  scheduler->schedule("legacy-start", works.make("running"));
  scheduler->schedule("legacy-start", works.make("waiting"));
  loop.drain();
  scheduler.reset();
  loop.drain();
  works.release("running");
  loop.drain();
  EXPECT_EQ(works.log, (std::vector<std::string>{"running>"}));
}

}  // namespace
