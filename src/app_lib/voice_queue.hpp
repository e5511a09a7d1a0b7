#pragma once
// The bounded hand-over queue of the voice threads: one sending side that never waits (an offer
// fails into a full queue or a gone receiver) and one receiving thread that waits on a voice clock
// for the next item. Either side marks itself gone; the receiver's going drops what is queued.
//
// Threads: every method may be called from any thread.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <utility>

#include "app_lib/voice_clock.hpp"

namespace app_lib::voice_queue {

enum class QueueWait { Item, TimedOut, Closed };

template <typename T, std::size_t Capacity>
class BoundedQueue {
 public:
  using value_type = T;
  static constexpr std::size_t kCapacity = Capacity;

  // Queues `item` without waiting; false when the queue is full or its receiver is gone.
  bool try_push(T item) {
    {
      std::lock_guard lock(mutex_);
      if (receiver_gone_ || items_.size() >= Capacity) return false;
      items_.push_back(std::move(item));
    }
    changed_.notify_all();
    return true;
  }

  // The sending side is gone: the receiver gets what is left, then Closed.
  void close_sender() {
    {
      std::lock_guard lock(mutex_);
      sender_gone_ = true;
    }
    changed_.notify_all();
  }

  // The receiving side is gone: what is queued is dropped and later offers fail.
  void close_receiver() {
    std::lock_guard lock(mutex_);
    receiver_gone_ = true;
    items_.clear();
  }

  // Waits on `clock` until `until` for the next item (into `out`); TimedOut at the deadline,
  // Closed once the sender is gone and nothing is left.
  QueueWait receive(voice_clock::VoiceClock& clock, voice_clock::Instant until, T& out) {
    std::unique_lock lock(mutex_);
    clock.wait_until(lock, changed_, until, [&] { return !items_.empty() || sender_gone_; });
    if (!items_.empty()) {
      out = std::move(items_.front());
      items_.pop_front();
      return QueueWait::Item;
    }
    return sender_gone_ ? QueueWait::Closed : QueueWait::TimedOut;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<T> items_;
  bool sender_gone_ = false;
  bool receiver_gone_ = false;
};

// The sending end of a queue: dropping or closing it closes the queue's sending side.
template <typename Queue>
class QueueSender {
 public:
  explicit QueueSender(std::shared_ptr<Queue> queue) : queue_(std::move(queue)) {}
  QueueSender(QueueSender&&) noexcept = default;
  QueueSender& operator=(QueueSender&& other) noexcept {
    if (this != &other) {
      close();
      queue_ = std::move(other.queue_);
    }
    return *this;
  }
  ~QueueSender() { close(); }

  // Offers an item without waiting; false when the queue is full, its receiver is gone or this
  // end is closed.
  bool try_push(typename Queue::value_type item) { return queue_ && queue_->try_push(std::move(item)); }
  void close() {
    if (!queue_) return;
    queue_->close_sender();
    queue_.reset();
  }

 private:
  std::shared_ptr<Queue> queue_;
};

}  // namespace app_lib::voice_queue
