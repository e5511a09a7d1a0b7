#pragma once
// Suspended asynchronous operations of the primitives in base/async: a type-erased completion
// handler holding outstanding work on its executor, so an io_context does not run out of work while
// a coroutine waits on a lock, an event or a manual clock. Included by .cpp files only.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <tuple>
#include <utility>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/system/error_code.hpp>

#include "base/async/detail/handoff.hpp"

namespace base::async::detail {

template <class... Args>
class Waiter {
 public:
  Waiter() = default;

  // Takes the concrete completion handler of an initiation. Outstanding work is counted on its
  // executor until the completion has run (or been destroyed with its context).
  template <class Handler>
  explicit Waiter(Handler handler) {
    auto ex = boost::asio::prefer(boost::asio::get_associated_executor(handler),
                                  boost::asio::execution::outstanding_work.tracked);
    complete_ = [handler = std::move(handler), ex = std::move(ex)](boost::system::error_code ec,
                                                                    Args... args) mutable {
      // The tracked executor travels with the posted completion: once posted, the completion may
      // run on another thread and its context may be gone, so nothing here may touch it again.
      auto target = boost::asio::prefer(ex, boost::asio::execution::outstanding_work.untracked);
      Handoff::post(target, [work = std::move(ex), handler = std::move(handler), ec,
                             bound = std::make_tuple(std::move(args)...)]() mutable {
        std::apply([&](auto&&... a) { std::move(handler)(ec, std::move(a)...); }, std::move(bound));
      });
    };
  }

  // Posts the completion to the handler's own executor; never runs it inline. If the posted
  // function is destroyed without running (its executor shut down), the bound arguments are
  // destroyed with it, so a value handed over (a lock guard) is never lost.
  void complete(boost::system::error_code ec, Args... args) {
    if (!complete_) return;
    auto complete = std::move(complete_);
    complete_ = nullptr;
    complete(ec, std::move(args)...);
  }

  explicit operator bool() const { return static_cast<bool>(complete_); }

 private:
  std::move_only_function<void(boost::system::error_code, Args...)> complete_;
};

// Waiters in arrival order. Not locked: the owning primitive guards it with its own mutex, and
// completes or destroys taken waiters only after releasing that mutex (a destroyed handler may
// run coroutine destructors that call back into the primitive).
template <class W>
class WaitList {
 public:
  using Id = std::uint64_t;
  Id add(W w) {
    Id id = next_++;
    items_.emplace(id, std::move(w));
    return id;
  }
  std::optional<W> take(Id id) {
    auto it = items_.find(id);
    if (it == items_.end()) return std::nullopt;
    W w = std::move(it->second);
    items_.erase(it);
    return w;
  }
  std::optional<W> take_front() {
    if (items_.empty()) return std::nullopt;
    return take(items_.begin()->first);
  }
  std::map<Id, W> take_all() { return std::exchange(items_, {}); }
  // Takes, in arrival order, every waiter for which pred(w) holds.
  template <class Pred>
  std::map<Id, W> take_if(Pred pred) {
    std::map<Id, W> out;
    for (auto it = items_.begin(); it != items_.end();) {
      if (pred(it->second)) {
        out.emplace(it->first, std::move(it->second));
        it = items_.erase(it);
      } else {
        ++it;
      }
    }
    return out;
  }
  const std::map<Id, W>& items() const { return items_; }
  bool empty() const { return items_.empty(); }
  std::size_t size() const { return items_.size(); }

 private:
  Id next_ = 1;
  std::map<Id, W> items_;
};

// Installs `cancel` as the handler's cancellation slot function, when it has a connected slot.
// Every kind of cancellation (terminal, partial, total) withdraws the waiting operation: none of
// the primitives has done anything that would need undoing.
template <class Handler>
void on_cancel(Handler& handler, std::function<void()> cancel) {
  auto slot = boost::asio::get_associated_cancellation_slot(handler);
  if (slot.is_connected()) {
    slot.template emplace<std::function<void(boost::asio::cancellation_type_t)>>(
        [cancel = std::move(cancel)](boost::asio::cancellation_type_t type) {
          if (type != boost::asio::cancellation_type::none) cancel();
        });
  }
}

}  // namespace base::async::detail
