#include "base/async/clock.hpp"

#include <mutex>
#include <vector>

#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/async/detail/waiter.hpp"

namespace base::async {

namespace asio = boost::asio;

asio::awaitable<void> Clock::sleep_for(Duration d) { return sleep_until(now() + d); }

// ---- RealClock

Clock::TimePoint RealClock::now() const { return std::chrono::steady_clock::now(); }
Clock::SystemTimePoint RealClock::system_now() const { return std::chrono::system_clock::now(); }

asio::awaitable<void> RealClock::sleep_until(TimePoint deadline) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, deadline);
  co_await timer.async_wait(asio::use_awaitable);
}

RealClock& real_clock() {
  // Never destroyed: worker threads of a runtime that lives until exit may still sleep on it
  // while static objects are destroyed.
  static RealClock* clock = new RealClock;
  return *clock;
}

// ---- ManualClock

struct ManualClock::Core {
  using W = detail::Waiter<>;
  struct Sleeper {
    TimePoint deadline;
    W waiter;
  };

  mutable std::mutex mutex;
  TimePoint now;
  SystemTimePoint system_now;
  detail::WaitList<Sleeper> sleepers;  // ids give arrival order for equal deadlines
  std::function<void()> settle;
  std::recursive_mutex moving;  // one advance/set at a time (a settle hook may nest one)

  // Takes the sleepers due at the earliest deadline <= target, in arrival order, moving `now` to
  // that deadline. Empty when none is due (then `now` is left alone).
  std::vector<W> take_next_due(TimePoint target) {
    std::vector<W> due;
    std::lock_guard lock(mutex);
    std::optional<TimePoint> first;
    for (const auto& [id, s] : sleepers.items())
      if (s.deadline <= target && (!first || s.deadline < *first)) first = s.deadline;
    if (!first) return due;
    for (auto& [id, s] : sleepers.take_if([&](const Sleeper& s) { return s.deadline <= *first; }))
      due.push_back(std::move(s.waiter));
    if (*first > now) {
      system_now += *first - now;
      now = *first;
    }
    return due;
  }
};

ManualClock::ManualClock(TimePoint start, SystemTimePoint system_start)
    : core_(std::make_shared<Core>()) {
  core_->now = start;
  core_->system_now = system_start;
}

ManualClock::~ManualClock() {
  // Pending sleepers are destroyed (their coroutines with them) outside the lock.
  std::map<detail::WaitList<Core::Sleeper>::Id, Core::Sleeper> pending;
  {
    std::lock_guard lock(core_->mutex);
    pending = core_->sleepers.take_all();
  }
}

Clock::TimePoint ManualClock::now() const {
  std::lock_guard lock(core_->mutex);
  return core_->now;
}

Clock::SystemTimePoint ManualClock::system_now() const {
  std::lock_guard lock(core_->mutex);
  return core_->system_now;
}

void ManualClock::set_system_now(SystemTimePoint t) {
  std::lock_guard lock(core_->mutex);
  core_->system_now = t;
}

void ManualClock::set_settle(std::function<void()> settle) {
  std::lock_guard lock(core_->mutex);
  core_->settle = std::move(settle);
}

std::size_t ManualClock::sleepers() const {
  std::lock_guard lock(core_->mutex);
  return core_->sleepers.size();
}

std::optional<Clock::TimePoint> ManualClock::next_deadline() const {
  std::lock_guard lock(core_->mutex);
  std::optional<TimePoint> first;
  for (const auto& [id, s] : core_->sleepers.items())
    if (!first || s.deadline < *first) first = s.deadline;
  return first;
}

void ManualClock::advance(Duration d) {
  if (d.count() < 0) return;
  set(now() + d);
}

void ManualClock::set(TimePoint target) {
  std::lock_guard<std::recursive_mutex> moving(core_->moving);
  for (;;) {
    std::vector<Core::W> due = core_->take_next_due(target);
    if (due.empty()) break;
    for (auto& w : due) w.complete({});
    std::function<void()> settle;
    {
      std::lock_guard lock(core_->mutex);
      settle = core_->settle;
    }
    if (settle) settle();
  }
  std::lock_guard lock(core_->mutex);
  if (target > core_->now) {
    core_->system_now += target - core_->now;
    core_->now = target;
  }
}

asio::awaitable<void> ManualClock::sleep_until(TimePoint deadline) {
  std::shared_ptr<Core> core = core_;
  // Named, not a temporary inside the co_await expression: g++ 12 may destroy such temporaries
  // twice.
  auto initiation = [core, deadline](auto handler) {
        std::weak_ptr<Core> weak = core;
        auto id_cell = std::make_shared<std::uint64_t>(0);
        detail::on_cancel(handler, [weak, id_cell] {
          auto c = weak.lock();
          if (!c) return;
          std::optional<Core::Sleeper> s;
          {
            std::lock_guard lock(c->mutex);
            s = c->sleepers.take(*id_cell);
          }
          if (s) s->waiter.complete(asio::error::operation_aborted);
        });
        Core::W w{std::move(handler)};
        {
          std::lock_guard lock(core->mutex);
          if (deadline > core->now) {
            *id_cell = core->sleepers.add(Core::Sleeper{deadline, std::move(w)});
            return;
          }
        }
        w.complete({});
      };
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(boost::system::error_code)>(
      std::move(initiation), asio::use_awaitable);
}

}  // namespace base::async
