// The turn loop of a Codex runtime, the conversion of the app server's notifications into turn
// events, and the answers to the app server's own requests.
#include <boost/asio/this_coro.hpp>

#include "base/async/clock.hpp"
#include "base/async/runtime.hpp"
#include "base/json/text.hpp"
#include "base/log.hpp"
#include "app_lib/companion_core/cli_runner/codex_transport/child_tools.hpp"
#include "app_lib/companion_core/cli_runner/codex_transport/dynamic_tools.hpp"
#include "app_lib/companion_core/cli_runner/codex_transport/event_conversion.hpp"
#include "app_lib/companion_core/cli_runner/codex_transport/session.hpp"
#include "app_lib/companion_core/cli_runner/codex_transport/text_and_usage.hpp"
#include "app_lib/companion_core/cli_runner/native_permissions.hpp"

namespace app_lib::companion_core::cli_runner::codex_transport {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kMissingAssistant = "Codex completed the turn without returning an assistant message.";

bool is_reply(const Value& m) { return m.contains("id") && (m.contains("result") || m.contains("error")); }

std::string error_text(const Value& reply) { return "Codex JSON-RPC error: " + base::json::dump(reply["error"]); }

// A turn's result events name their turn (for the session reader only): one turn can be ended
// both by its turn/start reply and by its turn/completed notification.
Value with_turn_id(Value event, const Value& turn_id) {
  if (turn_id.is_string()) event["turn_id"] = turn_id;
  return event;
}

void write(CodexShared& shared, Value frame) { (void)shared.writer.push(std::move(frame)); }

// Requests of threads other than the runtime's own.
void answer_other_thread(CodexShared& shared, const Value& message, const std::string& thread) {
  const Value& id = message["id"];
  if (!native_children::is_known_child(*shared.native_children, thread)) {
    write(shared, rpc_error_reply(id, -32602, "Unknown native child thread"));
    return;
  }
  const Value& method = message["method"];
  if (method == "item/tool/requestUserInput" || method == "item/fileChange/requestApproval" ||
      method == "item/permissions/requestApproval" || method == "item/commandExecution/requestApproval") {
    route_user_input_request(shared, ServerRequest{id, method.get<std::string>(),
                                                   message.contains("params") ? message["params"] : Value(), thread});
    return;
  }
  if (method == "item/tool/call") {
    child_tools::ask_user_for_child(shared, id, thread, message.contains("params") ? message["params"] : Value());
    return;
  }
  write(shared, rpc_error_reply(id, -32601, "Native child request scope unavailable"));
}

// The reply of a steer, or the tracker's look at a reply or a turn notification. True when the
// message was a steer reply (and is done).
asio::awaitable<bool> track(CodexShared& shared, const Value& message) {
  auto locking = shared.tracker_mutex.lock();
  auto guard = co_await std::move(locking);
  TurnTracker& tracker = shared.tracker;
  if (is_reply(message)) {
    if (auto id = reply_id(message)) {
      auto it = tracker.steer_waiters.find(*id);
      if (it != tracker.steer_waiters.end()) {
        SteerWaiter waiter = std::move(it->second);
        tracker.steer_waiters.erase(it);
        SteerAck ack;
        const Value& turn_id = at_pointer(message, "/result/turnId");
        if (message.contains("error")) {
          ack = {SteerAck::Kind::Rejected, "Codex turn/steer rejected: " + base::json::dump(message["error"])};
        } else if (turn_id.is_string() && turn_id == waiter.expected_turn_id) {
          ack = {SteerAck::Kind::Accepted, {}};
        } else {
          ack = {SteerAck::Kind::Unconfirmed, "Codex turn/steer returned an unexpected turn identity"};
        }
        waiter.tx.send(std::move(ack));
        co_return true;
      }
      if (message.contains(Value::json_pointer("/result/turn"))) tracker.observe_turn(at_pointer(message, "/result/turn"), false);
    }
    co_return false;
  }
  const Value& method = member(message, "method");
  if (at_pointer(message, "/params/threadId") == shared.thread_id && (method == "turn/started" || method == "turn/completed") &&
      message.contains(Value::json_pointer("/params/turn")))
    tracker.observe_turn(at_pointer(message, "/params/turn"), method == "turn/completed");
  co_return false;
}

asio::awaitable<void> dispatch_reply(CodexShared& shared, const Value& message) {
  auto id = reply_id(message);
  if (!id) co_return;
  bool compaction = false;
  {
    auto locking = shared.compaction_ids_mutex.lock();
    auto guard = co_await std::move(locking);
    compaction = shared.compaction_request_ids.erase(*id) > 0;
  }
  if (compaction) {
    if (message.contains("error") && shared.compaction_running.exchange(false))
      shared.emit(Value{{"type", "korvel.compaction.failed"}, {"error", error_text(message)}});
    co_return;
  }
  std::optional<base::async::OneshotSender<TurnStartResult>> waiter;
  {
    auto locking = shared.turn_start_mutex.lock();
    auto guard = co_await std::move(locking);
    auto it = shared.turn_start_waiters.find(*id);
    if (it != shared.turn_start_waiters.end()) {
      waiter.emplace(std::move(it->second));
      shared.turn_start_waiters.erase(it);
    }
  }
  if (!waiter) co_return;
  waiter->send(turn_start_outcome(message));
  const Value& status = at_pointer(message, "/result/turn/status");
  if (message.contains("error")) {
    shared.emit(Value{{"type", "error"}, {"message", error_text(message)}});
  } else if ((status == "completed" || status == "interrupted") && !shared.assistant_seen.load()) {
    shared.emit(with_turn_id(Value{{"type", "turn.failed"}, {"thread_id", shared.thread_id},
                                   {"error", {{"message", kMissingAssistant}}}},
                             at_pointer(message, "/result/turn/id")));
  } else if (status == "failed") {
    shared.emit(with_turn_id(
        Value{{"type", "turn.failed"}, {"thread_id", shared.thread_id},
              {"error", {{"message", text_or(at_pointer(message, "/result/turn/error/message"), "Codex turn failed")}}}},
        at_pointer(message, "/result/turn/id")));
  }
}

asio::awaitable<void> close_path(CodexShared& shared) {
  std::map<std::uint64_t, base::async::OneshotSender<TurnStartResult>> starts;
  {
    auto locking = shared.turn_start_mutex.lock();
    auto guard = co_await std::move(locking);
    starts.swap(shared.turn_start_waiters);
  }
  for (auto& [id, tx] : starts) tx.send(std::unexpected(std::string("Codex WebSocket closed before turn/start acknowledgement")));
  std::map<std::uint64_t, SteerWaiter> steers;
  {
    auto locking = shared.tracker_mutex.lock();
    auto guard = co_await std::move(locking);
    steers.swap(shared.tracker.steer_waiters);
  }
  for (auto& [id, w] : steers) w.tx.send(SteerAck{SteerAck::Kind::Unconfirmed, "Codex WebSocket closed during steering"});
  native_children::close_registry(*shared.native_children);
  {
    // The proxy's dispatcher ends once this last sending end is gone.
    std::lock_guard lock(shared.tool_proxy_mutex);
    shared.tool_proxy.reset();
  }
  // Nothing can reach the app server any more: later requests fail at once instead of waiting
  // for an acknowledgement that cannot come.
  shared.writer.close();
  shared.emit(Value{{"type", "__transport_closed"}});
}

}  // namespace

TurnStartResult turn_start_outcome(const Value& reply) {
  if (reply.contains("error")) return std::unexpected(error_text(reply));
  if (at_pointer(reply, "/result/turn/status") == "failed")
    return std::unexpected(text_or(at_pointer(reply, "/result/turn/error/message"), "Codex turn failed"));
  return {};
}

void spawn_descendant_discovery(const std::shared_ptr<CodexShared>& shared, std::string_view failure_prefix) {
  auto ex = shared->writer.channel()->get_executor();
  base::async::spawn(
      ex,
      [](std::shared_ptr<native_children::NativeChildRegistry> registry, WriterQueue outbound,
         std::shared_ptr<native_children::RequestIds> ids, std::string prefix) -> asio::awaitable<void> {
        auto discovering = native_children::discover_native_descendants(registry, outbound, ids);
        auto done = co_await std::move(discovering);
        if (!done) base::log::warn(kTarget, "{}{}", prefix, done.error());
      }(shared->native_children, shared->writer, shared->next_request_id, std::string(failure_prefix)),
      kTarget);
}

void spawn_child_subscription(const std::shared_ptr<CodexShared>& shared, std::string child_id) {
  auto ex = shared->writer.channel()->get_executor();
  base::async::spawn(
      ex,
      [](std::shared_ptr<native_children::NativeChildRegistry> registry, WriterQueue outbound,
         std::shared_ptr<native_children::RequestIds> ids, std::string child) -> asio::awaitable<void> {
        auto resuming = native_children::resume_native_child(registry, outbound, child, native_children::take_id(*ids));
        auto resumed = co_await std::move(resuming);
        if (!resumed) base::log::warn(kTarget, "Codex native child subscription failed: {}", resumed.error());
      }(shared->native_children, shared->writer, shared->next_request_id, std::move(child_id)),
      kTarget);
}

asio::awaitable<void> run_codex_turn_loop(std::shared_ptr<CodexShared> shared) {
  for (bool first = true;; first = false) {
    // What the previous message taught about native children: activity of unknown sub-agent
    // threads asks for a discovery pass, newly registered children are resumed.
    if (!first) {
      auto& registry = *shared->native_children;
      if (registry.descendants_hinted.exchange(false) && native_children::note_discovery_request(registry))
        spawn_descendant_discovery(shared, "Codex activity descendant discovery failed: ");
      for (auto& child : native_children::take_resume_queue(registry)) spawn_child_subscription(shared, std::move(child));
    }
    if (shared->stop_flag->load()) break;
    auto reading = shared->socket->read();
    auto read = co_await std::move(reading);
    if (!read) {
      if (read.error().kind != base::net::ErrorKind::Closed && !shared->stop_flag->load())
        base::log::warn(kTarget, "Codex WS read failed: {}", read.error().text());
      break;
    }
    if (read->kind == base::net::WsMessage::Kind::Close) break;
    auto parsed = base::json::parse(message_text(*read));
    if (!parsed || !parsed->is_object()) continue;
    const Value& message = *parsed;

    const Value& thread = at_pointer(message, "/params/threadId");
    if (message.contains("id") && message.contains("method") && thread.is_string() && thread != shared->thread_id) {
      answer_other_thread(*shared, message, thread.get<std::string>());
      continue;
    }
    if (native_children::handle_child_notification(*shared->native_children, message)) continue;

    auto tracking = track(*shared, message);
    if (co_await std::move(tracking)) continue;

    if (is_reply(message)) {
      auto replying = dispatch_reply(*shared, message);
      co_await std::move(replying);
    } else if (message.contains("id")) {
      const Value& method = member(message, "method");
      route_user_input_request(*shared, ServerRequest{message["id"], method.is_string() ? method.get<std::string>() : "",
                                                      message.contains("params") ? message["params"] : Value::object(),
                                                      shared->thread_id});
    } else {
      const Value& method = member(message, "method");
      auto converting = convert_notification(*shared, method.is_string() ? method.get<std::string>() : "",
                                             message.contains("params") ? message["params"] : Value::object());
      co_await std::move(converting);
    }
  }
  auto closing = close_path(*shared);
  co_await std::move(closing);
}

asio::awaitable<void> watch_codex_compaction(std::shared_ptr<CodexShared> shared, std::uint64_t generation,
                                             std::uint64_t request_id) {
  auto sleeping = shared->clock->sleep_for(shared->durations.compaction_watch);
  co_await std::move(sleeping);
  if (shared->compaction_generation.load() != generation) co_return;
  if (!shared->compaction_running.exchange(false)) co_return;
  {
    auto locking = shared->compaction_ids_mutex.lock();
    auto guard = co_await std::move(locking);
    shared->compaction_request_ids.erase(request_id);
  }
  shared->emit(Value{{"type", "korvel.compaction.failed"}, {"error", "Codex compaction action timed out"}});
}

// --- notifications ---

asio::awaitable<void> handle_context_compacted(CodexShared& shared, const Value& params) {
  const Value& turn = member(params, "turnId");
  if (shared.compaction_running.load()) {
    if (turn.is_string()) {
      auto locking = shared.compaction_turns_mutex.lock();
      auto guard = co_await std::move(locking);
      shared.compaction_turn_ids.insert(turn.get<std::string>());
    }
    co_return;
  }
  shared.emit(Value{{"type", "__native_context_compacted"}, {"turn_id", turn.is_string() ? turn : Value()}});
}

asio::awaitable<void> convert_notification(CodexShared& shared, std::string method, Value params) {
  const bool scoped = method.starts_with("thread/") || method.starts_with("turn/") || method.starts_with("item/") ||
                      (params.is_object() && params.contains("threadId"));
  if (scoped && member(params, "threadId") != shared.thread_id) co_return;
  if (scoped && !member(params, "threadId").is_string()) co_return;

  if (method == "error") {
    std::string message;
    if (params.is_object() && params.contains("message")) message = text_or(params["message"], "Codex server error");
    else message = text_or(at_pointer(params, "/error/message"), "Codex server error");
    shared.emit(Value{{"type", "error"}, {"message", message}, {"error", member(params, "error")}});
  } else if (method == "turn/started") {
    const Value& id = at_pointer(params, "/turn/id");
    if (shared.compaction_running.load() && id.is_string()) {
      auto locking = shared.compaction_turns_mutex.lock();
      auto guard = co_await std::move(locking);
      shared.compaction_turn_ids.insert(id.get<std::string>());
    }
  } else if (method == "item/started") {
    Value item = params.contains("item") ? params["item"] : Value::object();
    shared.emit(Value{{"type", "item.started"}, {"item", normalize_codex_item(std::move(item))}});
  } else if (method == "item/completed") {
    Value item = params.contains("item") ? params["item"] : Value::object();
    if (member(item, "type") == "contextCompaction") {
      auto compacting = handle_context_compacted(shared, params);
      co_await std::move(compacting);
      auto locking = shared.usage_mutex.lock();
      auto guard = co_await std::move(locking);
      reset_context_usage(shared.context_usage);
      co_return;
    }
    if (member(item, "type") == "agentMessage" && member(item, "text").is_string()) {
      item["text"] = collapse_repeated_prefix(item["text"].get<std::string>());
      shared.assistant_seen.store(true);
      std::string id = notification_item_id(params, item);
      {
        auto locking = shared.buffers_mutex.lock();
        auto guard = co_await std::move(locking);
        shared.agent_message_buffers.erase(id);
      }
      item["id"] = std::move(id);
    }
    shared.emit(Value{{"type", "item.completed"}, {"item", normalize_codex_item(std::move(item))}});
  } else if (method == "item/agentMessage/delta") {
    auto delta = agent_message_delta_text(params);
    if (!delta || delta->empty()) co_return;
    const std::string id = notification_item_id(params, member(params, "item"));
    std::string text;
    {
      auto locking = shared.buffers_mutex.lock();
      auto guard = co_await std::move(locking);
      std::string& buffer = shared.agent_message_buffers[id];
      buffer = merge_agent_message_delta(buffer, *delta);
      text = buffer;
    }
    shared.assistant_seen.store(true);
    shared.emit(Value{{"type", "item.completed"},
                      {"_streaming", true},
                      {"item", {{"type", "agent_message"}, {"id", id}, {"text", std::move(text)}}}});
  } else if (method == "turn/completed") {
    const Value& turn_id = at_pointer(params, "/turn/id");
    const Value& status = at_pointer(params, "/turn/status");
    if (turn_id.is_string()) {
      bool recorded = false;
      {
        auto locking = shared.compaction_turns_mutex.lock();
        auto guard = co_await std::move(locking);
        recorded = shared.compaction_turn_ids.erase(turn_id.get<std::string>()) > 0;
      }
      if (recorded) {
        if (!shared.compaction_running.exchange(false)) co_return;
        if (status == "completed") shared.emit(Value{{"type", "korvel.compaction.completed"}});
        else
          shared.emit(Value{{"type", "korvel.compaction.failed"},
                            {"error", text_or(at_pointer(params, "/turn/error/message"), "Codex compaction did not complete")}});
        co_return;
      }
    }
    if (status == "failed") {
      const Value::json_pointer p("/turn/error");
      Value error = params.contains(p) ? params[p] : Value{{"message", "Codex turn failed"}};
      shared.emit(with_turn_id(Value{{"type", "turn.failed"}, {"thread_id", shared.thread_id}, {"error", std::move(error)}},
                               turn_id));
    } else if (!shared.assistant_seen.load()) {
      shared.emit(with_turn_id(Value{{"type", "turn.failed"}, {"thread_id", shared.thread_id},
                                     {"error", {{"message", kMissingAssistant}}}},
                               turn_id));
    } else {
      Value usage;
      {
        auto locking = shared.usage_mutex.lock();
        auto guard = co_await std::move(locking);
        usage = shared.context_usage;
      }
      shared.emit(with_turn_id(
          Value{{"type", "turn.completed"}, {"thread_id", shared.thread_id}, {"usage", std::move(usage)}}, turn_id));
    }
  } else if (method == "thread/compacted") {
    auto compacting = handle_context_compacted(shared, params);
    co_await std::move(compacting);
  } else if (method == "thread/tokenUsage/updated") {
    auto locking = shared.usage_mutex.lock();
    auto guard = co_await std::move(locking);
    shared.context_usage = apply_token_usage(shared.context_usage, params);
  } else if (method == "serverRequest/resolved") {
    shared.emit(Value{{"type", "__native_question_cancelled"}, {"request_id", member(params, "requestId")}});
  } else if (method == "mcpServer/startupStatus/updated") {
    const std::string name = text_or(member(params, "name"), "?");
    const std::string status = text_or(member(params, "status"), "?");
    const Value& error = member(params, "error");
    if (error.is_string() && !error.get_ref<const std::string&>().empty())
      base::log::warn(kTarget, "Codex MCP server {} failed: {}", name, error.get<std::string>());
    else
      base::log::info(kTarget, "Codex MCP server {}: {}", name, status);
  }
}

// --- server requests ---

std::optional<std::string> queue_tool_call(CodexShared& shared, DynamicToolCall call) {
  std::shared_ptr<dynamic_tools::SenderEnd<DynamicToolCall>> proxy;
  {
    std::lock_guard lock(shared.tool_proxy_mutex);
    proxy = shared.tool_proxy;
  }
  if (!proxy) return std::string(dynamic_tools::kProxyUnavailable);
  if (!proxy->push(std::move(call))) return std::string(dynamic_tools::kProxyStopped);
  return std::nullopt;
}

std::expected<DynamicToolCall, std::string> parse_dynamic_tool_call(Value request_id, const std::string& thread_id,
                                                                     const Value& params) {
  const Value& thread = member(params, "threadId");
  if (!thread.is_string()) return std::unexpected(std::string("dynamic tool call is missing threadId"));
  if (thread != thread_id) return std::unexpected(std::string("dynamic tool call has an unexpected threadId"));
  const Value& tool = member(params, "tool");
  if (!tool.is_string()) return std::unexpected(std::string("dynamic tool call is missing tool"));
  Value arguments = Value::object();
  if (params.contains("arguments")) {
    if (!params["arguments"].is_object())
      return std::unexpected(std::string("dynamic tool arguments must be an object"));
    arguments = params["arguments"];
  }
  DynamicToolCall call;
  call.thread_id = thread_id;
  call.tool = tool.get<std::string>();
  if (member(params, "namespace").is_string()) call.ns = params["namespace"].get<std::string>();
  call.request_id = std::move(request_id);
  call.arguments = std::move(arguments);
  return call;
}

Value dynamic_tool_text_result(const std::string& message) {
  return Value{{"contentItems", Value::array({Value{{"type", "inputText"},
                                                    {"text", "Korvel tool call failed: " + message}}})},
               {"success", false}};
}

std::optional<Value> tool_spec_from_mcp(const Value& tools, const std::string& name) {
  if (!tools.is_object() || !tools.contains(name)) return std::nullopt;
  const Value& listing = tools[name];
  return Value{{"type", "function"},
               {"name", name},
               {"description", text_or(member(listing, "description"), "")},
               {"inputSchema", listing.is_object() && listing.contains("inputSchema")
                                   ? listing["inputSchema"]
                                   : Value{{"type", "object"}, {"properties", Value::object()}}},
               {"deferLoading", false}};
}

void route_user_input_request(CodexShared& shared, ServerRequest request) {
  if (request.method == "item/tool/call") {
    shared.emit(Value{{"type", "__turn_activity"}});
    auto call = parse_dynamic_tool_call(request.id, request.thread_id, request.params);
    if (!call) {
      write(shared, rpc_result_reply(request.id, dynamic_tool_text_result(call.error())));
      return;
    }
    if (auto failure = queue_tool_call(shared, std::move(*call)))
      write(shared, rpc_result_reply(request.id, dynamic_tool_text_result(*failure)));
    return;
  }
  if (request.method == "item/tool/requestUserInput") {
    if (member(request.params, "threadId") != request.thread_id) {
      write(shared, rpc_error_reply(request.id, -32602, "Question thread mismatch"));
      return;
    }
    Value event{{"type", "__native_question"},
                {"runtime", "codex"},
                {"request_id", request.id},
                {"native_id", request.thread_id},
                {"questions", member(request.params, "questions")}};
    const Value& turn = member(request.params, "turnId");
    if (turn.is_string() && !turn.get_ref<const std::string&>().empty() && turn.get_ref<const std::string&>().size() <= 255)
      event["native_run_id"] = turn;
    shared.emit(std::move(event));
    return;
  }
  if (native_permissions::answer_codex_approval(request.id, request.method, request.params, shared.writer,
                                                shared.events))
    return;
  // An unknown request is refused, never approved: the program cannot know what it would allow.
  write(shared, rpc_error_reply(request.id, -32601, std::string(kUnsupportedRequest)));
}

// --- interrupts ---

asio::awaitable<void> send_parent_interrupt(std::shared_ptr<CodexShared> shared) {
  std::optional<std::string> active;
  {
    auto locking = shared->tracker_mutex.lock();
    auto guard = co_await std::move(locking);
    active = shared->tracker.active_turn;
  }
  if (active) {
    const std::uint64_t id = shared->take_request_id();
    auto [tx, rx] = base::async::oneshot<SteerAck>();
    // The interrupt's reply is matched like a steer reply against the running turn's id: an
    // acknowledgement is any reply without an error.
    {
      auto locking = shared->tracker_mutex.lock();
      auto guard = co_await std::move(locking);
      shared->tracker.steer_waiters.insert_or_assign(id, SteerWaiter{"", std::move(tx)});
    }
    auto pushed = shared->writer.push(
        rpc_request(id, "turn/interrupt", Value{{"threadId", shared->native_children->root_thread_id},
                                                {"turnId", *active}}));
    std::optional<std::string> failure;
    if (!pushed) {
      failure = "Native transport closed; delivery unknown";
    } else {
      auto waiting = base::async::with_timeout(*shared->clock, shared->durations.interrupt_ack, rx.receive());
      auto answer = co_await std::move(waiting);
      if (!answer) failure = "Native request acknowledgement timed out; delivery unknown";
      else if (!*answer) failure = "Native transport closed; delivery unknown";
      else if ((*answer)->kind == SteerAck::Kind::Rejected) failure = (*answer)->text;
      else if ((*answer)->text == "Codex WebSocket closed during steering") failure = "Native transport closed; delivery unknown";
    }
    if (failure) {
      auto locking = shared->tracker_mutex.lock();
      auto guard = co_await std::move(locking);
      shared->tracker.steer_waiters.erase(id);
      guard.unlock();
      base::log::warn(kTarget, "Codex parent interruption not acknowledged: {}", *failure);
      co_return;
    }
  }
  if (native_children::child_snapshot_count(*shared->native_children) == 0) shared->stop_flag->store(true);
}

}  // namespace app_lib::companion_core::cli_runner::codex_transport
