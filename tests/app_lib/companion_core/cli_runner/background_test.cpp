#include "app_lib/companion_core/cli_runner/background.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

namespace bg = app_lib::companion_core::cli_runner::background;
using bg::Value;
using namespace std::chrono_literals;

const bg::TimePoint kActive = bg::TimePoint{} + 100s;
const bg::TimePoint kLongAfter = kActive + 1800s + 1ns;

bg::RuntimeView idle_runtime(std::string_view key, const Value* metadata = nullptr) {
  bg::RuntimeView view;
  view.key = key;
  view.idle = true;
  view.execution_id = "exec-1";
  view.metadata = metadata;
  view.generation = {7, 3};
  view.last_activity = kActive;
  return view;
}

TEST(IdleCheckpoint, SelectsOnlyLongIdleQuietRuntimes) {
  const Value none = {{"_native_subagents_active", 0}};
  const Value two = {{"_native_subagents_active", 2}};
  const Value flag = {{"_native_subagents_active", true}};
  const Value fractional = {{"_native_subagents_active", 1.5}};
  struct Case {
    const char* name;
    bg::RuntimeView view;
    bg::TimePoint now;
    bool selected;
  };
  auto with = [](bg::RuntimeView view, auto change) {
    change(view);
    return view;
  };
  const Case cases[] = {
      {"exactly 1800 s is not enough", idle_runtime("a"), kActive + 1800s, false},
      {"one nanosecond more is", idle_runtime("a"), kLongAfter, true},
      {"not idle", with(idle_runtime("a"), [](auto& v) { v.idle = false; }), kLongAfter, false},
      {"a queued turn", with(idle_runtime("a"), [](auto& v) { v.queued_turns = 1; }), kLongAfter, false},
      {"a close claimed", with(idle_runtime("a"), [](auto& v) { v.close_claimed = true; }), kLongAfter, false},
      {"an unused prewarm", with(idle_runtime("a"), [](auto& v) { v.execution_id = "prewarm-x"; }), kActive + 1000h,
       false},
      {"zero sub-agents", idle_runtime("a", &none), kLongAfter, true},
      {"two sub-agents", idle_runtime("a", &two), kLongAfter, false},
      {"boolean sub-agents", idle_runtime("a", &flag), kLongAfter, true},
      {"fractional sub-agents", idle_runtime("a", &fractional), kLongAfter, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(bg::is_idle_for_checkpoint(c.view, c.now), c.selected);
  }
}

TEST(IdleCheckpoint, CandidatesKeepOrderAndCopyIdentity) {
  std::vector<bg::RuntimeView> views = {idle_runtime("b"), idle_runtime("busy"), idle_runtime("a")};
  views[1].idle = false;
  views[2].generation = {9, 1};
  const auto candidates = bg::idle_checkpoint_candidates(views, kLongAfter);
  ASSERT_EQ(candidates.size(), 2u);
  EXPECT_EQ(candidates[0], (bg::IdleCheckpointCandidate{"b", {7, 3}, kActive}));
  EXPECT_EQ(candidates[1], (bg::IdleCheckpointCandidate{"a", {9, 1}, kActive}));
  EXPECT_TRUE(bg::idle_checkpoint_candidates({}, kLongAfter).empty());
}

TEST(NativeSubagentRefs, DistinctPairsAtMost256) {
  const std::vector<bg::SubagentRecordView> first = {{"codex", "n1"}, {"codex", "n2"}, {"claude", "n1"}};
  const std::vector<bg::SubagentRecordView> second = {{"codex", "n2"}, {"codex", "n3"}};
  std::vector<bg::RuntimeView> views = {idle_runtime("a"), idle_runtime("b")};
  views[0].subagents = first;
  views[1].subagents = second;
  const auto refs = bg::native_subagent_refs(views);
  ASSERT_EQ(refs.size(), 4u);
  EXPECT_EQ(Value(refs).dump(), R"([{"native_id":"n1","provider":"codex"},{"native_id":"n2","provider":"codex"},)"
                                R"({"native_id":"n1","provider":"claude"},{"native_id":"n3","provider":"codex"}])");

  std::vector<std::string> ids;
  for (int i = 0; i < 300; ++i) ids.push_back("sub-" + std::to_string(i));
  std::vector<bg::SubagentRecordView> many;
  for (const auto& id : ids) many.push_back({"codex", id});
  views[0].subagents = many;
  views[1].subagents = {};
  const auto capped = bg::native_subagent_refs(views);
  ASSERT_EQ(capped.size(), 256u);
  EXPECT_EQ(capped.back()["native_id"], "sub-255");
}

}  // namespace
