#pragma once
// The asynchronous lock that admits one holder at a time, serving waiters strictly in arrival
// order. Holding it across co_await is its purpose (an ordinary mutex must never be).
#include <cstddef>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

namespace base::async {

class AsyncMutex {
  struct Core;

 public:
  // Ownership of the lock; unlocks when destroyed or on `unlock()`. Movable. May outlive the
  // AsyncMutex that issued it.
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&& other) noexcept;
    Guard& operator=(Guard&& other) noexcept;
    ~Guard();
    void unlock();
    bool owns_lock() const { return core_ != nullptr; }
    explicit operator bool() const { return owns_lock(); }

   private:
    friend class AsyncMutex;
    explicit Guard(std::shared_ptr<Core> core) : core_(std::move(core)) {}
    std::shared_ptr<Core> core_;
  };

  AsyncMutex();
  ~AsyncMutex();
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  // Waits for the lock. Waiters are granted it in the order their lock() began. A cancelled
  // waiter leaves the queue and throws boost::system::system_error (operation_aborted); if the
  // lock had already been handed to it, the hand-over is released to the next waiter, so the
  // lock is neither lost nor granted twice.
  boost::asio::awaitable<Guard> lock();
  std::optional<Guard> try_lock();

  bool is_locked() const;
  std::size_t waiting() const;  // number of queued lockers

 private:
  static void release(const std::shared_ptr<Core>& core);
  std::shared_ptr<Core> core_;
};

}  // namespace base::async
