#include "base/async/clock.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/system/system_error.hpp>

#include "base/async/test_loop.hpp"

namespace base::async {
namespace {

using namespace std::chrono_literals;
using boost::asio::awaitable;

awaitable<Clock::TimePoint> sleep_then_now(Clock& clock, Clock::Duration d) {
  co_await clock.sleep_for(d);
  co_return clock.now();
}

TEST(ManualClock, SleeperWakesExactlyAtItsDeadline) {
  TestLoop loop;
  auto start = loop.clock().now();
  auto task = loop.spawn(sleep_then_now(loop.clock(), 1800s));
  loop.advance(1800s - 1ns);
  EXPECT_FALSE(task.done());
  loop.advance(1ns);
  ASSERT_TRUE(task.done());
  EXPECT_EQ(task.get(), start + 1800s);

  auto ms = loop.spawn(sleep_then_now(loop.clock(), 600000ms));
  loop.advance(599999ms);
  EXPECT_FALSE(ms.done());
  loop.advance(1ms);
  EXPECT_TRUE(ms.done());
}

TEST(ManualClock, WakesInDeadlineOrderAtEachDeadlineWithinOneAdvance) {
  TestLoop loop;
  auto start = loop.clock().now();
  std::vector<std::pair<int, Clock::Duration>> woke;
  auto sleeper = [&](int id, Clock::Duration d) -> awaitable<void> {
    co_await loop.clock().sleep_for(d);
    woke.emplace_back(id, loop.clock().now() - start);
  };
  auto a = loop.spawn(sleeper(1, 30s));
  auto b = loop.spawn(sleeper(2, 10s));
  auto c = loop.spawn(sleeper(3, 20s));
  auto d = loop.spawn(sleeper(4, 10s));  // same deadline as 2: arrival order
  loop.advance(1h);
  using P = std::pair<int, Clock::Duration>;
  EXPECT_EQ(woke, (std::vector<P>{{2, 10s}, {4, 10s}, {3, 20s}, {1, 30s}}));
  EXPECT_EQ(loop.clock().now(), start + 1h);
}

TEST(ManualClock, PeriodicLoopRunsEveryTickInsideOneAdvance) {
  TestLoop loop;
  int ticks = 0;
  auto every_minute = [&]() -> awaitable<void> {
    for (;;) {
      co_await loop.clock().sleep_for(60s);
      ++ticks;
    }
  };
  auto task = loop.spawn(every_minute());
  loop.advance(600s);
  EXPECT_EQ(ticks, 10);
  loop.advance(59s);
  EXPECT_EQ(ticks, 10);
  loop.advance(1s);
  EXPECT_EQ(ticks, 11);
}

TEST(ManualClock, WallClockMovesWithAdvanceAndCanBeSet) {
  ManualClock clock;
  auto wall = clock.system_now();
  clock.advance(90s);
  EXPECT_EQ(clock.system_now(), wall + 90s);
  clock.set_system_now(wall - 1h);
  EXPECT_EQ(clock.system_now(), wall - 1h);
  auto mono = clock.now();
  clock.set(mono - 1s);  // never backwards
  EXPECT_EQ(clock.now(), mono);
  clock.set(mono + 5s);
  EXPECT_EQ(clock.now(), mono + 5s);
}

TEST(ManualClock, SleepInThePastCompletesAtOnce) {
  TestLoop loop;
  auto task = loop.spawn(loop.clock().sleep_until(loop.clock().now() - 1s));
  EXPECT_TRUE(task.done());
  auto zero = loop.spawn(loop.clock().sleep_for(0s));
  EXPECT_TRUE(zero.done());
}

TEST(ManualClock, LosingSleepIsWithdrawnFromTheClock) {
  using namespace boost::asio::experimental::awaitable_operators;
  TestLoop loop;
  auto race = loop.spawn(loop.clock().sleep_for(10s) || loop.clock().sleep_for(20s));
  EXPECT_EQ(loop.clock().sleepers(), 2u);
  EXPECT_EQ(loop.clock().next_deadline(), loop.clock().now() + 10s);
  loop.advance(10s);
  ASSERT_TRUE(race.done());
  EXPECT_EQ(race.get().index(), 0u);
  EXPECT_EQ(loop.clock().sleepers(), 0u);
}

TEST(ManualClock, SleepCancelledThroughItsCancellationSlot) {
  TestLoop loop;
  boost::asio::cancellation_signal signal;
  std::exception_ptr error;
  bool finished = false;
  boost::asio::co_spawn(loop.io(), loop.clock().sleep_for(1h),
                        boost::asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr e) {
                          error = e;
                          finished = true;
                        }));
  loop.drain();
  EXPECT_EQ(loop.clock().sleepers(), 1u);
  signal.emit(boost::asio::cancellation_type::terminal);
  loop.drain();
  ASSERT_TRUE(finished);
  ASSERT_TRUE(error);
  try {
    std::rethrow_exception(error);
  } catch (const boost::system::system_error& e) {
    EXPECT_EQ(e.code(), boost::asio::error::operation_aborted);
  }
  EXPECT_EQ(loop.clock().sleepers(), 0u);
  loop.advance(2h);  // nothing left to wake
}

TEST(ManualClock, DestroyingTheLoopWithPendingSleepersIsClean) {
  auto loop = std::make_unique<TestLoop>();
  auto task = loop->spawn(loop->clock().sleep_for(1h));
  EXPECT_EQ(loop->clock().sleepers(), 1u);
  loop.reset();  // ASan checks the coroutine frame is freed exactly once
}

awaitable<int> value_after(Clock& clock, Clock::Duration d, int v) {
  co_await clock.sleep_for(d);
  co_return v;
}

awaitable<int> fail_after(Clock& clock, Clock::Duration d) {
  co_await clock.sleep_for(d);
  throw std::runtime_error("boom");
}

TEST(Deadline, ValueWhenOperationFinishesFirstTimedOutOtherwise) {
  TestLoop loop;
  auto fast = loop.spawn(with_timeout(loop.clock(), 90s, value_after(loop.clock(), 89s, 7)));
  auto slow = loop.spawn(with_timeout(loop.clock(), 90s, value_after(loop.clock(), 91s, 8)));
  loop.advance(89s);
  ASSERT_TRUE(fast.done());
  EXPECT_EQ(fast.get(), 7);
  EXPECT_FALSE(slow.done());
  loop.advance(1s);
  ASSERT_TRUE(slow.done());
  EXPECT_FALSE(slow.get().has_value());
  EXPECT_EQ(loop.clock().sleepers(), 0u);  // the slow operation was cancelled
}

TEST(Deadline, ExceptionOfTheOperationPropagatesWithoutWaitingForTheDeadline) {
  TestLoop loop;
  auto task = loop.spawn(with_timeout(loop.clock(), 1h, fail_after(loop.clock(), 1s)));
  loop.advance(1s);
  ASSERT_TRUE(task.done());
  EXPECT_THROW(task.get(), std::runtime_error);
}

TEST(Deadline, VoidOperation) {
  TestLoop loop;
  auto task = loop.spawn(with_deadline(loop.clock(), loop.clock().now() + 5s, loop.clock().sleep_for(1s)));
  loop.advance(1s);
  ASSERT_TRUE(task.done());
  EXPECT_TRUE(task.get().has_value());
}

TEST(RealClock, SleepsOnARealTimer) {
  TestLoop loop;
  auto before = real_clock().now();
  loop.run(real_clock().sleep_for(1ms));
  EXPECT_GE(real_clock().now() - before, 1ms);
  auto timed = loop.run(with_timeout(real_clock(), 1ms, loop.clock().sleep_for(1h)));
  EXPECT_FALSE(timed.has_value());
}

}  // namespace
}  // namespace base::async
