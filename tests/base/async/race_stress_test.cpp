// The racing helpers on the runtime the program really uses: four workers running one
// unstranded io_context. Each test repeats a race whose losing side is cancelled while other
// threads complete, close or drop what it waits on; a fault shows as a sanitizer report, a hang
// (the test binary's time limit) or a wrong count. Every loop is bounded by a count and a short
// wall-clock budget, so a slow sanitizer build does fewer rounds rather than taking longer.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/async/channel.hpp"
#include "base/async/clock.hpp"
#include "base/async/event.hpp"
#include "base/async/mutex.hpp"
#include "base/async/runtime.hpp"
#include "base/async/stop.hpp"

namespace base::async {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using namespace std::chrono_literals;

constexpr int kTasks = 16;
constexpr int kRoundsPerTask = 400;
constexpr auto kBudget = 1500ms;

// Runs `round(i)` kRoundsPerTask times in each of kTasks concurrent tasks on a 4-worker runtime;
// answers the number of rounds run.
template <class Round>
int hammer(Round round) {
  Runtime rt({.workers = 4, .blocking = 1});
  const auto stop_at = std::chrono::steady_clock::now() + kBudget;
  std::atomic<int> rounds = 0;
  auto task = [&](int t) -> awaitable<void> {
    for (int i = 0; i < kRoundsPerTask && std::chrono::steady_clock::now() < stop_at; ++i) {
      auto one = round(t * kRoundsPerTask + i);
      co_await std::move(one);
      rounds.fetch_add(1);
    }
  };
  auto all = [&]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto done = std::make_shared<std::atomic<int>>(0);
    auto finished = std::make_shared<Event>();
    for (int t = 0; t < kTasks; ++t) {
      spawn(ex, [](awaitable<void> body, std::shared_ptr<std::atomic<int>> done,
                   std::shared_ptr<Event> finished) -> awaitable<void> {
        co_await std::move(body);
        if (done->fetch_add(1) + 1 == kTasks) finished->set();
      }(task(t), done, finished), "stress");
    }
    co_await finished->wait();
  };
  rt.block_on(all());
  return rounds.load();
}

// The shape of the frame loop's teardown: wait on a queue until stopped, then close and drop the
// queue at once, while other workers send, stop or close concurrently.
TEST(RaceStress, UntilStoppedThenCloseAndDropTheQueue) {
  std::atomic<int> stopped = 0, received = 0, closed = 0;
  int rounds = hammer([&](int i) -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto queue = make_unbounded_channel<int>(ex);
    auto stop = std::make_shared<StopSource>();
    switch (i % 3) {
      case 0: asio::post(ex, [stop] { stop->request_stop(); }); break;
      case 1: asio::post(ex, [queue] { try_send(*queue, 7); }); break;
      default: asio::post(ex, [queue] { queue->close(); }); break;
    }
    auto wait = until_stopped(stop->get_token(), receive(*queue));
    auto got = co_await std::move(wait);
    if (!got) stopped.fetch_add(1);
    else if (*got) received.fetch_add(1);
    else closed.fetch_add(1);
    queue->close();
    queue.reset();
  });
  EXPECT_GT(rounds, 0);
  EXPECT_EQ(stopped + received + closed, rounds);
  EXPECT_GT(stopped.load(), 0);
  EXPECT_GT(received.load(), 0);
}

// Deadlines on the real clock racing an event set from another worker; the event's own object
// is dropped as soon as the race ends. A timed-out wait must never have seen the event, and a
// completed one must have.
TEST(RaceStress, TimeoutsAgainstEventsSetElsewhere) {
  std::atomic<int> wrong = 0;
  int rounds = hammer([&](int i) -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto event = std::make_shared<Event>();
    auto set = std::make_shared<std::atomic<bool>>(false);
    asio::post(ex, [event, set] {
      set->store(true);
      event->set();
    });
    auto wait = with_timeout(real_clock(), std::chrono::microseconds(i % 40), event->wait());
    auto got = co_await std::move(wait);
    if (got && !set->load()) wrong.fetch_add(1);
  });
  EXPECT_GT(rounds, 0);
  EXPECT_EQ(wrong.load(), 0);
}

// Lock waits that time out or are stopped while the lock is handed over on other workers: the
// lock is never held twice at once and is free at the end.
TEST(RaceStress, LockWaitsCancelledDuringHandOver) {
  AsyncMutex mutex;
  std::atomic<int> inside = 0, overlaps = 0, acquired = 0;
  StopSource never;
  int rounds = hammer([&](int i) -> awaitable<void> {
    auto lock = with_timeout(real_clock(), std::chrono::microseconds(i % 25), mutex.lock());
    auto stoppable = until_stopped(never.get_token(), std::move(lock));
    auto got = co_await std::move(stoppable);
    if (!got || !*got) co_return;
    AsyncMutex::Guard guard = std::move(**got);
    acquired.fetch_add(1);
    if (inside.fetch_add(1) != 0) overlaps.fetch_add(1);
    auto ex = co_await asio::this_coro::executor;
    co_await asio::post(ex, asio::use_awaitable);  // hold it across a suspension
    inside.fetch_sub(1);
  });
  EXPECT_GT(rounds, 0);
  EXPECT_GT(acquired.load(), 0);
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_FALSE(mutex.is_locked());
  EXPECT_EQ(mutex.waiting(), 0u);
}

// Races nested in races (a stop around a deadline around a sleep), the stop requested from
// another worker: the outer cancellation reaches the inner branches on their own strand.
TEST(RaceStress, NestedRacesCancelledFromOutside) {
  std::atomic<int> stopped = 0;
  int rounds = hammer([&](int i) -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto stop = std::make_shared<StopSource>();
    asio::post(ex, [stop] { stop->request_stop(); });
    auto sleep = real_clock().sleep_for(std::chrono::microseconds(i % 30));
    auto timed = with_timeout(real_clock(), 10s, std::move(sleep));
    auto outer = until_stopped(stop->get_token(), std::move(timed));
    auto got = co_await std::move(outer);
    if (!got) stopped.fetch_add(1);
  });
  EXPECT_GT(rounds, 0);
  EXPECT_GT(stopped.load(), 0);
}

}  // namespace
}  // namespace base::async
