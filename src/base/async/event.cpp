#include "base/async/event.hpp"

#include <mutex>

#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/async/detail/waiter.hpp"

namespace base::async {

struct Event::Core {
  using W = detail::Waiter<>;
  mutable std::mutex mutex;
  bool is_set = false;
  detail::WaitList<W> waiters;
};

Event::Event() : core_(std::make_shared<Core>()) {}
Event::~Event() = default;

void Event::set() {
  std::map<detail::WaitList<Core::W>::Id, Core::W> released;
  {
    std::lock_guard lock(core_->mutex);
    if (core_->is_set) return;
    core_->is_set = true;
    released = core_->waiters.take_all();
  }
  for (auto& [id, w] : released) w.complete({});
}

bool Event::is_set() const {
  std::lock_guard lock(core_->mutex);
  return core_->is_set;
}

boost::asio::awaitable<void> Event::wait() {
  std::shared_ptr<Core> core = core_;
  // Named, not a temporary inside the co_await expression: g++ 12 may destroy such temporaries
  // twice.
  auto initiation = [core](auto handler) {
        std::weak_ptr<Core> weak = core;
        // The id is known only after insertion; the canceller reads it through a shared cell.
        auto id_cell = std::make_shared<std::uint64_t>(0);
        detail::on_cancel(handler, [weak, id_cell] {
          auto c = weak.lock();
          if (!c) return;
          std::optional<Core::W> w;
          {
            std::lock_guard lock(c->mutex);
            w = c->waiters.take(*id_cell);
          }
          if (w) w->complete(boost::asio::error::operation_aborted);
        });
        Core::W w{std::move(handler)};
        {
          std::lock_guard lock(core->mutex);
          if (!core->is_set) {
            *id_cell = core->waiters.add(std::move(w));
            return;
          }
        }
        w.complete({});
      };
  co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&,
                                       void(boost::system::error_code)>(std::move(initiation),
                                                                        boost::asio::use_awaitable);
}

}  // namespace base::async
