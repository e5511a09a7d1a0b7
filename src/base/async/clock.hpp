#pragma once
// The one injectable clock: monotonic and wall time, awaitable sleeps and deadlines.
// Production code takes a `Clock&` (usually `real_clock()`); tests pass a `ManualClock`, whose
// time moves only when the test says so.
#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>

#include <boost/asio/awaitable.hpp>

#include "base/async/race.hpp"

namespace base::async {

class Clock {
 public:
  using Duration = std::chrono::nanoseconds;
  using TimePoint = std::chrono::steady_clock::time_point;
  using SystemTimePoint = std::chrono::system_clock::time_point;

  virtual ~Clock() = default;

  virtual TimePoint now() const = 0;               // monotonic
  virtual SystemTimePoint system_now() const = 0;  // wall clock

  // Completes once now() >= deadline (at once when it already is). Cancellable: a cancelled
  // sleep throws boost::system::system_error with operation_aborted.
  virtual boost::asio::awaitable<void> sleep_until(TimePoint deadline) = 0;
  boost::asio::awaitable<void> sleep_for(Duration d);
};

// steady_clock and system_clock, sleeps on asio steady timers.
class RealClock final : public Clock {
 public:
  TimePoint now() const override;
  SystemTimePoint system_now() const override;
  boost::asio::awaitable<void> sleep_until(TimePoint deadline) override;
};

// The process-wide real clock.
RealClock& real_clock();

// A clock for tests. Time stands still until `advance` or `set` moves it; they wake every sleeper
// whose deadline has been reached, in deadline order (ties in the order they began sleeping), and
// a sleeper wakes exactly when time reaches its deadline, not a tick before.
//
// Moving time goes deadline by deadline: time is set to the next deadline, its sleepers are
// woken, and then the settle hook (if any) runs, which is where a test drains its io_context so
// the woken coroutines run (and may start new sleeps, which are honoured if they fall inside the
// same advance) before time moves on. `TestLoop` wires this up.
//
// Thread-safe; woken sleepers resume on their own executors.
class ManualClock final : public Clock {
 public:
  // Monotonic time starts at `start`; wall time starts at `system_start` and moves with it.
  explicit ManualClock(TimePoint start = TimePoint{},
                       SystemTimePoint system_start = SystemTimePoint{std::chrono::seconds(1767225600)});
  ~ManualClock() override;
  ManualClock(const ManualClock&) = delete;
  ManualClock& operator=(const ManualClock&) = delete;

  TimePoint now() const override;
  SystemTimePoint system_now() const override;
  boost::asio::awaitable<void> sleep_until(TimePoint deadline) override;

  // Moves both clocks forward by `d` (negative durations are ignored).
  void advance(Duration d);
  // Moves the monotonic clock forward to `t` (and the wall clock by as much). Monotonic time
  // never goes back: a `t` before now() does nothing.
  void set(TimePoint t);
  // Sets the wall clock only (wall clocks may jump either way); wakes no sleeper.
  void set_system_now(SystemTimePoint t);

  // Called after each group of sleepers is woken during advance/set.
  void set_settle(std::function<void()> settle);

  std::size_t sleepers() const;  // sleeps waiting now
  std::optional<TimePoint> next_deadline() const;

 private:
  struct Core;
  std::shared_ptr<Core> core_;
};

// Outcome of a race against a deadline.
struct TimedOut {};
template <class T>
using Timed = std::expected<T, TimedOut>;

// Runs `op` with a time limit: its value, or TimedOut (and `op` cancelled) when the clock reaches
// the deadline first. Exceptions from `op` propagate.
template <class T>
boost::asio::awaitable<Timed<T>> with_deadline(Clock& clock, Clock::TimePoint deadline,
                                               boost::asio::awaitable<T> op) {
  if constexpr (std::is_void_v<T>) {
    auto other = clock.sleep_until(deadline);
    bool first = co_await detail::race(std::move(op), std::move(other));
    if (first) co_return Timed<void>{};
    co_return std::unexpected(TimedOut{});
  } else {
    std::optional<T> out;
    auto store = detail::store_into(std::move(op), out);
    auto other = clock.sleep_until(deadline);
    bool first = co_await detail::race(std::move(store), std::move(other));
    if (first) co_return std::move(*out);
    co_return std::unexpected(TimedOut{});
  }
}

// The same with a limit counted from the call.
template <class T>
boost::asio::awaitable<Timed<T>> with_timeout(Clock& clock, Clock::Duration limit,
                                              boost::asio::awaitable<T> op) {
  return with_deadline(clock, clock.now() + limit, std::move(op));
}

}  // namespace base::async
