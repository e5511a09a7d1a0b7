#pragma once
// The Codex app server's socket: one WebSocket per runtime carrying JSON-RPC 2.0 objects as text
// messages. During the thread start the start owns the whole socket (send one request, read until
// its reply); afterwards the writer task is the socket's only sender (everything else queues
// frames on the writer queue) and the turn loop its only reader.
//
// Threading: the WebSocket allows one reader and any number of writers at once; the writer queue
// may be pushed to from any thread and never waits.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/async/channel.hpp"
#include "base/net/websocket.hpp"

namespace base::async {
class Clock;
}

namespace app_lib::companion_core::cli_runner::codex_transport {

using Value = nlohmann::json;

inline constexpr std::string_view kTarget = "app_lib::companion_core::cli_runner::codex_transport";
inline constexpr std::string_view kChannelClosed = "channel closed";

using Socket = std::shared_ptr<base::net::WebSocket>;

// The runtime's writer queue: unbounded, one frame per value; closed once the writer has ended.
class WriterQueue {
 public:
  WriterQueue() = default;
  explicit WriterQueue(std::shared_ptr<base::async::Channel<Value>> channel) : channel_(std::move(channel)) {}
  // Queues one frame without waiting; "channel closed" once the writer has ended.
  std::expected<void, std::string> push(Value frame) const;
  void close() const;
  const std::shared_ptr<base::async::Channel<Value>>& channel() const { return channel_; }

 private:
  std::shared_ptr<base::async::Channel<Value>> channel_;
};

// "connect {url}: {error}" on failure. Plain ws only, no extra headers.
boost::asio::awaitable<std::expected<Socket, std::string>> open_codex_socket(std::string url);
// One frame as compact JSON text; "send rpc: {}" on failure.
boost::asio::awaitable<std::expected<void, std::string>> send_rpc(base::net::WebSocket& socket, Value frame);
// Reads until the reply with `id` (other messages are dropped) or the time-out counted from the
// call; the whole reply object.
boost::asio::awaitable<std::expected<Value, std::string>> read_rpc_reply(base::net::WebSocket& socket,
                                                                         base::async::Clock& clock,
                                                                         std::chrono::nanoseconds timeout,
                                                                         std::uint64_t id);
// The writer task: sends queued frames in order until the queue closes, the stop flag is found
// set, or a send fails; then closes the queue so later pushes fail.
boost::asio::awaitable<void> run_codex_writer(Socket socket, WriterQueue queue,
                                              std::shared_ptr<std::atomic<bool>> stop_flag);

// A frame's text as the socket gives it: a text message as is, a binary one as lossy UTF-8.
std::string message_text(const base::net::WsMessage& message);
// {"id","jsonrpc":"2.0","method","params"}.
Value rpc_request(std::uint64_t id, std::string method, Value params);
// {"id","jsonrpc":"2.0","error":{"code","message"}}.
Value rpc_error_reply(const Value& id, int code, std::string message);
// {"id","jsonrpc":"2.0","result"}.
Value rpc_result_reply(const Value& id, Value result);
// "id" as an unsigned integer, when it is one (a string or negative id is none).
std::optional<std::uint64_t> reply_id(const Value& message);

}  // namespace app_lib::companion_core::cli_runner::codex_transport
