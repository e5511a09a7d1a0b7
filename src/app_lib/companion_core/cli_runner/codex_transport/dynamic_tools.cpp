#include "app_lib/companion_core/cli_runner/codex_transport/dynamic_tools.hpp"

#include <algorithm>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "base/async/clock.hpp"
#include "base/async/runtime.hpp"
#include "base/json/text.hpp"
#include "base/log.hpp"
#include "app_lib/companion_core/cli_runner/codex_transport/text_and_usage.hpp"

namespace app_lib::companion_core::cli_runner::codex_transport::dynamic_tools {

namespace asio = boost::asio;

namespace {

std::string timeout_text(std::uint64_t id) { return fmt::format("timeout waiting for Codex control RPC {}", id); }

asio::awaitable<std::expected<Value, std::string>> request(base::net::WebSocket& socket, base::async::Clock& clock,
                                                          std::uint64_t id, std::string method, Value params) {
  auto sending = send_control_frame(socket, rpc_request(id, std::move(method), std::move(params)));
  auto sent = co_await std::move(sending);
  if (!sent) co_return std::unexpected(sent.error());
  auto waiting = wait_for_control_reply(socket, clock, id, kOpeningReplyLimit);
  co_return co_await std::move(waiting);
}

std::uint64_t millis_since(base::async::Clock& clock, base::async::Clock::TimePoint start) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - start).count());
}

Value failure_result(const std::string& text) { return dynamic_tool_text_result(text); }

bool is_eager(const std::string& tool) {
  return std::find(kEagerToolNames.begin(), kEagerToolNames.end(), tool) != kEagerToolNames.end();
}

Value control_request(const DynamicToolCall& call, std::uint64_t id) {
  Value params{{"threadId", call.thread_id}, {"server", "korvel-core"}, {"tool", call.tool}, {"arguments", call.arguments}};
  if (call.worker_thread_id) params["_meta"] = Value{{"korvel/codexWorkerThreadId", *call.worker_thread_id}};
  return rpc_request(id, "mcpServer/tool/call", std::move(params));
}

// The call's outcome: the converted result, or the failure text.
asio::awaitable<std::expected<Value, std::string>> carry_call(const DynamicToolCall& call,
                                                             const ControlOutboundQueue& outbound,
                                                             PendingControlReplies& pending, std::uint64_t id,
                                                             base::async::Clock& clock) {
  if (call.ns && !call.ns->empty()) co_return std::unexpected(std::string("namespaced dynamic tools are not supported"));
  if (!is_eager(call.tool)) co_return std::unexpected("unsupported eager Korvel tool: " + call.tool);
  if (!call.arguments.is_object()) co_return std::unexpected(std::string("dynamic tool arguments must be an object"));
  const auto wait = reply_wait(call.tool, call.arguments);
  auto [tx, rx] = base::async::oneshot<Value>();
  if (!pending.insert(id, std::move(tx))) co_return std::unexpected(std::string(kControlClosed));
  if (!outbound->push(control_request(call, id))) {
    pending.remove(id);
    co_return std::unexpected(std::string(kControlClosed));
  }
  auto waiting = base::async::with_deadline(clock, clock.now() + wait, rx.receive());
  auto answer = co_await std::move(waiting);
  if (!answer) {
    pending.remove(id);
    co_return std::unexpected(timeout_text(id));
  }
  if (!*answer) co_return std::unexpected(std::string(kControlClosed));
  const Value& reply = **answer;
  if (reply.is_object() && reply.contains("error"))
    co_return std::unexpected("Codex JSON-RPC error: " + base::json::dump(reply["error"]));
  co_return convert_mcp_result(reply.is_object() && reply.contains("result") ? reply["result"] : Value());
}

}  // namespace

// --- opening ---

asio::awaitable<std::expected<void, std::string>> send_control_frame(base::net::WebSocket& socket, Value message) {
  auto sending = socket.send_text(base::json::dump(message));
  auto sent = co_await std::move(sending);
  if (!sent) co_return std::unexpected("send Codex control RPC: " + sent.error().text());
  co_return std::expected<void, std::string>{};
}

asio::awaitable<std::expected<Value, std::string>> wait_for_control_reply(base::net::WebSocket& socket,
                                                                         base::async::Clock& clock, std::uint64_t id,
                                                                         std::chrono::nanoseconds limit) {
  const auto deadline = clock.now() + limit;
  for (;;) {
    if (clock.now() >= deadline) co_return std::unexpected(timeout_text(id));
    auto reading = base::async::with_deadline(clock, deadline, socket.read());
    auto read = co_await std::move(reading);
    if (!read) co_return std::unexpected(timeout_text(id));
    auto& message = *read;
    if (!message) {
      if (message.error().kind == base::net::ErrorKind::Closed) co_return std::unexpected(std::string(kControlClosed));
      co_return std::unexpected("read Codex control RPC: " + message.error().text());
    }
    if (message->kind == base::net::WsMessage::Kind::Close) continue;
    auto parsed = base::json::parse(message_text(*message));
    if (!parsed) co_return std::unexpected("parse Codex control RPC: " + parsed.error());
    if (reply_id(*parsed) != id) continue;
    if (parsed->contains("error"))
      co_return std::unexpected("Codex JSON-RPC error: " + base::json::dump((*parsed)["error"]));
    co_return std::move(*parsed);
  }
}

std::vector<Value> collect_eager_tool_specs(const Value& listing_result) {
  std::vector<Value> specs;
  const Value& data = member(listing_result, "data");
  if (!data.is_array()) return specs;
  for (const auto& entry : data) {
    if (member(entry, "name") != "korvel-core") continue;
    const Value& tools = member(entry, "tools");
    if (!tools.is_object()) return specs;
    for (auto name : kEagerToolNames)
      if (auto spec = tool_spec_from_mcp(tools, std::string(name))) specs.push_back(std::move(*spec));
    return specs;
  }
  return specs;
}

asio::awaitable<std::expected<OpenedControl, std::string>> open_control_socket(std::string url,
                                                                               base::async::Clock& clock) {
  auto connecting = base::net::WebSocket::connect(url);
  auto connected = co_await std::move(connecting);
  if (!connected) co_return std::unexpected("connect dynamic-tool control socket: " + connected.error().text());
  auto socket = std::make_shared<base::net::WebSocket>(std::move(*connected));

  auto initializing = request(*socket, clock, 1, "initialize",
                              Value{{"clientInfo", {{"name", "korvel-dynamic-tools"}, {"version", "1.0.0"}}},
                                    {"capabilities", {{"experimentalApi", true}}}});
  auto init = co_await std::move(initializing);
  if (!init) co_return std::unexpected(init.error());
  auto notifying = send_control_frame(*socket, Value{{"jsonrpc", "2.0"}, {"method", "initialized"}});
  auto notified = co_await std::move(notifying);
  if (!notified) co_return std::unexpected(notified.error());
  auto listing = request(*socket, clock, 2, "mcpServerStatus/list", Value{{"detail", "toolsAndAuthOnly"}, {"limit", 50}});
  auto listed = co_await std::move(listing);
  if (!listed) co_return std::unexpected(listed.error());
  auto specs = collect_eager_tool_specs(listed->contains("result") ? (*listed)["result"] : Value());
  if (specs.size() != kEagerToolNames.size()) co_return std::unexpected(std::string(kMissingSchemas));
  co_return OpenedControl{DynamicToolControlSocket{std::move(socket), 10}, std::move(specs)};
}

asio::awaitable<EagerToolPreload> preload_eager_tools(std::string url, base::async::Clock& clock) {
  const auto started = clock.now();
  auto opening = base::async::with_deadline(clock, started + kPreloadBudget, open_control_socket(std::move(url), clock));
  auto opened = co_await std::move(opening);
  std::string failure;
  // An opening that failed once the budget was spent (its own 2 s wait ends at the same
  // moment or later) is reported as the budget running out.
  if (!opened || (!*opened && clock.now() >= started + kPreloadBudget)) {
    failure = "eager Korvel tool preload exceeded 2s";
  } else if (!*opened) {
    failure = opened->error();
  } else {
    base::log::info(kTarget, "Preloading {} eager Korvel tools for Codex (listed in {}ms)", (*opened)->specs.size(),
                    millis_since(clock, started));
    co_return EagerToolPreload{std::move((*opened)->control), std::move((*opened)->specs)};
  }
  base::log::warn(kTarget, "Codex eager Korvel tool preload unavailable; using tool_search fallback: {}", failure);
  co_return EagerToolPreload{};
}

// --- pending replies ---

bool PendingControlReplies::insert(std::uint64_t id, base::async::OneshotSender<Value> slot) {
  std::lock_guard lock(mutex_);
  if (closed_) return false;
  slots_.insert_or_assign(id, std::move(slot));
  return true;
}

void PendingControlReplies::remove(std::uint64_t id) {
  std::optional<base::async::OneshotSender<Value>> slot;
  std::lock_guard lock(mutex_);
  if (auto it = slots_.find(id); it != slots_.end()) {
    slot.emplace(std::move(it->second));
    slots_.erase(it);
  }
}

bool PendingControlReplies::complete(std::uint64_t id, Value reply) {
  std::optional<base::async::OneshotSender<Value>> slot;
  {
    std::lock_guard lock(mutex_);
    auto it = slots_.find(id);
    if (it == slots_.end()) return false;
    slot.emplace(std::move(it->second));
    slots_.erase(it);
  }
  slot->send(std::move(reply));
  return true;
}

void PendingControlReplies::close() {
  std::map<std::uint64_t, base::async::OneshotSender<Value>> dropped;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    dropped.swap(slots_);
  }
  // Dropping the slots outside the lock wakes every waiting call.
}

std::size_t PendingControlReplies::size() const {
  std::lock_guard lock(mutex_);
  return slots_.size();
}

// --- proxy ---

ToolProxyQueue start_tool_proxy(DynamicToolControlSocket control, WriterQueue codex, base::async::Clock& clock) {
  auto ex = codex.channel()->get_executor();
  auto calls = base::async::make_unbounded_channel<std::optional<DynamicToolCall>>(ex);
  auto outbound = base::async::make_unbounded_channel<std::optional<Value>>(ex);
  auto pending = std::make_shared<PendingControlReplies>();
  base::async::spawn(ex, run_proxy_task_a(control.connection, outbound), kTarget);
  base::async::spawn(ex, run_proxy_task_b(control.connection, pending), kTarget);
  base::async::spawn(ex,
                     run_proxy_task_c(calls, std::make_shared<SenderEnd<Value>>(outbound), pending, std::move(codex),
                                      control.next_control_id, &clock),
                     kTarget);
  return std::make_shared<SenderEnd<DynamicToolCall>>(calls);
}

asio::awaitable<void> run_proxy_task_a(Socket connection, std::shared_ptr<MarkedChannel<Value>> outbound) {
  struct Closing {
    std::shared_ptr<MarkedChannel<Value>>& ch;
    ~Closing() { ch->close(); }
  } closing{outbound};
  for (;;) {
    auto receiving = base::async::receive(*outbound);
    auto next = co_await std::move(receiving);
    if (!next || !*next) co_return;
    auto sending = send_control_frame(*connection, std::move(**next));
    auto sent = co_await std::move(sending);
    if (!sent) co_return;
  }
}

asio::awaitable<void> run_proxy_task_b(Socket connection, std::shared_ptr<PendingControlReplies> pending) {
  struct Closing {
    PendingControlReplies& p;
    ~Closing() { p.close(); }
  } closing{*pending};
  for (;;) {
    auto reading = connection->read();
    auto read = co_await std::move(reading);
    if (!read || read->kind == base::net::WsMessage::Kind::Close) co_return;
    auto parsed = base::json::parse(message_text(*read));
    if (!parsed || !parsed->is_object()) continue;
    if (auto id = reply_id(*parsed)) pending->complete(*id, std::move(*parsed));
  }
}

asio::awaitable<void> run_proxy_task_c(std::shared_ptr<MarkedChannel<DynamicToolCall>> calls,
                                       ControlOutboundQueue outbound, std::shared_ptr<PendingControlReplies> pending,
                                       WriterQueue codex, std::uint64_t counter, base::async::Clock* clock) {
  struct Closing {
    std::shared_ptr<MarkedChannel<DynamicToolCall>>& ch;
    ~Closing() { ch->close(); }
  } closing{calls};
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto receiving = base::async::receive(*calls);
    auto next = co_await std::move(receiving);
    if (!next || !*next) co_return;
    ++counter;
    base::async::spawn(ex, handle_dynamic_tool_call(std::move(**next), outbound, pending, counter, codex, *clock),
                       kTarget);
  }
}

// --- calls ---

std::int64_t ask_user_deadline_seconds(const Value& arguments) {
  const Value& timeout = member(arguments, "timeout_seconds");
  if (!timeout.is_number_unsigned() && !(timeout.is_number_integer() && timeout.get<std::int64_t>() >= 0)) return 86460;
  const std::uint64_t seconds = timeout.get<std::uint64_t>();
  return static_cast<std::int64_t>(std::clamp<std::uint64_t>(seconds, 60, 604800)) + 60;
}

std::chrono::seconds reply_wait(const std::string& tool, const Value& arguments) {
  if (tool == "ask_user") return std::chrono::seconds(ask_user_deadline_seconds(arguments));
  if (tool == "desktop_interact") return std::chrono::seconds(604860);
  return std::chrono::seconds(610);
}

asio::awaitable<void> handle_dynamic_tool_call(DynamicToolCall call, ControlOutboundQueue outbound,
                                               std::shared_ptr<PendingControlReplies> pending, std::uint64_t control_id,
                                               WriterQueue codex, base::async::Clock& clock) {
  auto carrying = carry_call(call, outbound, *pending, control_id, clock);
  auto outcome = co_await std::move(carrying);
  // The call no longer needs the control connection: its sending end goes before Codex is
  // answered, so the writer can end as soon as the last call has.
  outbound.reset();
  (void)codex.push(rpc_result_reply(call.request_id, outcome ? std::move(*outcome) : failure_result(outcome.error())));
}

Value convert_mcp_result(const Value& result) {
  Value items = Value::array();
  const Value& content = member(result, "content");
  if (content.is_array()) {
    for (const auto& element : content) {
      const Value& type = member(element, "type");
      const Value& data = member(element, "data");
      if (type == "image" && data.is_string()) {
        const Value& mime = member(element, "mimeType");
        const std::string media = mime.is_string() ? mime.get<std::string>() : std::string("image/png");
        items.push_back(Value{{"type", "inputImage"}, {"imageUrl", "data:" + media + ";base64," + data.get<std::string>()}});
      } else if (type == "text") {
        const Value& text = member(element, "text");
        items.push_back(Value{{"type", "inputText"}, {"text", text.is_string() ? text.get<std::string>() : std::string()}});
      } else {
        items.push_back(Value{{"type", "inputText"}, {"text", base::json::dump(element)}});
      }
    }
  }
  if (items.empty()) {
    std::string text;
    if (result.is_object() && result.contains("structuredContent")) text = base::json::dump(result["structuredContent"]);
    items.push_back(Value{{"type", "inputText"}, {"text", std::move(text)}});
  }
  const Value& is_error = member(result, "isError");
  return Value{{"contentItems", std::move(items)}, {"success", !(is_error.is_boolean() && is_error.get<bool>())}};
}

}  // namespace app_lib::companion_core::cli_runner::codex_transport::dynamic_tools
