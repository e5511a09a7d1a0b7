#include "base/async/runtime.hpp"

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <stdexcept>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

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

}  // namespace
}  // namespace base::async
