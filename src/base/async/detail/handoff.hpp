#pragma once
// A completion handed to another thread's context. Posting wakes a thread of that context after
// the completion is queued, so the completion can run, and its context end, while the poster is
// still inside the post. The completion therefore waits (briefly: the poster has only to return)
// until the poster has let go before it runs. Run on the poster's own thread (an inline
// dispatch), it does not wait.
#include <atomic>
#include <memory>
#include <thread>
#include <utility>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>

namespace base::async::detail {

class Handoff {
 public:
  // Posts (or dispatches) `fn` to `ex`; `fn` runs once this call has returned.
  template <class Executor, class Fn>
  static void post(const Executor& ex, Fn fn) {
    hand_over(std::move(fn), [&](auto job) { boost::asio::post(ex, std::move(job)); });
  }
  template <class Executor, class Fn>
  static void dispatch(const Executor& ex, Fn fn) {
    hand_over(std::move(fn), [&](auto job) { boost::asio::dispatch(ex, std::move(job)); });
  }

 private:
  template <class Fn, class Send>
  static void hand_over(Fn fn, Send send) {
    auto handoff = std::make_shared<Handoff>();
    send([fn = std::move(fn), handoff]() mutable {
      handoff->wait();
      std::move(fn)();
    });
    handoff->released();
  }
  // The poster, once the post or dispatch has returned.
  void released() { done_.store(true, std::memory_order_release); }
  // The completion, before it runs.
  void wait() const {
    if (std::this_thread::get_id() == poster_) return;
    while (!done_.load(std::memory_order_acquire)) std::this_thread::yield();
  }

  std::atomic<bool> done_{false};
  std::thread::id poster_ = std::this_thread::get_id();
};

}  // namespace base::async::detail
