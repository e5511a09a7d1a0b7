// The snapshot registry on a manual clock: lifetime, renewal by use, replacement and refresh of
// the same window's reads by purpose, unchanged counts, eviction and the expired-id memory.
#include <gtest/gtest.h>

#include "app_lib/companion_core/desktop_semantic_registry.hpp"

namespace registry_test {

using namespace app_lib::companion_core::desktop_semantic_registry;
using namespace std::chrono_literals;

const std::string kExpired = "semantic snapshot is stale: it expired after 90s; call desktop_interact look:{what:'tree'} again";
const std::string kReplaced =
    "semantic snapshot is stale: it was replaced by a later read of the same window, or its execution has ended; call "
    "desktop_interact look:{what:'tree'} again";

struct Registry : ::testing::Test {
  base::async::ManualClock clock;
  SemanticSnapshotRegistry registry{clock};
  Owner owner{"exec-1", std::nullopt};

  Admission read(std::string id, std::string window = "40:1", std::string content = "digest", std::uint32_t pid = 40,
                 bool allow_unchanged = false) {
    Admission a;
    a.snapshot_id = std::move(id);
    a.window.role = "Window";
    a.owner = owner;
    a.window_id = std::move(window);
    a.content_key = std::move(content);
    a.pid = pid;
    a.allow_unchanged = allow_unchanged;
    for (const char* e : {"e0", "e1"}) a.elements.push_back(ElementRecord{{}, a.snapshot_id + "-" + e, {0}, std::nullopt});
    return a;
  }
  std::string check(const std::string& id, const std::string& element = "") {
    auto r = registry.check_snapshot(id, element.empty() ? id + "-e0" : element, owner);
    return r ? "ok" : r.error();
  }
};

TEST_F(Registry, LivesNinetySecondsAfterAdmissionOrLastUse) {
  ASSERT_TRUE(registry.admit_snapshot(read("s1"), ReadPurpose::tree));
  clock.advance(60s);
  EXPECT_EQ(check("s1"), "ok");
  clock.advance(80s);  // 140 s after admission, 80 s after its use
  EXPECT_EQ(check("s1"), "ok");
  clock.advance(90s);
  EXPECT_EQ(check("s1"), "ok");  // exactly 90 s: live
  clock.advance(90s + 1ns);
  EXPECT_EQ(check("s1"), kExpired);
  EXPECT_EQ(check("never"), kReplaced);
}

TEST_F(Registry, OwnersAndElements) {
  ASSERT_TRUE(registry.admit_snapshot(read("s1"), ReadPurpose::tree));
  EXPECT_EQ(check("s1", "nope"), "element_id is not part of this semantic snapshot");
  for (const Owner& other : {Owner{"exec-2", std::nullopt}, Owner{"exec-1", "cli"}}) {
    EXPECT_EQ(registry.check_snapshot("s1", "s1-e0", other).error(), "semantic snapshot belongs to another execution");
  }
  auto target = registry.check_snapshot("s1", "s1-e1", owner);
  ASSERT_TRUE(target);
  EXPECT_EQ(target->window_id, "40:1");
  EXPECT_EQ(target->pid, 40u);
}

TEST_F(Registry, ReadsOfTheSameWindowReplaceOrRefreshByPurpose) {
  ASSERT_TRUE(registry.admit_snapshot(read("s1"), ReadPurpose::tree));
  ASSERT_TRUE(registry.admit_snapshot(read("s2", "40:1", "other"), ReadPurpose::tree));
  EXPECT_EQ(check("s1"), kReplaced);
  // Same content and count: the first id stays, with its element ids.
  auto same = registry.admit_snapshot(read("s3", "40:1", "other"), ReadPurpose::tree);
  ASSERT_TRUE(same && same->refreshed);
  EXPECT_EQ(same->refreshed->snapshot_id, "s2");
  EXPECT_EQ(same->refreshed->element_ids, (std::vector<std::string>{"s2-e0", "s2-e1"}));
  EXPECT_EQ(check("s2"), "ok");
  EXPECT_EQ(check("s3"), kReplaced);

  // An unchanged evidence read leaves the tree snapshot; lookups and trees never replace each other.
  ASSERT_TRUE(registry.admit_snapshot(read("ev", "40:1", "other"), ReadPurpose::evidence));
  EXPECT_EQ(check("s2"), "ok");
  ASSERT_TRUE(registry.admit_snapshot(read("lk", "40:1", "x"), ReadPurpose::lookup));
  ASSERT_TRUE(registry.admit_snapshot(read("t2", "40:1", "y"), ReadPurpose::tree));
  EXPECT_EQ(check("lk"), "ok");
  EXPECT_EQ(check("s2"), kReplaced);
  // An evidence read of a window whose process changed replaces the tree.
  ASSERT_TRUE(registry.admit_snapshot(read("ev2", "40:1", "z", 41), ReadPurpose::evidence));
  EXPECT_EQ(check("t2"), kReplaced);
}

TEST_F(Registry, UnchangedCountsAlternate) {
  std::vector<std::uint32_t> counts;
  ASSERT_FALSE(registry.admit_snapshot(read("a", "40:1", "d", 40, true), ReadPurpose::tree)->refreshed);
  for (const char* id : {"b", "c", "d", "e"}) {
    auto outcome = registry.admit_snapshot(read(id, "40:1", "d", 40, true), ReadPurpose::tree);
    counts.push_back(outcome->refreshed->unchanged_count);
  }
  EXPECT_EQ(counts, (std::vector<std::uint32_t>{1, 2, 1, 2}));

  counts.clear();
  ASSERT_TRUE(registry.admit_snapshot(read("f", "40:2", "d", 40, false), ReadPurpose::tree));
  for (const char* id : {"g", "h"}) {
    counts.push_back(registry.admit_snapshot(read(id, "40:2", "d", 40, true), ReadPurpose::tree)->refreshed->unchanged_count);
  }
  EXPECT_EQ(counts, (std::vector<std::uint32_t>{2, 1}));
}

TEST_F(Registry, SixteenAtMostAndEvictionReadsAsReplaced) {
  for (int i = 0; i < 17; ++i) ASSERT_TRUE(registry.admit_snapshot(read("s" + std::to_string(i), "40:" + std::to_string(i)), ReadPurpose::tree));
  EXPECT_EQ(registry.size(), 16u);
  EXPECT_EQ(check("s0"), kReplaced);
  EXPECT_EQ(check("s1"), "ok");

  // After 17 expiries the oldest expired id is forgotten.
  clock.advance(91s);
  for (int i = 0; i < 17; ++i) {
    ASSERT_TRUE(registry.admit_snapshot(read("x" + std::to_string(i), "41:" + std::to_string(i)), ReadPurpose::tree));
  }
  clock.advance(91s);
  registry.prune_expired();
  EXPECT_EQ(registry.size(), 0u);
  EXPECT_EQ(check("x0"), kReplaced);  // evicted, never expired
  EXPECT_EQ(check("x1"), kExpired);
  EXPECT_EQ(check("s1"), kReplaced);  // expired, but pushed out of the memory
}

}  // namespace registry_test
