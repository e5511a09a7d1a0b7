#include <fstream>

#include <gtest/gtest.h>

#include "app_lib/companion_core/coding_app_handoff_processor.hpp"
#include "base/async/test_loop.hpp"
#include "base/fs/file.hpp"
#include "fake_platform.hpp"
#include "peers/log_capture.hpp"
#include "peers/temp_dir.hpp"

namespace p = app_lib::companion_core::coding_app_handoff_processor;
namespace q = app_lib::companion_core::coding_app_handoff_queue;
using namespace std::chrono_literals;
using handoff_fakes::FakePlatform;
using q::CodingApp;
using q::HandoffReady;
using Kind = p::HandoffDecision::Kind;

namespace {

std::string handoff_file_text(const std::filesystem::path& path) {
  auto text = base::fs::read_file(path, 1 << 20);
  return text ? *text : std::string("<unreadable>");
}

void put_handoff_file(const std::filesystem::path& path, std::string_view text) {
  std::ofstream(path, std::ios::binary) << text;
}

class HandoffStoreTest : public ::testing::Test {
 protected:
  peers::TempDir dir;
  base::async::TestLoop loop;
  std::shared_ptr<FakePlatform> platform = std::make_shared<FakePlatform>(loop.clock());
  std::filesystem::path path = dir / "state" / "coding-app-handoff.x.json";
  std::shared_ptr<p::HandoffState> state = std::make_shared<p::HandoffState>(
      path, platform, loop.clock(), loop.executor(), handoff_fakes::inline_runner());

  std::uint64_t now() { return p::now_ms(loop.clock()); }
  void add(CodingApp app, const std::string& key, HandoffReady ready = HandoffReady::after(0)) {
    p::add_entry(*state, app, key, "link:" + key, std::move(ready), now());
  }
  std::vector<std::string> keys() {
    std::lock_guard lock(state->queue_mutex);
    std::vector<std::string> out;
    for (auto& e : state->queue.pending) out.push_back(e.key);
    return out;
  }
};

TEST_F(HandoffStoreTest, SavesAtomicallyAndLoadsEveryEntryAsPending) {
  add(CodingApp::Codex, "codex:t1");
  add(CodingApp::Claude, "claude:s1", HandoffReady::on_file(dir / "t.jsonl"));
  ASSERT_EQ(p::take_entries(*state, {"codex:t1"}).size(), 1u);
  EXPECT_FALSE(std::filesystem::exists(path.string() + ".tmp"));
  EXPECT_EQ(peers::mode_of(path) & 0777, 0600u);

  // A crash during the delivery: the entry is offered again after a restart.
  q::HandoffQueue loaded = p::load_queue(path);
  ASSERT_EQ(loaded.pending.size(), 2u);
  EXPECT_EQ(loaded.pending[0].key, "codex:t1");
  EXPECT_EQ(loaded.pending[0].state, q::HandoffEntryState::Pending);
  EXPECT_EQ(loaded.pending[1].ready, HandoffReady::on_file(dir / "t.jsonl"));
}

TEST_F(HandoffStoreTest, DamagedFileIsMovedAsideNotEmptied) {
  peers::LogCapture logs;
  std::filesystem::create_directories(path.parent_path());
  const std::string damaged = R"({"pending":[{"target":"codex","key":"k","link":"l","enqueued_at":1,"ready":{"after_ms":0}}],"done":["old"]})";
  put_handoff_file(path, damaged);
  EXPECT_TRUE(p::load_queue(path).pending.empty());
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_EQ(handoff_file_text(path.string() + ".corrupt"), damaged);
  ASSERT_EQ(logs.records().size(), 1u);
  EXPECT_NE(logs.records()[0].message.find("moved it to"), std::string::npos);

  // The next save writes a fresh file and leaves the damaged copy alone.
  add(CodingApp::Codex, "codex:new");
  EXPECT_EQ(handoff_file_text(path.string() + ".corrupt"), damaged);
  EXPECT_EQ(p::load_queue(path).pending.size(), 1u);

  EXPECT_TRUE(p::load_queue(dir / "missing.json").pending.empty());
  EXPECT_FALSE(std::filesystem::exists(dir / "missing.json.corrupt"));
}

TEST_F(HandoffStoreTest, KeysAreQueuedOnceAndNotAgainAfterDelivery) {
  add(CodingApp::Codex, "k");
  add(CodingApp::Codex, "k");
  EXPECT_EQ(keys(), std::vector<std::string>{"k"});
  p::mark_done(*state, {"k"});
  add(CodingApp::Codex, "k");
  EXPECT_TRUE(keys().empty());
  // 500 newer delivered keys push it out of `done`.
  std::vector<std::string> newer;
  for (int i = 0; i < 500; ++i) newer.push_back("n" + std::to_string(i));
  p::mark_done(*state, newer);
  {
    std::lock_guard lock(state->queue_mutex);
    EXPECT_EQ(state->queue.done.size(), 500u);
    EXPECT_EQ(state->queue.done.front(), "n0");
  }
  add(CodingApp::Codex, "k");
  EXPECT_EQ(keys(), std::vector<std::string>{"k"});
}

TEST_F(HandoffStoreTest, FullQueueDropsItsOldestWaitingEntry) {
  for (int i = 0; i < 200; ++i) add(CodingApp::Codex, "k" + std::to_string(i));
  ASSERT_EQ(p::take_entries(*state, {"k0"}).size(), 1u);
  add(CodingApp::Codex, "new");
  auto now_keys = keys();
  ASSERT_EQ(now_keys.size(), 200u);
  EXPECT_EQ(now_keys[0], "k0");  // in flight: kept
  EXPECT_EQ(now_keys[1], "k2");
  EXPECT_EQ(now_keys.back(), "new");

  std::vector<std::string> all = keys();
  p::take_entries(*state, all);
  add(CodingApp::Codex, "dropped");
  EXPECT_EQ(keys().size(), 200u);
  EXPECT_EQ(keys().back(), "new");
}

TEST_F(HandoffStoreTest, PruneDropsStaleFileEntriesAndOldEntries) {
  put_handoff_file(dir / "full.jsonl", "x");
  put_handoff_file(dir / "empty.jsonl", "");
  add(CodingApp::Claude, "full", HandoffReady::on_file(dir / "full.jsonl"));
  add(CodingApp::Claude, "empty", HandoffReady::on_file(dir / "empty.jsonl"));
  add(CodingApp::Claude, "missing", HandoffReady::on_file(dir / "missing.jsonl"));
  add(CodingApp::Codex, "later", HandoffReady::after(0));
  const std::uint64_t start = now();
  p::prune_and_save(*state, start + 119'999);
  EXPECT_EQ(keys().size(), 4u);
  p::prune_and_save(*state, start + 120'000);
  EXPECT_EQ(keys(), (std::vector<std::string>{"full", "later"}));
  p::prune_and_save(*state, start + 1'209'599'999);
  EXPECT_EQ(keys().size(), 2u);
  p::prune_and_save(*state, start + 1'209'600'000);
  EXPECT_TRUE(keys().empty());
  EXPECT_TRUE(p::load_queue(path).pending.empty());
}

TEST(HandoffDecide, FollowsTheAppAndTheUser) {
  const std::uint64_t t = 1'000'000;
  auto rec = [](std::string key, std::uint64_t at, bool ready) { return p::HandoffRecord{key, at, ready}; };
  struct Case {
    const char* name;
    std::optional<std::uint64_t> started_at;
    p::AppProbe probe;
    std::vector<p::HandoffRecord> records;
    p::HandoffDecision expected;
  };
  const Case cases[] = {
      {"not running", {}, {false, true, 9000}, {rec("a", t, true)}, {}},
      {"nothing ready", {}, {true, true, 9000}, {rec("a", t, false)}, {}},
      {"in front", {}, {true, true, 0}, {rec("a", t - 60'000, true), rec("b", t, false)}, {Kind::Open, {"a"}}},
      {"fresh, user typing", {}, {true, false, 1499}, {rec("a", t - 15'000, true)}, {}},
      {"fresh, user idle", {}, {true, false, 1500}, {rec("a", t - 15'000, true)}, {Kind::Flash, {"a"}}},
      {"old, background", {}, {true, false, 60'000}, {rec("a", t - 15'001, true)}, {}},
      {"started, warming up", t - 2999, {true, true, 9000}, {rec("a", t - 10'000, true)}, {}},
      {"started, idle", t - 3000, {true, false, 1500}, {rec("a", t - 10'000, true)}, {Kind::Open, {"a"}}},
      {"started, busy", t - 3000, {true, false, 1499}, {rec("a", t - 10'000, true)}, {}},
      {"started, early not ready, fresh ready", t - 3000, {true, false, 1500},
       {rec("a", t - 10'000, false), rec("b", t - 1000, true)}, {Kind::Flash, {"b"}}},
      {"started after the entries only", t - 100, {true, false, 1500}, {rec("b", t - 50, true)}, {Kind::Flash, {"b"}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(p::decide(c.started_at, c.probe, t, c.records), c.expected) << c.name;
  }
}

// Passes of the processor against the fake platform, on the manual clock.
class HandoffPassTest : public HandoffStoreTest {
 protected:
  std::chrono::nanoseconds pass() {
    auto task = loop.spawn(p::run_pass(state));
    for (int i = 0; i < 20 && !task.done(); ++i) loop.advance(100ms);
    EXPECT_TRUE(task.done());
    return task.get();
  }
};

TEST_F(HandoffPassTest, NothingOpensWhileTheAppIsNotRunning) {
  add(CodingApp::Codex, "codex:t");
  EXPECT_EQ(pass(), 1s);
  EXPECT_TRUE(platform->opened().empty());
  loop.advance(20s);
  EXPECT_EQ(pass(), 5s);
  EXPECT_EQ(keys().size(), 1u);
  p::mark_done(*state, {"codex:t"});
  EXPECT_EQ(pass(), 10s);
}

TEST_F(HandoffPassTest, AppInFrontOpensAtOnceAndEntryIsDone) {
  add(CodingApp::Codex, "codex:t", HandoffReady::after(2000));
  platform->running = {CodingApp::Codex};
  platform->front = {CodingApp::Codex};
  pass();
  EXPECT_TRUE(platform->opened().empty());  // not ready yet
  loop.advance(2s);
  pass();
  EXPECT_EQ(platform->links(), std::vector<std::string>{"link:codex:t"});
  EXPECT_TRUE(platform->restored.empty());
  EXPECT_TRUE(keys().empty());
  std::lock_guard lock(state->queue_mutex);
  EXPECT_EQ(state->queue.done, std::vector<std::string>{"codex:t"});
}

TEST_F(HandoffPassTest, LinksOfOneDeliveryOpen300msApartAndAFailureDoesNotStopTheNext) {
  peers::LogCapture logs;
  add(CodingApp::Codex, "a");
  add(CodingApp::Codex, "b");
  platform->failing_links = {"link:a"};
  platform->running = {CodingApp::Codex};
  platform->front = {CodingApp::Codex};
  pass();
  auto opened = platform->opened();
  ASSERT_EQ(opened.size(), 2u);
  EXPECT_EQ(opened[1].at - opened[0].at, 300ms);
  EXPECT_TRUE(keys().empty());
  EXPECT_TRUE(logs.has(base::log::Level::Warn, p::kTarget, "[handoff] could not open a: no handler"));
  EXPECT_TRUE(logs.has(base::log::Level::Info, p::kTarget, "[handoff] added b"));
}

TEST_F(HandoffPassTest, FreshEntryFlashesWhileTheUserIsIdleAndFocusGoesBack) {
  peers::LogCapture logs;
  platform->running = {CodingApp::Claude};
  platform->snapshot = {handoff_fakes::ForegroundSnapshot::Kind::App, std::nullopt, 77};
  platform->opens_into = CodingApp::Claude;
  add(CodingApp::Claude, "a");
  // Ready only after the pass: joins during the flash pause.
  add(CodingApp::Claude, "b", HandoffReady::after(500));
  pass();
  EXPECT_EQ(platform->links(), (std::vector<std::string>{"link:a", "link:b"}));
  ASSERT_EQ(platform->restored.size(), 1u);
  EXPECT_TRUE(logs.has(base::log::Level::Info, p::kTarget, "[handoff] Claude flash: refocused App(77)"));
}

TEST_F(HandoffPassTest, FlashIsHeldWhenTheUserBecomesBusyAndSkipsRefocusOfItsOwnWindow) {
  peers::LogCapture logs;
  platform->running = {CodingApp::OpenCode};
  add(CodingApp::OpenCode, "a");
  platform->idle = 1400;
  pass();
  EXPECT_TRUE(platform->opened().empty());

  platform->idle = 1600;
  platform->snapshot = {handoff_fakes::ForegroundSnapshot::Kind::Korvel, std::nullopt, 0};
  platform->waited = false;
  pass();
  EXPECT_EQ(platform->links(), std::vector<std::string>{"link:a"});
  EXPECT_TRUE(platform->restored.empty());
  EXPECT_TRUE(logs.has(base::log::Level::Info, p::kTarget,
                       "[handoff] OpenCode flash: refocus skipped (Korvel(None), front=false/false)"));
}

TEST_F(HandoffPassTest, AppStartedByTheUserGetsItsOlderEntriesAfterThreeSeconds) {
  add(CodingApp::Codex, "a");
  loop.advance(60s);
  pass();  // not running: the watch learns that
  platform->running = {CodingApp::Codex};
  platform->idle = 2000;
  EXPECT_EQ(pass(), 1s);  // the start is recent
  EXPECT_TRUE(platform->opened().empty());
  loop.advance(2900ms);
  pass();
  EXPECT_TRUE(platform->opened().empty());
  loop.advance(100ms);
  pass();
  EXPECT_EQ(platform->links(), std::vector<std::string>{"link:a"});
}

TEST_F(HandoffPassTest, FailedProbeSkipsTheApp) {
  add(CodingApp::Codex, "a");
  platform->throw_on_probe = true;
  pass();
  EXPECT_EQ(keys().size(), 1u);
}

TEST_F(HandoffPassTest, WakeUpEndsTheWaitAndIsStoredWhenNobodyWaits) {
  platform->running = {CodingApp::Codex};
  platform->front = {CodingApp::Codex};
  state->wake_up.signal();
  state->wake_up.signal();  // kept once
  auto task = loop.spawn(p::run(state));
  // The stored wake-up ended the first 10 s wait at once; the second pass waits again.
  EXPECT_EQ(loop.clock().sleepers(), 1u);
  add(CodingApp::Codex, "a");
  state->wake_up.signal();
  loop.drain();
  EXPECT_EQ(platform->links(), std::vector<std::string>{"link:a"});
  EXPECT_FALSE(task.done());
  state->stop.request_stop();
  loop.drain();
  EXPECT_TRUE(task.done());
}

}  // namespace
