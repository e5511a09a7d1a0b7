#pragma once
// Unbounded first-in-first-out queues between the host's threads: any number of sending ends,
// one receiving end. A queue is closed for its receiver when every sending end is gone, and for
// its senders when the receiving end is gone. The receiver either blocks (a plain thread) or
// installs a wake-up that senders call, under the queue's lock, after each change.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace app_lib::companion_core::korvel_browser::relay_queue {

namespace detail {
template <class T>
struct State {
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<T> items;
  std::size_t senders = 0;
  bool receiver_open = true;
  std::function<void()> wake;

  void signal() {  // with `mutex` held
    changed.notify_all();
    if (wake) wake();
  }
};
}  // namespace detail

template <class T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<detail::State<T>> state) : state_(std::move(state)) {
    if (state_) {
      std::lock_guard lock(state_->mutex);
      ++state_->senders;
    }
  }
  Sender(const Sender& other) : Sender(other.state_) {}
  Sender(Sender&& other) noexcept : state_(std::move(other.state_)) {}
  Sender& operator=(Sender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~Sender() { reset(); }

  // Queues an item; false (the item dropped) when the receiving end is gone.
  bool send(T item) {
    if (!state_) return false;
    std::lock_guard lock(state_->mutex);
    if (!state_->receiver_open) return false;
    state_->items.push_back(std::move(item));
    state_->signal();
    return true;
  }

  void reset() {
    if (!state_) return;
    {
      std::lock_guard lock(state_->mutex);
      if (--state_->senders == 0) state_->signal();
    }
    state_.reset();
  }

 private:
  std::shared_ptr<detail::State<T>> state_;
};

template <class T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<detail::State<T>> state) : state_(std::move(state)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    close();
    state_ = std::move(other.state_);
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { close(); }

  enum class Poll { Item, Empty, Closed };

  // Takes the next item without waiting.
  Poll try_receive(std::optional<T>& item) {
    std::lock_guard lock(state_->mutex);
    if (!state_->items.empty()) {
      item.emplace(std::move(state_->items.front()));
      state_->items.pop_front();
      return Poll::Item;
    }
    return state_->senders == 0 ? Poll::Closed : Poll::Empty;
  }

  // Waits for the next item; nothing once the queue is closed and empty.
  std::optional<T> receive() {
    std::unique_lock lock(state_->mutex);
    state_->changed.wait(lock, [&] { return !state_->items.empty() || state_->senders == 0; });
    if (state_->items.empty()) return std::nullopt;
    std::optional<T> item(std::move(state_->items.front()));
    state_->items.pop_front();
    return item;
  }

  // Installs (or, empty, removes) the wake-up called after every send and when the last sender
  // goes. It runs under the queue's lock, so once removed it is never called again.
  void set_wake(std::function<void()> wake) {
    std::lock_guard lock(state_->mutex);
    state_->wake = std::move(wake);
  }

  // Gives up the receiving end: senders find the queue closed; queued items are dropped.
  void close() {
    if (!state_) return;
    std::deque<T> dropped;
    {
      std::lock_guard lock(state_->mutex);
      state_->receiver_open = false;
      state_->wake = nullptr;
      dropped.swap(state_->items);
    }
    state_.reset();
  }

 private:
  std::shared_ptr<detail::State<T>> state_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_queue() {
  auto state = std::make_shared<detail::State<T>>();
  return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace app_lib::companion_core::korvel_browser::relay_queue
