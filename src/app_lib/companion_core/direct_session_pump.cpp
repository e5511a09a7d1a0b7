#include "app_lib/companion_core/direct_session_pump.hpp"

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "base/async/clock.hpp"
#include "base/async/runtime.hpp"
#include "base/json/text.hpp"
#include "base/log.hpp"
#include "base/net/websocket.hpp"
#include "base/text/utf8.hpp"
#include "app_lib/companion_core/direct_session_launch.hpp"
#include "app_lib/companion_core/direct_session_progress.hpp"

namespace app_lib::companion_core::direct_session_pump {

namespace asio = boost::asio;
namespace dst = direct_session_transport;

namespace {

const Value& member(const Value& object, std::string_view key) {
  static const Value null;
  if (!object.is_object()) return null;
  auto it = object.find(key);
  return it == object.end() ? null : *it;
}

const Value& at_pointer(const Value& value, const char* pointer) {
  static const Value null;
  const auto p = Value::json_pointer(pointer);
  try {
    if (value.is_object() && value.contains(p)) return value.at(p);
  } catch (...) {
  }
  return null;
}

std::optional<std::uint64_t> request_id_number(const Value& message) {
  const auto& id = member(message, "id");
  if (id.is_number_unsigned()) return id.get<std::uint64_t>();
  if (id.is_number_integer() && id.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(id.get<std::int64_t>());
  return std::nullopt;
}

asio::awaitable<void> complete_reply(const dst::CodexWriter& writer, std::uint64_t id, const Value& message) {
  std::optional<base::async::OneshotSender<dst::RpcReply>> slot;
  {
    auto locking = writer.pending->mutex.lock();
    auto guard = co_await std::move(locking);
    auto it = writer.pending->slots.find(id);
    if (it == writer.pending->slots.end()) co_return;
    slot.emplace(std::move(it->second));
    writer.pending->slots.erase(it);
  }
  if (auto error = message.find("error"); error != message.end()) {
    slot->send(std::unexpected(base::json::dump(*error)));
  } else {
    auto result = message.find("result");
    slot->send(result == message.end() ? Value() : *result);
  }
}

asio::awaitable<void> forward_approval(std::uint64_t id, const Value& message, const std::string& thread_id,
                                       const DirectSessionContext& ctx) {
  const auto& params = member(message, "params");
  std::string tool = "tool";
  for (auto key : {"tool", "toolName", "command"}) {
    const auto& v = member(params, key);
    if (v.is_string()) {
      tool = v.get<std::string>();
      break;
    }
  }
  std::string summary;
  for (auto key : {"summary", "message", "description", "input"}) {
    if (auto text = field_text(params, key)) {
      summary = std::move(*text);
      break;
    }
  }
  const auto approval_id = fmt::format("appr-{}", id);
  {
    auto& registry = dst::codex_threads();
    auto locking = registry.mutex.lock();
    auto guard = co_await std::move(locking);
    if (auto it = registry.entries.find(thread_id); it != registry.entries.end())
      it->second.pending_approvals.insert_or_assign(approval_id, id);
  }
  auto sending = dst::send_frame(ctx, Value{{"type", "direct_session.approval_request"},
                                            {"data",
                                             {{"provider", "codex"},
                                              {"thread_id", thread_id},
                                              {"request_id", approval_id},
                                              {"tool", tool},
                                              {"summary", summary}}}});
  co_await std::move(sending);
  auto ex = co_await asio::this_coro::executor;
  base::async::spawn(ex, expire_approval(thread_id, approval_id, ctx.time()), kTarget);
}

asio::awaitable<void> turn_started(const Value& params, const std::string& thread_id, const DirectSessionContext& ctx) {
  const auto& id = at_pointer(params, "/turn/id");
  const std::string turn_id = id.is_string() ? id.get<std::string>() : std::string();
  {
    auto& registry = dst::codex_threads();
    auto locking = registry.mutex.lock();
    auto guard = co_await std::move(locking);
    if (auto it = registry.entries.find(thread_id); it != registry.entries.end()) {
      if (!turn_id.empty()) it->second.known_turn_ids.insert(turn_id);
      it->second.active_turn_id = turn_id;
      it->second.turn_text.clear();
    }
  }
  auto sending = dst::send_event(ctx, "codex", thread_id, "message_delta", Value{{"text", ""}});
  co_await std::move(sending);
}

asio::awaitable<void> message_delta(const Value& params, const std::string& thread_id, const DirectSessionContext& ctx) {
  auto text = delta_text(params);
  if (text.empty()) co_return;
  auto& registry = dst::codex_threads();
  auto locking = registry.mutex.lock();
  auto guard = co_await std::move(locking);
  if (auto it = registry.entries.find(thread_id); it != registry.entries.end()) it->second.turn_text += text;
  // Held until the event is handed on, so a turn's end never overtakes its last delta.
  auto sending = dst::send_event(ctx, "codex", thread_id, "message_delta", Value{{"text", std::move(text)}});
  co_await std::move(sending);
}

asio::awaitable<void> turn_completed(const Value& params, const std::string& thread_id,
                                     const DirectSessionContext& ctx) {
  const auto& status_value = at_pointer(params, "/turn/status");
  const std::string status = status_value.is_string() ? status_value.get<std::string>() : "completed";
  const auto& turn_id = at_pointer(params, "/turn/id");
  std::string text;
  std::optional<std::pair<std::string, std::string>> hand_off;  // codex path, cwd
  auto& registry = dst::codex_threads();
  {
    auto locking = registry.mutex.lock();
    auto guard = co_await std::move(locking);
    if (auto it = registry.entries.find(thread_id); it != registry.entries.end()) {
      text = it->second.turn_text;
      if (turn_id.is_string()) it->second.known_turn_ids.insert(turn_id.get<std::string>());
      it->second.active_turn_id.reset();
    }
  }
  {
    auto locking = registry.mutex.lock();
    auto guard = co_await std::move(locking);
    if (auto it = registry.entries.find(thread_id);
        it != registry.entries.end() && !it->second.active_turn_id && it->second.pending_approvals.empty())
      hand_off.emplace(it->second.codex_path, it->second.cwd);
  }
  if (hand_off) {
    auto ending = dst::end_codex_session(thread_id);
    co_await std::move(ending);
  }
  if (status == "failed" || status == "interrupted") {
    const auto& message = at_pointer(params, "/turn/error/message");
    std::string error = message.is_string() ? message.get<std::string>()
                        : status == "interrupted" ? std::string("Turn stopped.")
                                                  : std::string("Codex turn failed");
    auto sending = dst::send_event(ctx, "codex", thread_id, "turn_failed",
                                   Value{{"error", std::move(error)}, {"full_text", std::move(text)}});
    co_await std::move(sending);
  } else {
    auto sending = dst::send_event(ctx, "codex", thread_id, "turn_end", Value{{"full_text", std::move(text)}});
    co_await std::move(sending);
  }
  if (hand_off) {
    auto ex = co_await boost::asio::this_coro::executor;
    direct_session_launch::hand_off_and_watch(ctx, thread_id, hand_off->first, hand_off->second, ex);
  }
}

asio::awaitable<void> notification(std::string method, Value params, std::string thread_id,
                                   const DirectSessionContext& ctx) {
  if (method.starts_with("turn/") || method.starts_with("item/")) {
    const auto& tid = member(params, "threadId");
    if (!tid.is_string() || tid.get_ref<const std::string&>() != thread_id) co_return;
  }
  if (method == "turn/started") {
    auto handling = turn_started(params, thread_id, ctx);
    co_await std::move(handling);
  } else if (method == "item/agentMessage/delta") {
    auto handling = message_delta(params, thread_id, ctx);
    co_await std::move(handling);
  } else if (method == "item/started") {
    const auto& item = member(params, "item");
    if (item.is_null()) co_return;
    if (auto label = direct_session_progress::codex_item_progress(item)) {
      auto sending = dst::send_event(ctx, "codex", thread_id, "progress", progress_event(*label));
      co_await std::move(sending);
    }
  } else if (method == "turn/completed") {
    auto handling = turn_completed(params, thread_id, ctx);
    co_await std::move(handling);
  }
}

// The pump has ended: waiting requests fail, and a turn that was running can no longer end by
// itself, so it is failed and its session closed.
asio::awaitable<void> finish(const std::string& thread_id, const DirectSessionContext& ctx,
                             const dst::CodexWriter& writer) {
  {
    auto locking = writer.pending->mutex.lock();
    auto guard = co_await std::move(locking);
    writer.pending->slots.clear();
  }
  writer.queue.close();
  std::optional<std::string> stranded;
  {
    auto& registry = dst::codex_threads();
    auto locking = registry.mutex.lock();
    auto guard = co_await std::move(locking);
    auto it = registry.entries.find(thread_id);
    // Only this connection's entry: a newer session of the thread has a writer of its own.
    if (it != registry.entries.end() && it->second.writer.pending == writer.pending && it->second.active_turn_id)
      stranded = it->second.turn_text;
  }
  if (!stranded) co_return;
  auto ending = dst::end_codex_session(thread_id);
  co_await std::move(ending);
  base::log::warn(kTarget, "direct session: Codex thread {} lost its app server during a turn", thread_id);
  auto sending = dst::send_event(ctx, "codex", thread_id, "turn_failed",
                                 Value{{"error", std::string(kCodexGone)}, {"full_text", std::move(*stranded)}});
  co_await std::move(sending);
}

asio::awaitable<void> run_writer(std::shared_ptr<base::net::WebSocket> socket, dst::CodexWriter writer) {
  auto writing = cli_runner::codex_transport::run_codex_writer(socket, writer.queue,
                                                               std::make_shared<std::atomic<bool>>(false));
  co_await std::move(writing);
  socket->abort();
}

}  // namespace

std::string delta_text(const Value& params) {
  const auto& text = member(params, "text");
  if (text.is_string()) return text.get<std::string>();
  const auto& delta = member(params, "delta");
  if (delta.is_string()) return delta.get<std::string>();
  if (!delta.is_null()) {
    const auto& inner = member(delta, "text");
    if (inner.is_string()) return inner.get<std::string>();
  }
  const auto& item_text = member(member(params, "item"), "text");
  if (item_text.is_string()) return item_text.get<std::string>();
  return {};
}

std::optional<std::string> field_text(const Value& params, std::string_view key) {
  const auto& v = member(params, key);
  if (v.is_null()) return std::nullopt;
  if (v.is_string()) {
    if (v.get_ref<const std::string&>().empty()) return std::nullopt;
    return v.get<std::string>();
  }
  return base::json::dump(v);
}

asio::awaitable<void> handle_message(const std::string& text, const std::string& thread_id,
                                     const DirectSessionContext& ctx, const dst::CodexWriter& writer) {
  auto parsed = base::json::parse(text);
  if (!parsed || !parsed->is_object()) co_return;
  const auto& message = *parsed;
  const auto id = request_id_number(message);
  const auto& method = member(message, "method");
  if (id && message.contains("method")) {
    if (!method.is_string()) co_return;
    std::string lower = method.get<std::string>();
    for (auto& c : lower)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (lower.find("approv") == std::string::npos) co_return;
    auto forwarding = forward_approval(*id, message, thread_id, ctx);
    co_await std::move(forwarding);
  } else if (id) {
    auto completing = complete_reply(writer, *id, message);
    co_await std::move(completing);
  } else if (method.is_string()) {
    const auto& params = member(message, "params");
    auto handling = notification(method.get<std::string>(), params, thread_id, ctx);
    co_await std::move(handling);
  }
}

asio::awaitable<void> expire_approval(std::string thread_id, std::string approval_id, base::async::Clock& clock) {
  auto sleeping = clock.sleep_for(kApprovalLimit);
  co_await std::move(sleeping);
  std::optional<std::uint64_t> rpc_id;
  std::optional<dst::CodexWriter> writer;
  {
    auto& registry = dst::codex_threads();
    auto locking = registry.mutex.lock();
    auto guard = co_await std::move(locking);
    auto it = registry.entries.find(thread_id);
    if (it == registry.entries.end()) co_return;
    auto approval = it->second.pending_approvals.find(approval_id);
    if (approval == it->second.pending_approvals.end()) co_return;
    rpc_id = approval->second;
    it->second.pending_approvals.erase(approval);
    writer = it->second.writer;
  }
  (void)writer->queue.push(Value{{"id", *rpc_id}, {"jsonrpc", "2.0"}, {"result", {{"approved", false}}}});
}

asio::awaitable<void> pump_codex(std::shared_ptr<base::net::WebSocket> socket, std::string thread_id,
                                 DirectSessionContext ctx, dst::CodexWriter writer) {
  for (;;) {
    auto reading = socket->read();
    auto read = co_await std::move(reading);
    if (!read) break;  // the connection has ended (or broke): nothing more will come
    if (read->kind != base::net::WsMessage::Kind::Text) continue;
    try {
      auto handling = handle_message(read->data, thread_id, ctx, writer);
      co_await std::move(handling);
    } catch (const std::exception& e) {
      base::log::warn(kTarget, "direct session: Codex message of thread {} not handled: {}", thread_id, e.what());
    }
  }
  auto finishing = finish(thread_id, ctx, writer);
  co_await std::move(finishing);
}

void start_pump(const asio::any_io_executor& ex, std::shared_ptr<base::net::WebSocket> socket, std::string thread_id,
                DirectSessionContext ctx, dst::CodexWriter writer) {
  base::async::spawn(ex, run_writer(socket, writer), kTarget);
  base::async::spawn(ex, pump_codex(std::move(socket), std::move(thread_id), std::move(ctx), std::move(writer)),
                     kTarget);
}

}  // namespace app_lib::companion_core::direct_session_pump
