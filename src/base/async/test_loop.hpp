#pragma once
// A deterministic loop for tests: an io_context driven on the test's own thread and a ManualClock
// whose advances drain it, so timers of minutes run in microseconds and in a fixed order.
//
//   base::async::TestLoop loop;
//   auto task = loop.spawn(worker(loop.clock()));   // runs until its first suspension
//   loop.advance(std::chrono::seconds(1800));       // wakes sleepers deadline by deadline
//   ASSERT_TRUE(task.done());
//   EXPECT_EQ(task.get(), 7);
//
// For waits on real events (child processes, pipes), `run(aw)` drives the loop until the
// awaitable finishes. Includes the asio coroutine machinery: for test code.
#include <exception>
#include <chrono>
#include <functional>
#include <stdexcept>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "base/async/clock.hpp"

namespace base::async {

template <class T>
class TestTask {
  struct State {
    bool done = false;
    std::exception_ptr error;
    std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> value;
  };

 public:
  bool done() const { return state_->done; }
  bool failed() const { return state_->done && state_->error; }
  std::exception_ptr error() const { return state_->error; }
  // The result, moved out (rethrows the task's exception). Only once done.
  auto get() {
    if (!state_->done) throw std::logic_error("task not finished");
    if (state_->error) std::rethrow_exception(state_->error);
    if constexpr (!std::is_void_v<T>) return T(std::move(*state_->value));
  }

 private:
  friend class TestLoop;
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

class TestLoop {
 public:
  TestLoop();
  ~TestLoop();

  boost::asio::io_context& io() { return io_; }
  boost::asio::any_io_executor executor() { return io_.get_executor(); }
  ManualClock& clock() { return clock_; }

  // Runs every ready handler (and those they make ready) without blocking. Returns how many ran.
  std::size_t drain();
  // Advances the clock by `d`, draining after each deadline reached.
  void advance(Clock::Duration d);

  // Starts `aw` and drains, so it runs up to its first real suspension.
  template <class T>
  TestTask<T> spawn(boost::asio::awaitable<T> aw) {
    TestTask<T> task;
    auto st = task.state_;
    if constexpr (std::is_void_v<T>) {
      boost::asio::co_spawn(io_, std::move(aw), [st](std::exception_ptr e) {
        st->error = e;
        st->done = true;
      });
    } else {
      boost::asio::co_spawn(io_, std::move(aw), [st](std::exception_ptr e, T v) {
        if (e) st->error = e;
        else st->value.emplace(std::move(v));
        st->done = true;
      });
    }
    drain();
    return task;
  }

  // Drives real events (child processes, sockets, the blocking pool's answers) until `done`
  // holds or `limit` of real time has passed; whether it holds.
  bool pump_until(const std::function<bool()>& done, std::chrono::steady_clock::duration limit);

  // Runs `aw` to the end, blocking on real events as needed; returns its result.
  template <class T>
  T run(boost::asio::awaitable<T> aw) {
    TestTask<T> task = spawn(std::move(aw));
    run_until([&] { return task.done(); });
    return task.get();
  }

 private:
  void run_until(const std::function<bool()>& done);
  boost::asio::io_context io_;
  ManualClock clock_;  // declared after io_: destroyed first, with its pending sleepers
};

}  // namespace base::async
