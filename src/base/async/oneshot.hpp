#pragma once
// A oneshot channel: one value from one sender to one receiver.
//
//   auto [tx, rx] = base::async::oneshot<int>();
//   tx.send(42);                            // from any thread
//   std::optional<int> v = co_await rx.receive();   // nullopt if tx was dropped unsent
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "base/async/event.hpp"

namespace base::async {

template <class T>
struct OneshotState {
  std::mutex mutex;
  std::optional<T> value;
  bool taken = false;
  Event done;  // set by send or by the sender's destruction
};

template <class T>
class OneshotSender {
 public:
  explicit OneshotSender(std::shared_ptr<OneshotState<T>> s) : state_(std::move(s)) {}
  OneshotSender(OneshotSender&&) noexcept = default;
  OneshotSender& operator=(OneshotSender&& o) noexcept {
    if (this != &o) {
      close();
      state_ = std::move(o.state_);
    }
    return *this;
  }
  ~OneshotSender() { close(); }

  // Delivers the value. False when it was already sent or the receiver is gone.
  bool send(T value) {
    if (!state_) return false;
    auto s = std::move(state_);
    bool receiver_alive = s.use_count() > 1;
    {
      std::lock_guard lock(s->mutex);
      s->value.emplace(std::move(value));
    }
    s->done.set();
    return receiver_alive;
  }
  bool is_closed() const { return !state_ || state_.use_count() == 1; }

 private:
  void close() {
    if (auto s = std::move(state_)) s->done.set();
  }
  std::shared_ptr<OneshotState<T>> state_;
};

template <class T>
class OneshotReceiver {
 public:
  explicit OneshotReceiver(std::shared_ptr<OneshotState<T>> s) : state_(std::move(s)) {}
  OneshotReceiver(OneshotReceiver&&) noexcept = default;
  OneshotReceiver& operator=(OneshotReceiver&&) noexcept = default;

  // The sent value; nullopt when the sender was destroyed without sending (or the value was
  // already received). Cancellable like Event::wait; the value stays for a later receive.
  boost::asio::awaitable<std::optional<T>> receive() {
    auto s = state_;
    co_await s->done.wait();
    co_return take(*s);
  }
  // Without waiting: the value if it has arrived.
  std::optional<T> try_receive() { return state_->done.is_set() ? take(*state_) : std::nullopt; }

 private:
  static std::optional<T> take(OneshotState<T>& s) {
    std::lock_guard lock(s.mutex);
    if (s.taken || !s.value) return std::nullopt;
    s.taken = true;
    return std::move(s.value);
  }
  std::shared_ptr<OneshotState<T>> state_;
};

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot() {
  auto s = std::make_shared<OneshotState<T>>();
  return {OneshotSender<T>(s), OneshotReceiver<T>(s)};
}

}  // namespace base::async
