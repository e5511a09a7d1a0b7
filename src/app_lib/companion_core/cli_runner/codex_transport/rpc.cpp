#include "app_lib/companion_core/cli_runner/codex_transport/rpc.hpp"

#include <fmt/format.h>

#include "base/async/clock.hpp"
#include "base/json/text.hpp"
#include "base/log.hpp"
#include "base/text/utf8.hpp"
#include "app_lib/companion_core/cli_runner/codex_transport/text_and_usage.hpp"

namespace app_lib::companion_core::cli_runner::codex_transport {

namespace asio = boost::asio;

std::expected<void, std::string> WriterQueue::push(Value frame) const {
  if (!channel_ || !base::async::try_send(*channel_, std::move(frame)))
    return std::unexpected(std::string(kChannelClosed));
  return {};
}

void WriterQueue::close() const {
  if (channel_) channel_->close();
}

std::string message_text(const base::net::WsMessage& message) {
  if (message.kind == base::net::WsMessage::Kind::Binary) return base::text::decode_utf8_lossy(message.data);
  return message.data;
}

Value rpc_request(std::uint64_t id, std::string method, Value params) {
  return Value{{"id", id}, {"jsonrpc", "2.0"}, {"method", std::move(method)}, {"params", std::move(params)}};
}

Value rpc_error_reply(const Value& id, int code, std::string message) {
  return Value{{"id", id}, {"jsonrpc", "2.0"}, {"error", {{"code", code}, {"message", std::move(message)}}}};
}

Value rpc_result_reply(const Value& id, Value result) {
  return Value{{"id", id}, {"jsonrpc", "2.0"}, {"result", std::move(result)}};
}

std::optional<std::uint64_t> reply_id(const Value& message) { return unsigned_integer(member(message, "id")); }

asio::awaitable<std::expected<Socket, std::string>> open_codex_socket(std::string url) {
  auto connecting = base::net::WebSocket::connect(url);
  auto ws = co_await std::move(connecting);
  if (!ws) co_return std::unexpected(fmt::format("connect {}: {}", url, ws.error().text()));
  co_return std::make_shared<base::net::WebSocket>(std::move(*ws));
}

asio::awaitable<std::expected<void, std::string>> send_rpc(base::net::WebSocket& socket, Value frame) {
  auto sending = socket.send_text(base::json::dump(frame));
  auto sent = co_await std::move(sending);
  if (!sent) co_return std::unexpected("send rpc: " + sent.error().text());
  co_return std::expected<void, std::string>{};
}

asio::awaitable<std::expected<Value, std::string>> read_rpc_reply(base::net::WebSocket& socket,
                                                                  base::async::Clock& clock,
                                                                  std::chrono::nanoseconds timeout,
                                                                  std::uint64_t id) {
  const auto deadline = clock.now() + timeout;
  const std::string timed_out = fmt::format("timeout waiting for JSON-RPC response {}", id);
  for (;;) {
    if (clock.now() >= deadline) co_return std::unexpected(timed_out);
    auto reading = base::async::with_deadline(clock, deadline, socket.read());
    auto read = co_await std::move(reading);
    if (!read) co_return std::unexpected(timed_out);
    auto& message = *read;
    if (!message) {
      if (message.error().kind == base::net::ErrorKind::Closed)
        co_return std::unexpected(std::string("Codex WebSocket closed during startup"));
      co_return std::unexpected("read rpc: " + message.error().text());
    }
    if (message->kind == base::net::WsMessage::Kind::Close) continue;
    auto parsed = base::json::parse(message_text(*message));
    if (!parsed) co_return std::unexpected("parse rpc response: " + parsed.error());
    if (reply_id(*parsed) != id) continue;
    if (parsed->is_object() && parsed->contains("error"))
      co_return std::unexpected("Codex JSON-RPC error: " + base::json::dump((*parsed)["error"]));
    co_return std::move(*parsed);
  }
}

asio::awaitable<void> run_codex_writer(Socket socket, WriterQueue queue, std::shared_ptr<std::atomic<bool>> stop_flag) {
  struct CloseQueue {
    WriterQueue& q;
    ~CloseQueue() { q.close(); }
  } closing{queue};
  for (;;) {
    auto receiving = base::async::receive(*queue.channel());
    auto next = co_await std::move(receiving);
    if (!next) co_return;
    if (stop_flag->load()) co_return;
    auto sending = socket->send_text(base::json::dump(*next));
    auto sent = co_await std::move(sending);
    if (!sent) {
      base::log::warn(kTarget, "Codex WS send failed: {}", sent.error().text());
      co_return;
    }
  }
}

}  // namespace app_lib::companion_core::cli_runner::codex_transport
