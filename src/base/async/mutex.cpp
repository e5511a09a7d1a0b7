#include "base/async/mutex.hpp"

#include <mutex>

#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/async/detail/waiter.hpp"

namespace base::async {

struct AsyncMutex::Core {
  using W = detail::Waiter<Guard>;
  mutable std::mutex mutex;
  bool locked = false;
  detail::WaitList<W> waiters;
};

AsyncMutex::Guard::Guard(Guard&& other) noexcept : core_(std::move(other.core_)) {}

AsyncMutex::Guard& AsyncMutex::Guard::operator=(Guard&& other) noexcept {
  if (this != &other) {
    unlock();
    core_ = std::move(other.core_);
  }
  return *this;
}

AsyncMutex::Guard::~Guard() { unlock(); }

void AsyncMutex::Guard::unlock() {
  if (auto core = std::move(core_)) AsyncMutex::release(core);
}

AsyncMutex::AsyncMutex() : core_(std::make_shared<Core>()) {}
AsyncMutex::~AsyncMutex() = default;

// Hands the lock straight to the first waiter (it stays locked throughout), or unlocks.
void AsyncMutex::release(const std::shared_ptr<Core>& core) {
  std::optional<Core::W> next;
  {
    std::lock_guard lock(core->mutex);
    next = core->waiters.take_front();
    if (!next) core->locked = false;
  }
  // The guard travels with the posted completion: should that never run, destroying it
  // releases the lock again.
  if (next) next->complete({}, Guard(core));
}

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
  std::lock_guard lock(core_->mutex);
  if (core_->locked) return std::nullopt;
  core_->locked = true;
  return Guard(core_);
}

bool AsyncMutex::is_locked() const {
  std::lock_guard lock(core_->mutex);
  return core_->locked;
}

std::size_t AsyncMutex::waiting() const {
  std::lock_guard lock(core_->mutex);
  return core_->waiters.size();
}

boost::asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock() {
  if (auto guard = try_lock()) co_return std::move(*guard);
  std::shared_ptr<Core> core = core_;
  // Named, not a temporary inside the co_await expression: g++ 12 may destroy such temporaries
  // twice.
  auto initiation = [core](auto handler) {
        std::weak_ptr<Core> weak = core;
        auto id_cell = std::make_shared<std::uint64_t>(0);
        detail::on_cancel(handler, [weak, id_cell] {
          auto c = weak.lock();
          if (!c) return;
          std::optional<Core::W> w;
          {
            std::lock_guard lock(c->mutex);
            w = c->waiters.take(*id_cell);
          }
          if (w) w->complete(boost::asio::error::operation_aborted, Guard());
        });
        Core::W w{std::move(handler)};
        {
          std::lock_guard lock(core->mutex);
          if (core->locked) {
            *id_cell = core->waiters.add(std::move(w));
            return;
          }
          core->locked = true;
        }
        w.complete({}, Guard(core));
      };
  Guard guard = co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&,
                                                     void(boost::system::error_code, Guard)>(
      std::move(initiation), boost::asio::use_awaitable);
  co_return guard;
}

}  // namespace base::async
