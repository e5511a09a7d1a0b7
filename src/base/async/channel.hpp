#pragma once
// Channels between tasks: thin helpers over asio's concurrent_channel, plus a one-value oneshot.
//
//   auto ch = base::async::make_channel<std::string>(ex, 16);   // bounded: send waits when full
//   auto q  = base::async::make_unbounded_channel<int>(ex);      // send never waits
//   co_await base::async::send(*ch, "x");                        // false once closed
//   while (auto v = co_await base::async::receive(*ch)) use(*v); // nullopt once closed
//
// Closing (`ch->close()`): pending and later sends fail, pending and later receives see the end.
// asio 1.81 drops values still buffered at close, so a producer that must deliver everything ends
// the stream with a marker instead (a `Channel<std::optional<T>>` and a final `std::nullopt`) and
// the consumer closes. `ch->cancel()` fails pending operations without closing.
//
// This header pulls in the asio channel templates; include it only where channels are used.
#include <cstddef>
#include <limits>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/channel_error.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "base/async/oneshot.hpp"

namespace base::async {

template <class T>
using Channel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code, T)>;

inline constexpr std::size_t kUnbounded = std::numeric_limits<std::size_t>::max();

// A channel shared by its senders and receivers. capacity 0 is a rendezvous: each send waits for
// its receive.
template <class T>
std::shared_ptr<Channel<T>> make_channel(const boost::asio::any_io_executor& ex, std::size_t capacity) {
  return std::make_shared<Channel<T>>(ex, capacity);
}
template <class T>
std::shared_ptr<Channel<T>> make_unbounded_channel(const boost::asio::any_io_executor& ex) {
  return std::make_shared<Channel<T>>(ex, kUnbounded);
}

// Sends `value`, waiting for room. False when the channel is closed. Cancellation throws
// boost::system::system_error (operation_aborted).
template <class Ex, class Tr, class T, class V>
boost::asio::awaitable<bool> send(
    boost::asio::experimental::basic_concurrent_channel<Ex, Tr, void(boost::system::error_code, T)>& ch,
    V&& value) {
  try {
    T v(std::forward<V>(value));
    co_await ch.async_send(boost::system::error_code{}, std::move(v), boost::asio::use_awaitable);
    co_return true;
  } catch (const boost::system::system_error& e) {
    if (e.code() == boost::asio::experimental::error::channel_closed) co_return false;
    throw;
  }
}

// Sends without waiting: false when full or closed.
template <class Ex, class Tr, class T, class V>
bool try_send(
    boost::asio::experimental::basic_concurrent_channel<Ex, Tr, void(boost::system::error_code, T)>& ch,
    V&& value) {
  return ch.try_send(boost::system::error_code{}, T(std::forward<V>(value)));
}

// Receives the next value; nullopt once the channel is closed. Cancellation throws
// boost::system::system_error (operation_aborted).
template <class Ex, class Tr, class T>
boost::asio::awaitable<std::optional<T>> receive(
    boost::asio::experimental::basic_concurrent_channel<Ex, Tr, void(boost::system::error_code, T)>& ch) {
  try {
    T value = co_await ch.async_receive(boost::asio::use_awaitable);
    co_return std::optional<T>(std::move(value));
  } catch (const boost::system::system_error& e) {
    if (e.code() == boost::asio::experimental::error::channel_closed) co_return std::nullopt;
    throw;
  }
}

}  // namespace base::async
