// The inspection worker on the multi-threaded runtime with a fake window reader: cancel, worker
// failures, the lookup read's parameters, limits by purpose, the sweep after a successful read,
// digests and the unchanged answer.
#include <gtest/gtest.h>

#include <thread>

#include "app_lib/companion_core/desktop_semantics_tree_read.hpp"
#include "base/json/text.hpp"
#include "peers/wait.hpp"

namespace inspect_test {

using namespace app_lib::companion_core;
using namespace app_lib::companion_core::desktop_semantics_tree_read;
using namespace std::chrono_literals;
using base::json::Value;

struct Inspect : ::testing::Test {
  base::async::Runtime runtime;
  base::async::ManualClock clock;
  desktop_semantic_registry::SemanticSnapshotRegistry registry{clock};
  std::atomic<int> reads{0};
  std::optional<ReadPurpose> seen_purpose;
  std::optional<InspectUiTreeParams> seen_params;
  std::function<std::expected<Value, std::string>()> answer = [] { return Value{{"snapshot_id", "s"}}; };

  InspectionContext context() {
    return InspectionContext{runtime, clock, registry, [this](const InspectUiTreeParams& p, const ReadIdentity&, ReadPurpose purpose) {
                               ++reads;
                               seen_params = p;
                               seen_purpose = purpose;
                               return answer();
                             }};
  }
  std::expected<Value, std::string> inspect(InspectUiTreeParams params, CancelFlag cancel = nullptr) {
    auto ctx = context();
    return runtime.block_on(inspect_ui_tree(ctx, std::move(params), ReadIdentity{"exec"}, ReadPurpose::tree, cancel));
  }
  void admit_one() {
    desktop_semantic_registry::Admission a;
    a.snapshot_id = "old";
    a.owner = {"exec", std::nullopt};
    a.window_id = "40:1";
    ASSERT_TRUE(registry.admit_snapshot(std::move(a), ReadPurpose::tree));
  }
  bool registry_empties() {
    return peers::poll_until([&] { return registry.size() == 0; }, peers::kWaitTimeout, 1ms);
  }
};

TEST_F(Inspect, CancelledBeforeTheReadStartsNothing) {
  auto cancel = std::make_shared<std::atomic<bool>>(true);
  EXPECT_EQ(inspect(InspectUiTreeParams{.window_id = "w"}, cancel).error(), "UI inspection was cancelled");
  EXPECT_EQ(reads, 0);
}

TEST_F(Inspect, ReaderMessagesAndWorkerFailures) {
  answer = [] { return std::expected<Value, std::string>(std::unexpected(std::string("this window is gone"))); };
  EXPECT_EQ(inspect(InspectUiTreeParams{.window_id = "w"}).error(), "this window is gone");
  answer = []() -> std::expected<Value, std::string> { throw std::runtime_error("boom"); };
  EXPECT_EQ(inspect(InspectUiTreeParams{.window_id = "w"}).error(), "semantic UI inspection worker failed: boom");
}

TEST_F(Inspect, ASuccessfulReadSweepsTheRegistryNinetySecondsLater) {
  admit_one();
  ASSERT_TRUE(inspect(InspectUiTreeParams{.window_id = "w"}));
  clock.advance(90s);
  EXPECT_EQ(registry.size(), 1u);
  clock.advance(10ms);
  EXPECT_TRUE(registry_empties());
}

TEST_F(Inspect, AFailedReadLeavesNoSweep) {
  admit_one();
  answer = [] { return std::expected<Value, std::string>(std::unexpected(std::string("no"))); };
  ASSERT_FALSE(inspect(InspectUiTreeParams{.window_id = "w"}));
  clock.advance(91s);
  runtime.block_on([]() -> boost::asio::awaitable<void> { co_return; }());
  EXPECT_EQ(registry.size(), 1u);
}

TEST_F(Inspect, TheLookupReadAsksForTheCaps) {
  auto ctx = context();
  auto value = runtime.block_on(read_window_for_lookup(ctx, ReadIdentity{"exec"}, "40:1", std::nullopt, nullptr));
  ASSERT_TRUE(value);
  ASSERT_TRUE(seen_params);
  EXPECT_EQ(seen_purpose, ReadPurpose::lookup);
  EXPECT_EQ(seen_params->max_depth, 255);
  EXPECT_EQ(read_limits(*seen_params, ReadPurpose::lookup), (app_lib::windows_ui_tree::ReadLimits{6000, 4000, 32}));
  auto scoped = runtime.block_on(read_window_for_lookup(ctx, ReadIdentity{"exec"}, "40:1", ScopeTarget{"s", "e"}, nullptr));
  ASSERT_TRUE(scoped);
  EXPECT_EQ(read_limits(*seen_params, ReadPurpose::lookup).error(), std::string(kScopedRead));
}

TEST(InspectLimits, CapsAndFloorsByPurpose) {
  using L = app_lib::windows_ui_tree::ReadLimits;
  struct Case {
    InspectUiTreeParams params;
    ReadPurpose purpose;
    L limits;
  } cases[] = {
      {{.window_id = "w"}, ReadPurpose::tree, L{1400, 2000, 20}},
      {{.window_id = "w", .max_depth = 0, .max_nodes = desktop_actions::Usize{0}, .timeout_ms = 5}, ReadPurpose::tree, L{1, 100, 1}},
      {{.window_id = "w", .max_depth = 200, .max_nodes = desktop_actions::Usize{5000}, .timeout_ms = 9000}, ReadPurpose::evidence,
       L{2000, 3000, 20}},
  };
  for (const auto& c : cases) EXPECT_EQ(read_limits(c.params, c.purpose), c.limits);
  EXPECT_EQ(clamp_max_chars(10), 1000u);
  EXPECT_EQ(clamp_max_chars(100000), 36000u);
}

TEST(InspectDigest, ReadsDifferingOnlyInIdsDigestAlike) {
  desktop_semantics_uia::SemanticSnapshot a;
  a.app_name = "Form";
  a.window_id = "40:1";
  a.limits = {1400, 2000, 20};
  a.elements.resize(2);
  a.elements[0].id = "e0";
  a.elements[0].role = "Window";
  a.elements[0].title = "Form";
  a.elements[1].id = "e1";
  a.elements[1].role = "Button";
  auto b = a;
  b.elements[0].id = "x7";
  b.elements[1].id = "x8";
  EXPECT_EQ(read_digest(a), read_digest(b));
  EXPECT_EQ(read_digest(a)->size(), 64u);
  b.elements[1].title = "OK";
  EXPECT_NE(read_digest(a), read_digest(b));
  EXPECT_EQ(*element_digest_lines(a.elements), (std::vector<std::string>{R"({"role":"Window","title":"Form"})", R"({"role":"Button"})"}));
  a.snapshot_id = "s1";
  auto answer = unchanged_answer(a);
  EXPECT_EQ(answer["status"], "unchanged");
  EXPECT_EQ(answer["window_title"], "Form");
  EXPECT_EQ(answer["element_count"], 2);
  EXPECT_TRUE(answer["note"].get<std::string>().starts_with("This window was read again and is identical"));
}

}  // namespace inspect_test
