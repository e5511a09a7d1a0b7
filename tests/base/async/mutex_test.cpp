#include "base/async/mutex.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <string>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "base/async/clock.hpp"
#include "base/async/runtime.hpp"
#include "base/async/test_loop.hpp"

namespace base::async {
namespace {

using namespace std::chrono_literals;
using boost::asio::awaitable;

awaitable<void> take_and_record(AsyncMutex& m, std::vector<std::string>& order, std::string name,
                                Clock& clock, Clock::Duration hold) {
  auto guard = co_await m.lock();
  order.push_back(name + "+");
  co_await clock.sleep_for(hold);
  order.push_back(name + "-");
}

TEST(AsyncMutex, WaitersAreServedInArrivalOrderOneAtATime) {
  TestLoop loop;
  AsyncMutex m;
  std::vector<std::string> order;
  std::vector<TestTask<void>> tasks;
  for (std::string name : {"a", "b", "c", "d"})
    tasks.push_back(loop.spawn(take_and_record(m, order, name, loop.clock(), 10s)));
  EXPECT_EQ(m.waiting(), 3u);
  loop.advance(40s);
  EXPECT_EQ(order, (std::vector<std::string>{"a+", "a-", "b+", "b-", "c+", "c-", "d+", "d-"}));
  for (auto& t : tasks) EXPECT_TRUE(t.done() && !t.failed());
  EXPECT_FALSE(m.is_locked());
}

TEST(AsyncMutex, TryLockRespectsHolderAndQueue) {
  TestLoop loop;
  AsyncMutex m;
  auto g = m.try_lock();
  ASSERT_TRUE(g);
  EXPECT_FALSE(m.try_lock());
  auto waiter = loop.spawn(m.lock());
  EXPECT_FALSE(waiter.done());
  g->unlock();
  // The lock went to the queued waiter, not to whoever asks next.
  EXPECT_FALSE(m.try_lock());
  loop.drain();
  ASSERT_TRUE(waiter.done());
  auto held = waiter.get();
  EXPECT_TRUE(held.owns_lock());
  held.unlock();
  EXPECT_FALSE(m.is_locked());
}

TEST(AsyncMutex, CancelledWaiterLeavesQueueAndLaterWaiterStillGetsTheLock) {
  TestLoop loop;
  AsyncMutex m;
  auto holder = m.try_lock();
  auto timed = loop.spawn(with_timeout(loop.clock(), 5s, m.lock()));
  auto later = loop.spawn(m.lock());
  EXPECT_EQ(m.waiting(), 2u);
  loop.advance(5s);
  ASSERT_TRUE(timed.done());
  EXPECT_FALSE(timed.get().has_value());  // timed out
  EXPECT_EQ(m.waiting(), 1u);
  holder->unlock();
  loop.drain();
  ASSERT_TRUE(later.done());
  auto g = later.get();
  EXPECT_TRUE(g.owns_lock());
  EXPECT_TRUE(m.is_locked());
}

// The timeout fires while the lock is already on its way to the waiter: the hand-over must be
// released to the next waiter, neither kept nor lost.
TEST(AsyncMutex, CancellationAfterHandOverPassesTheLockOn) {
  boost::asio::io_context io;
  ManualClock clock;
  AsyncMutex m;
  auto holder = m.try_lock();
  bool timed_out = false;
  boost::asio::co_spawn(io, with_timeout(clock, 5s, m.lock()),
                        [&](std::exception_ptr e, Timed<AsyncMutex::Guard> r) {
                          ASSERT_FALSE(e);
                          timed_out = !r.has_value();
                        });
  bool next_got_it = false;
  boost::asio::co_spawn(io, m.lock(), [&](std::exception_ptr e, AsyncMutex::Guard g) {
    next_got_it = !e && g.owns_lock();
    g.unlock();
  });
  io.poll();
  clock.advance(5s);  // the timer's completion is queued first ...
  holder->unlock();   // ... then the hand-over to the timed waiter
  io.restart();
  io.run();
  EXPECT_TRUE(timed_out);
  EXPECT_TRUE(next_got_it);
  EXPECT_FALSE(m.is_locked());
}

TEST(AsyncMutex, RaceLostThroughOrOperatorReleasesNothingItDidNotHold) {
  using namespace boost::asio::experimental::awaitable_operators;
  TestLoop loop;
  AsyncMutex m;
  auto holder = m.try_lock();
  auto race = loop.spawn(m.lock() || loop.clock().sleep_for(1s));
  loop.advance(1s);
  ASSERT_TRUE(race.done());
  EXPECT_EQ(race.get().index(), 1u);
  EXPECT_EQ(m.waiting(), 0u);
  EXPECT_TRUE(m.is_locked());  // still the holder's
  holder->unlock();
  EXPECT_FALSE(m.is_locked());
}

// Many tasks on several worker threads: never two holders, no increment lost.
TEST(AsyncMutex, ExcludesAcrossWorkerThreads) {
  Runtime rt({.workers = 4, .blocking = 1});
  AsyncMutex m;
  int counter = 0;
  std::atomic<int> holders = 0;
  std::atomic<bool> overlap = false;
  constexpr int kTasks = 8, kRounds = 200;
  std::latch finished(kTasks);
  auto task = [&]() -> awaitable<void> {
    for (int i = 0; i < kRounds; ++i) {
      auto guard = co_await m.lock();
      if (holders.fetch_add(1) != 0) overlap = true;
      int seen = counter;
      auto ex = co_await boost::asio::this_coro::executor;
      co_await boost::asio::post(ex, boost::asio::use_awaitable);  // hand the thread over
      counter = seen + 1;
      holders.fetch_sub(1);
    }
    finished.count_down();
  };
  for (int t = 0; t < kTasks; ++t) spawn(rt.executor(), task(), "base::async::test");
  finished.wait();
  EXPECT_FALSE(overlap);
  EXPECT_EQ(counter, kTasks * kRounds);
}

TEST(AsyncMutex, GuardOutlivingTheMutexIsSafe) {
  std::optional<AsyncMutex::Guard> g;
  {
    AsyncMutex m;
    g = m.try_lock();
  }
  g->unlock();
  EXPECT_FALSE(g->owns_lock());
}

}  // namespace
}  // namespace base::async
