#pragma once
// A set-once event that coroutines can await.
#include <memory>

#include <boost/asio/awaitable.hpp>

namespace base::async {

// Starts unset; `set()` releases every current waiter and every later `wait()` returns at once.
// Thread-safe. Waiters resume on their own executors, never inside `set()`.
class Event {
 public:
  Event();
  ~Event();
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  void set();
  bool is_set() const;

  // Completes once the event is set. Cancellable (for example as the losing side of a race):
  // a cancelled wait throws boost::system::system_error with operation_aborted.
  boost::asio::awaitable<void> wait();

 private:
  struct Core;
  std::shared_ptr<Core> core_;
};

}  // namespace base::async
