#pragma once
// Internal building block of the deadline and stop helpers.
#include <optional>

#include <boost/asio/awaitable.hpp>

namespace base::async::detail {

// Runs `op` and `other` side by side on the caller's executor; the first to complete decides and
// the other is cancelled. True when `op` completed first; an exception from `op` is rethrown;
// `other` ending in any way counts as its win.
boost::asio::awaitable<bool> race(boost::asio::awaitable<void> op, boost::asio::awaitable<void> other);

template <class T>
boost::asio::awaitable<void> store_into(boost::asio::awaitable<T> op, std::optional<T>& out) {
  out.emplace(co_await std::move(op));
}

}  // namespace base::async::detail
