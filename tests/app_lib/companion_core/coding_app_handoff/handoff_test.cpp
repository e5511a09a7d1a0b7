#include <gtest/gtest.h>

#include "app_lib/companion_core/coding_app_handoff.hpp"
#include <set>
#include <thread>

#include "base/async/runtime.hpp"
#include "base/async/test_loop.hpp"
#include "fake_platform.hpp"
#include "peers/log_capture.hpp"
#include "peers/temp_dir.hpp"

namespace h = app_lib::companion_core::coding_app_handoff;
namespace p = app_lib::companion_core::coding_app_handoff_processor;
using namespace std::chrono_literals;

namespace {

TEST(CodingAppHandoff, LinksAndQueueFileName) {
  EXPECT_EQ(h::percent_encode("C:\\My Work"), "C%3A%5CMy%20Work");
  EXPECT_EQ(h::percent_encode("a-b.c_d~e/é"), "a-b.c_d~e%2F%C3%A9");
  EXPECT_EQ(h::link_for(h::CodingApp::Claude, "0b6f"), "claude://resume?session=0b6f");
  EXPECT_EQ(h::link_for(h::CodingApp::OpenCode, "/home/u/my repo"),
            "opencode://open-project?directory=%2Fhome%2Fu%2Fmy%20repo");
  EXPECT_EQ(h::link_for(h::CodingApp::Codex, "t-1"), "codex://threads/t-1");
  EXPECT_EQ(h::queue_path("/state", "a1:b2"), std::filesystem::path("/state/coding-app-handoff.a1b2.json"));
  EXPECT_EQ(h::queue_path("/state", "../x/y"), std::filesystem::path("/state/coding-app-handoff.xy.json"));
}

class HandoffSetupTest : public ::testing::Test {
 protected:
  peers::TempDir dir;
  base::async::TestLoop loop;
  std::shared_ptr<handoff_fakes::FakePlatform> platform = std::make_shared<handoff_fakes::FakePlatform>(loop.clock());
  h::Handoff handoff;
  std::optional<std::filesystem::path> state_dir = dir.path();
  std::expected<std::string, std::string> install_id = std::string("a1:b2");

  ~HandoffSetupTest() override {
    if (auto state = handoff.state()) state->stop.request_stop();
    loop.drain();
  }

  h::HandoffSetup setup() {
    h::HandoffSetup s;
    s.make_platform = [this] { return platform; };
    s.install_id = [this] { return install_id; };
    s.runtime_state_dir = [this] { return state_dir; };
    s.executor = loop.executor();
    s.blocking = handoff_fakes::inline_runner();
    s.clock = &loop.clock();
    return s;
  }
};

TEST_F(HandoffSetupTest, StaysOffWithoutInstallIdOrStateFolder) {
  peers::LogCapture logs;
  handoff.enqueue(h::CodingApp::Codex, "codex:t", "t", h::HandoffReady::after(0));
  install_id = std::unexpected(std::string("disk full"));
  handoff.start(setup());
  install_id = std::string("a1:b2");
  state_dir.reset();
  handoff.start(setup());
  EXPECT_EQ(handoff.platform(), nullptr);
  EXPECT_TRUE(logs.has(base::log::Level::Warn, h::kTarget, "[handoff] not started; codex:t not queued"));
  EXPECT_TRUE(logs.has(base::log::Level::Warn, h::kTarget, "[handoff] no install id, app handoff off: disk full"));
  EXPECT_TRUE(logs.has(base::log::Level::Warn, h::kTarget, "[handoff] no runtime storage root, app handoff off"));
}

TEST_F(HandoffSetupTest, QueuedLinkIsSavedAndDeliveredToTheRunningApp) {
  handoff.start(setup());
  handoff.start(setup());  // a later start only wakes the one processor
  ASSERT_EQ(handoff.platform(), platform);
  handoff.enqueue(h::CodingApp::Codex, "codex:t 1", "t 1", h::HandoffReady::after(0));
  loop.drain();
  auto saved = p::load_queue(dir / "coding-app-handoff.a1b2.json");
  ASSERT_EQ(saved.pending.size(), 1u);
  EXPECT_EQ(saved.pending[0].link, "codex://threads/t%201");

  // The processor has seen the app not running: its start counts as the user's, and the
  // entry queued before it waits 3 s for the app to come up.
  platform->running = {h::CodingApp::Codex};
  platform->front = {h::CodingApp::Codex};
  loop.advance(1s);
  EXPECT_TRUE(platform->links().empty());
  loop.advance(3s);
  EXPECT_EQ(platform->links(), std::vector<std::string>{"codex://threads/t%201"});
  EXPECT_EQ(loop.clock().sleepers(), 1u);  // one processor
}

// Many threads queue at once while the processor delivers on the multi-threaded runtime: every
// key is opened exactly once and the saved queue ends empty.
TEST(HandoffConcurrency, EveryKeyQueuedFromManyThreadsOpensOnce) {
  peers::TempDir dir;
  base::async::Runtime runtime(base::async::Runtime::Options{.workers = 3, .blocking = 2, .lanes = 0});
  auto platform = std::make_shared<handoff_fakes::FakePlatform>(base::async::real_clock());
  platform->running = {h::CodingApp::Codex};
  platform->front = {h::CodingApp::Codex};
  h::Handoff handoff;
  h::HandoffSetup setup;
  setup.make_platform = [&] { return platform; };
  setup.install_id = [] { return std::expected<std::string, std::string>("id"); };
  setup.runtime_state_dir = [&] { return std::optional<std::filesystem::path>(dir.path()); };
  setup.executor = runtime.executor();
  setup.blocking = [&runtime](std::function<void()> job) -> boost::asio::awaitable<void> {
    auto run = runtime.run_blocking(std::move(job));
    co_await std::move(run);
  };
  setup.open_spacing = std::chrono::nanoseconds(0);
  handoff.start(setup);

  constexpr int kThreads = 4;
  constexpr int kEach = 10;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        const std::string key = "codex:" + std::to_string(t) + "-" + std::to_string(i);
        handoff.enqueue(h::CodingApp::Codex, key, key, h::HandoffReady::after(0));
        handoff.enqueue(h::CodingApp::Codex, key, key, h::HandoffReady::after(0));
      }
      handoff.start(setup);
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_TRUE(platform->wait_for_opened(kThreads * kEach, std::chrono::seconds(60)));
  // The delivery marks its entries done after its last link.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (bool empty = false; !empty && std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::yield();
    std::lock_guard lock(handoff.state()->queue_mutex);
    empty = handoff.state()->queue.pending.empty();
  }
  handoff.state()->stop.request_stop();
  runtime.block_on(handoff.state()->ended.wait());
  runtime.shutdown();

  auto links = platform->links();
  EXPECT_EQ(links.size(), static_cast<std::size_t>(kThreads * kEach));
  EXPECT_EQ(std::set<std::string>(links.begin(), links.end()).size(), links.size());
  auto saved = p::load_queue(dir / "coding-app-handoff.id.json");
  EXPECT_TRUE(saved.pending.empty());
  EXPECT_EQ(saved.done.size(), static_cast<std::size_t>(kThreads * kEach));
}

}  // namespace
