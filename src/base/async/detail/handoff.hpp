#pragma once
// A completion handed to another thread's context. Posting wakes a thread of that context after
// the completion is queued, so the completion can run, and its context end, while the poster is
// still inside the post. The completion therefore waits (briefly: the poster has only to return)
// until the poster has let go before it runs. Run on the poster's own thread (an inline
// dispatch), it does not wait.
#include <atomic>
#include <memory>
#include <thread>

namespace base::async::detail {

class Handoff {
 public:
  static std::shared_ptr<Handoff> make() { return std::make_shared<Handoff>(); }
  // The poster, once the post or dispatch has returned.
  void released() { done_.store(true, std::memory_order_release); }
  // The completion, before it runs.
  void wait() const {
    if (std::this_thread::get_id() == poster_) return;
    while (!done_.load(std::memory_order_acquire)) std::this_thread::yield();
  }

 private:
  std::atomic<bool> done_{false};
  std::thread::id poster_ = std::this_thread::get_id();
};

}  // namespace base::async::detail
