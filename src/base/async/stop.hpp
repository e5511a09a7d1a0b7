#pragma once
// Stop signals for long tasks. The standard stop source/token/callback trio is the signal; these
// helpers make it awaitable from coroutines.
//
//   base::async::StopSource stop;
//   co_spawn(ex, worker(stop.get_token()), detached);
//   ...
//   stop.request_stop();   // worker's wait_for_stop() completes, until_stopped() returns Stopped
#include <expected>
#include <functional>
#include <optional>
#include <stop_token>
#include <type_traits>

#include <boost/asio/awaitable.hpp>

#include "base/async/race.hpp"

namespace base::async {

using StopSource = std::stop_source;
using StopToken = std::stop_token;
// Runs its function once, on the thread that requests the stop (or at once, in the constructor,
// when the stop was already requested). Destroying it deregisters the function.
using StopCallback = std::stop_callback<std::function<void()>>;

// Completes once a stop is requested (at once if it already was). For a token that can never be
// stopped it waits until cancelled. Cancellable: throws boost::system::system_error
// (operation_aborted) when cancelled.
boost::asio::awaitable<void> wait_for_stop(StopToken token);

struct Stopped {};
template <class T>
using Stoppable = std::expected<T, Stopped>;

// Runs `op` until it completes or a stop is requested; on a stop `op` is cancelled and the result
// is Stopped. A stop requested before the call wins without starting `op`'s work.
template <class T>
boost::asio::awaitable<Stoppable<T>> until_stopped(StopToken token, boost::asio::awaitable<T> op) {
  if (token.stop_requested()) co_return std::unexpected(Stopped{});
  if constexpr (std::is_void_v<T>) {
    auto other = wait_for_stop(token);
    bool first = co_await detail::race(std::move(op), std::move(other));
    if (first) co_return Stoppable<void>{};
    co_return std::unexpected(Stopped{});
  } else {
    std::optional<T> out;
    auto store = detail::store_into(std::move(op), out);
    auto other = wait_for_stop(token);
    bool first = co_await detail::race(std::move(store), std::move(other));
    if (first) co_return std::move(*out);
    co_return std::unexpected(Stopped{});
  }
}

}  // namespace base::async
