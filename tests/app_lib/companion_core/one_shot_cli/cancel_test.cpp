#include "app_lib/companion_core/one_shot_cli/cancel.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "base/async/clock.hpp"
#include "base/async/runtime.hpp"
#include "base/async/test_loop.hpp"

namespace app_lib::companion_core::one_shot_cli::process {
namespace {

using namespace std::chrono_literals;

boost::asio::awaitable<void> wait_on(CancelSignal signal) { co_await cancelled(signal); }

TEST(CancelSignal, FireBeforeOrAfterWaitingWakesEveryCopy) {
  base::async::TestLoop loop;
  CancelSignal early;
  early.signal_cancel();
  EXPECT_TRUE(early.is_cancelled());
  EXPECT_TRUE(loop.spawn(wait_on(early)).done());  // completes at once

  CancelSignal shared;
  std::vector<base::async::TestTask<void>> waiters;
  for (int i = 0; i < 3; ++i) waiters.push_back(loop.spawn(wait_on(CancelSignal(shared))));
  for (auto& w : waiters) EXPECT_FALSE(w.done());
  CancelSignal fourth = shared;
  fourth.signal_cancel();
  fourth.signal_cancel();  // a second fire changes nothing
  loop.drain();
  for (auto& w : waiters) EXPECT_TRUE(w.done());
  EXPECT_TRUE(shared.is_cancelled());
}

TEST(CancelSignal, AWaitThatLosesARaceLeavesTheSignalUsable) {
  base::async::TestLoop loop;
  CancelSignal signal;
  auto lost = loop.spawn(base::async::with_timeout(loop.clock(), 1s, wait_on(signal)));
  loop.advance(1s);
  ASSERT_TRUE(lost.done());
  EXPECT_FALSE(lost.get());  // timed out; the wait was dropped unfinished
  EXPECT_FALSE(signal.is_cancelled());
  auto later = loop.spawn(wait_on(signal));
  signal.signal_cancel();
  loop.drain();
  EXPECT_TRUE(later.done());
}

// Fired from another thread while waits start and end on the runtime's workers.
TEST(CancelSignal, FiringFromAnotherThreadReachesEveryWaiter) {
  base::async::Runtime runtime({.workers = 4, .blocking = 1});
  for (int round = 0; round < 50; ++round) {
    CancelSignal signal;
    std::thread fire([signal] { signal.signal_cancel(); });
    std::vector<std::thread> waiters;
    for (int i = 0; i < 4; ++i) waiters.emplace_back([&] { runtime.block_on(wait_on(signal)); });
    for (auto& t : waiters) t.join();
    fire.join();
  }
}

}  // namespace
}  // namespace app_lib::companion_core::one_shot_cli::process
