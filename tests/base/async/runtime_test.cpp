#include "base/async/runtime.hpp"

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <stdexcept>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/log.hpp"

namespace base::async {
namespace {

using boost::asio::awaitable;

TEST(Runtime, RunBlockingRunsOnThePoolAndReturnsTheResult) {
  Runtime rt({.workers = 2, .blocking = 2});
  auto caller = std::this_thread::get_id();
  auto [value, pool_thread] = rt.block_on([&]() -> awaitable<std::pair<int, std::thread::id>> {
    std::thread::id where;
    int v = co_await rt.run_blocking([&] {
      where = std::this_thread::get_id();
      return 41 + 1;
    });
    co_return std::pair{v, where};
  }());
  EXPECT_EQ(value, 42);
  EXPECT_NE(pool_thread, caller);
}

// The blocking pool hands the result back to the caller's own context; once the caller has it,
// that context may end at once, while the pool thread is still returning from the hand-over.
TEST(Runtime, ACallersContextMayEndAsSoonAsItsBlockingCallHasReturned) {
  Runtime rt({.workers = 1, .blocking = 2});
  for (int i = 0; i < 2000; ++i) {
    auto io = std::make_unique<boost::asio::io_context>();
    bool done = false;
    boost::asio::co_spawn(
        *io,
        [&]() -> awaitable<void> {
          co_await rt.run_blocking([] {});
          done = true;
        },
        boost::asio::detached);
    while (!done) io->run_one();
    io.reset();
  }
}

TEST(Runtime, BlockOnRethrowsInTheCallingThread) {
  Runtime rt({.workers = 1, .blocking = 1});
  EXPECT_THROW(rt.block_on([]() -> awaitable<int> { throw std::invalid_argument("x"); co_return 1; }()),
               std::invalid_argument);
  rt.block_on([]() -> awaitable<void> { co_return; }());
}

TEST(Runtime, RunBlockingExceptionReachesTheAwaitingTask) {
  Runtime rt({.workers = 1, .blocking = 1});
  std::string message = rt.block_on([&]() -> awaitable<std::string> {
    try {
      co_await rt.run_blocking([]() -> int { throw std::runtime_error("disk gone"); });
    } catch (const std::runtime_error& e) {
      co_return e.what();
    }
    co_return "";
  }());
  EXPECT_EQ(message, "disk gone");
}

TEST(Runtime, SpawnLogsAFailedTaskAndShutdownIsIdempotent) {
  std::promise<std::string> logged;
  base::log::set_sink([&](const base::log::Record& r) {
    if (r.target == "base::async::test") logged.set_value(std::string(r.message));
  });
  Runtime rt({.workers = 1, .blocking = 1});
  spawn(rt.executor(), []() -> awaitable<void> { throw std::runtime_error("bad frame"); co_return; }(),
        "base::async::test");
  EXPECT_EQ(logged.get_future().get(), "task failed: bad frame");
  base::log::set_sink({});
  rt.shutdown();
  rt.shutdown();
  EXPECT_TRUE(rt.is_shut_down());
  EXPECT_THROW(rt.block_on([]() -> awaitable<void> { co_return; }()), std::logic_error);
}

TEST(Runtime, EachLaneIsOneThreadOfItsOwn) {
  Runtime rt({.workers = 2, .blocking = 1, .lanes = 2});
  const auto lanes = rt.lanes();
  ASSERT_EQ(lanes.size(), 2u);
  std::vector<std::thread::id> seen;
  for (const auto& lane : lanes) {
    for (int i = 0; i < 20; ++i) {
      std::promise<std::thread::id> where;
      boost::asio::post(lane, [&] { where.set_value(std::this_thread::get_id()); });
      const auto id = where.get_future().get();
      if (i == 0) seen.push_back(id);
      EXPECT_EQ(id, seen.back());
    }
  }
  EXPECT_NE(seen[0], seen[1]);
  EXPECT_NE(seen[0], std::this_thread::get_id());
  EXPECT_TRUE(Runtime({.workers = 1, .blocking = 1, .lanes = 0}).lanes().empty());
}

// Tasks left suspended at shutdown are destroyed with the runtime, each holding a timer of the
// other context: a worker's task a lane's timer and a lane's task a worker's. Whatever order the
// contexts go in, no timer may outlive the services it belongs to (AddressSanitizer's check).
TEST(Runtime, TasksHoldingObjectsOfAnotherContextAreDestroyedSafely) {
  for (int round = 0; round < 20; ++round) {
    Runtime rt({.workers = 2, .blocking = 1, .lanes = 2});
    const auto lane = rt.lanes()[round % 2];
    const auto worker = rt.executor();
    std::promise<void> parked[2];
    auto park = [](boost::asio::any_io_executor held_on, std::promise<void>& ready) -> awaitable<void> {
      boost::asio::steady_timer held(held_on, std::chrono::hours(1));
      auto own = co_await boost::asio::this_coro::executor;
      boost::asio::steady_timer wait(own, std::chrono::hours(1));
      ready.set_value();
      auto waiting = wait.async_wait(boost::asio::use_awaitable);
      co_await std::move(waiting);
    };
    boost::asio::co_spawn(worker, park(lane, parked[0]), boost::asio::detached);
    boost::asio::co_spawn(lane, park(worker, parked[1]), boost::asio::detached);
    parked[0].get_future().get();
    parked[1].get_future().get();
  }
}

}  // namespace
}  // namespace base::async
