#include "app_lib/companion_core/cli_runner/codex_transport/native_children.hpp"

#include <algorithm>

#include "base/async/clock.hpp"
#include "base/text/utf8.hpp"
#include "app_lib/companion_core/cli_runner/codex_transport/native_control_relay.hpp"
#include "app_lib/companion_core/cli_runner/codex_transport/text_and_usage.hpp"

namespace app_lib::companion_core::cli_runner::codex_transport::native_children {

namespace asio = boost::asio;
namespace shared_children = cli_runner::native_children;

namespace {

constexpr std::string_view kLiveStatuses[] = {"active", "pendingInit", "running"};
constexpr std::string_view kRestingStatuses[] = {"idle", "failed", "paused", "stopped", "completed", "interrupted"};
constexpr std::string_view kToolItemTypes[] = {"webSearch", "fileChange", "mcpToolCall", "dynamicToolCall", "commandExecution"};

template <std::size_t N>
bool one_of(const std::string& s, const std::string_view (&set)[N]) {
  return std::find(std::begin(set), std::end(set), s) != std::end(set);
}

std::optional<std::string> text(const Value& v) {
  if (v.is_string()) return v.get<std::string>();
  return std::nullopt;
}

std::string text_or_empty(const Value& v) { return v.is_string() ? v.get<std::string>() : std::string(); }

const Value& at(const Value& v, std::initializer_list<std::string_view> path) {
  const Value* cur = &v;
  for (auto key : path) cur = &member(*cur, key);
  return *cur;
}

std::optional<std::string> bounded_id(const Value& v) {
  if (!v.is_string()) return std::nullopt;
  const auto& s = v.get_ref<const std::string&>();
  if (s.empty() || s.size() > 255) return std::nullopt;
  return s;
}

std::optional<std::uint64_t> as_u64(const Value& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
  return std::nullopt;
}

Value nullable(const std::optional<std::uint64_t>& v) { return v ? Value(*v) : Value(); }

// (used, window) of a tokenUsage value.
std::pair<std::optional<std::uint64_t>, std::optional<std::uint64_t>> parse_token_usage(const Value& usage) {
  std::optional<std::uint64_t> used = as_u64(at(usage, {"last", "totalTokens"}));
  if (!used) {
    auto input = as_u64(at(usage, {"last", "inputTokens"}));
    if (input) {
      auto output = as_u64(at(usage, {"last", "outputTokens"})).value_or(0);
      used = *input > UINT64_MAX - output ? UINT64_MAX : *input + output;
    }
  }
  std::optional<std::uint64_t> window = as_u64(member(usage, "modelContextWindow"));
  if (window == std::optional<std::uint64_t>(0)) window.reset();
  return {used, window};
}

std::optional<std::string> last_in_progress_turn(const Value& turns) {
  if (!turns.is_array()) return std::nullopt;
  for (auto it = turns.rbegin(); it != turns.rend(); ++it)
    if (member(*it, "status") == "inProgress") return text(member(*it, "id"));
  return std::nullopt;
}

}  // namespace

// --- queries ---

bool has_recent_pending_control(NativeChildRegistry& registry) {
  const auto now = registry.clock->now();
  std::lock_guard lock(registry.relay_mutex);
  for (const auto& [id, control] : registry.relay_state.pending_controls)
    if (std::chrono::duration_cast<std::chrono::seconds>(now - control.created).count() <= 119) return true;
  return false;
}

std::size_t child_snapshot_count(NativeChildRegistry& registry) {
  bool discovering = false;
  {
    std::lock_guard lock(registry.flags_mutex);
    discovering = registry.discovery_running;
  }
  const bool control = has_recent_pending_control(registry);
  std::size_t count = 0;
  {
    std::lock_guard lock(registry.children_mutex);
    for (const auto& [id, entry] : registry.children)
      if (one_of(entry.status, kLiveStatuses)) ++count;
  }
  return count + ((discovering || control) ? 1 : 0);
}

std::vector<NativeChildSnapshot> snapshot_children(NativeChildRegistry& registry) {
  std::vector<NativeChildSnapshot> out;
  std::lock_guard children(registry.children_mutex);
  std::lock_guard identities(registry.identity_mutex);
  for (const auto& [id, entry] : registry.children) {
    if (!one_of(entry.status, kLiveStatuses)) continue;
    auto identity = registry.identity_table.find(id);
    if (identity == registry.identity_table.end()) continue;
    NativeChildSnapshot snap;
    snap.native_id = id;
    snap.parent_native_id = entry.parent_native_id;
    snap.identity = identity->second;
    snap.turn_id = entry.active_turn_id;
    out.push_back(std::move(snap));
  }
  return out;
}

bool note_discovery_request(NativeChildRegistry& registry) {
  std::lock_guard lock(registry.flags_mutex);
  if (!registry.discovery_running) {
    registry.discovery_running = true;
    return true;
  }
  registry.discovery_again = true;
  return false;
}

std::vector<std::string> take_resume_queue(NativeChildRegistry& registry) {
  std::lock_guard lock(registry.resume_mutex);
  return std::exchange(registry.resume_queue, {});
}

bool is_known_child(NativeChildRegistry& registry, const std::string& native_id) {
  std::lock_guard lock(registry.children_mutex);
  return registry.children.contains(native_id);
}

NativeChildEntry* find_child(Children& children, const std::string& native_id) {
  auto it = children.find(native_id);
  return it == children.end() ? nullptr : &it->second;
}

bool is_own_thread(const NativeChildRegistry& registry, const std::string& thread_id, const Children& children) {
  return thread_id == registry.root_thread_id || children.contains(thread_id);
}

void close_registry(NativeChildRegistry& registry) {
  std::map<std::uint64_t, base::async::OneshotSender<Value>> dropped;
  {
    // Under the pending lock, so no request registers after the swap and waits for a reply
    // that can no longer come.
    std::lock_guard lock(registry.pending_mutex);
    registry.closed.store(true);
    dropped.swap(registry.pending_requests);
  }
}

std::string first_identity_for_native_id_locked(NativeChildRegistry& registry, const std::string& native_id,
                                                const std::string& candidate) {
  std::lock_guard lock(registry.identity_mutex);
  return shared_children::first_identity_for_native_id(registry.identity_table, native_id, candidate);
}

// --- events ---

Value native_subagent_event(const std::string& event_name, const std::string& native_id, const std::string& parent_id) {
  return Value{{"type", "native_subagent"}, {"provider", "codex"}, {"event", event_name},
               {"native_id", native_id}, {"parent_native_id", parent_id}};
}

Value describe_tool_activity(const std::string& call_id, const std::string& tool, bool completed, const Value& input) {
  return Value{{"id", "tool:" + call_id}, {"role", "assistant"},
               {"text", (completed ? "Finished " : "Using ") + tool},
               {"final", completed}, {"activity_kind", "tool_call"}, {"tool_name", tool}, {"tool_input", input}};
}

void emit_child_event(NativeChildRegistry& registry, Value event, const Value& context,
                      const std::optional<std::string>& model) {
  if (!event.is_object()) event = Value::object();
  event.erase("raw");
  const std::string native_id = text_or_empty(member(event, "native_id"));
  const std::string message_id = text_or_empty(at(event, {"message", "id"}));
  std::optional<std::string> turn = bounded_id(member(context, "turnId"));
  if (!turn) turn = bounded_id(at(context, {"turn", "id"}));
  std::lock_guard lock(registry.turn_index_mutex);
  const bool from_context = turn.has_value();
  if (!turn) {
    if (auto it = registry.turn_index.find({native_id, message_id}); it != registry.turn_index.end()) turn = it->second;
  } else if (!message_id.empty()) {
    if (registry.turn_index.size() > NativeChildRegistry::kTurnIndexBound) registry.turn_index.clear();
    registry.turn_index[{native_id, message_id}] = *turn;
  }
  (void)from_context;
  const Value& started = member(context, "run_started");
  shared_children::native_event_contract_json(event, turn, "provider_turn", started.is_boolean() && started.get<bool>(),
                                              model);
  const Value& started_at = at(context, {"turn", "startedAt"});
  if (turn && started_at.is_number()) event["native_run_started_at"] = started_at;
  const Value& status = at(context, {"status", "type"});
  std::string occupancy;
  if (status == "active") occupancy = "running";
  else if (status == "idle") occupancy = "retained";
  else if (status == "notLoaded") occupancy = "released";
  if (!occupancy.empty())
    event["occupancy"] = Value{{"state", occupancy}, {"scope", "provider_runtime"}, {"evidence", "thread/status/changed"}};
  if (registry.events) base::async::try_send(*registry.events, std::move(event));
}

void emit_child_state_event(NativeChildRegistry& registry, const std::string& native_id, const NativeChildEntry& entry,
                            const std::string& event_name, const Value& context,
                            const std::optional<std::string>& message_text, const std::optional<std::string>& prompt) {
  if (event_name == "status" && one_of(entry.status, kRestingStatuses)) {
    std::lock_guard lock(registry.stream_mutex);
    for (auto& message : shared_children::append_child_message(registry.stream, registry.clock->now(), native_id)) {
      Value flushed = native_subagent_event("message", native_id, entry.parent_native_id);
      flushed["message"] = std::move(message);
      emit_child_event(registry, std::move(flushed), Value(), entry.model);
    }
  }
  Value event = native_subagent_event(event_name, native_id, entry.parent_native_id);
  event["status"] = entry.status;
  event["message"] = nullptr;
  if (message_text) {
    const Value& phase = member(context, "phase");
    event["message"] = Value{{"id", member(context, "id")}, {"role", "assistant"}, {"text", *message_text},
                             {"final", phase.is_null() || phase == "final_answer"}};
  }
  event["prompt"] = prompt ? Value(*prompt) : Value();
  if (event_name == "status") {
    const Value& error = at(context, {"turn", "error"});
    if (!error.is_null()) event["error"] = error;
  }
  if (event_name == "started") {
    if (member(context, "restored") == true) event.erase("status");
    const Value& thread = member(context, "thread");
    if (auto task = spawn_accepted_task_id(thread)) event["accepted_task_id"] = *task;
    if (auto title = spawn_agent_title(thread)) event["title"] = *title;
  }
  emit_child_event(registry, std::move(event), context, entry.model);
}

void register_started_child(NativeChildRegistry& registry, const std::string& child_id, const std::string& parent_id,
                            const Value& context, const std::optional<std::string>& prompt, Children& children) {
  if (child_id.empty() || child_id == registry.root_thread_id || children.contains(child_id)) return;
  if (parent_id != registry.root_thread_id && !children.contains(parent_id)) return;
  NativeChildEntry entry;
  entry.parent_native_id = parent_id;
  entry.model = text(at(context, {"thread", "model"}));
  if (!entry.model) entry.model = text(member(context, "model"));
  emit_child_state_event(registry, child_id, entry, "started", context, std::nullopt, prompt);
  children.emplace(child_id, std::move(entry));
  std::lock_guard lock(registry.resume_mutex);
  registry.resume_queue.push_back(child_id);
}

void emit_context_usage(NativeChildRegistry& registry, const std::string& native_id, NativeChildEntry& entry,
                        std::optional<std::uint64_t> used, std::optional<std::uint64_t> window, const Value& context) {
  if (used == entry.last_context_used && window == entry.last_context_window) return;
  entry.last_context_used = used;
  entry.last_context_window = window;
  Value event = native_subagent_event("context_usage", native_id, entry.parent_native_id);
  event["context_used_tokens"] = nullable(used);
  event["context_window_max"] = nullable(window);
  emit_child_event(registry, std::move(event), context, entry.model);
}

bool register_listed_thread(NativeChildRegistry& registry, Children& children, const Value& element) {
  const std::string parent = text_or_empty(member(element, "parentThreadId"));
  if (!is_own_thread(registry, parent, children)) return true;
  register_started_child(registry, text_or_empty(member(element, "id")), parent,
                         Value{{"restored", true}, {"thread", element}}, std::nullopt, children);
  return false;
}

std::optional<std::string> spawn_agent_title(const Value& thread) {
  const Value& path = at(thread, {"source", "subAgent", "thread_spawn", "agent_path"});
  if (!path.is_string()) return std::nullopt;
  const auto& s = path.get_ref<const std::string&>();
  const auto slash = s.rfind('/');
  if (slash == std::string::npos) return std::nullopt;
  return s.substr(slash + 1);
}

std::optional<std::string> spawn_accepted_task_id(const Value& thread) {
  const Value& path = at(thread, {"source", "subAgent", "thread_spawn", "agent_path"});
  if (!path.is_string()) return std::nullopt;
  const auto& s = path.get_ref<const std::string&>();
  const auto slash = s.rfind('/');
  if (slash == std::string::npos || slash == 0) return std::nullopt;
  const std::string_view tail = std::string_view(s).substr(slash + 1);
  constexpr std::string_view prefix = "korvel_task_";
  if (tail.size() != prefix.size() + 32 || !tail.starts_with(prefix)) return std::nullopt;
  const std::string_view hex = tail.substr(prefix.size());
  for (char c : hex)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < 32; ++i) {
    if (i == 8 || i == 12 || i == 16 || i == 20) out.push_back('-');
    out.push_back(hex[i]);
  }
  return out;
}

bool is_transcript_item(const Value& item) {
  if (member(item, "type") != "agentMessage" || !bounded_id(member(item, "id"))) return false;
  const Value& t = member(item, "text");
  if (!t.is_string() || t.get_ref<const std::string&>().empty()) return false;
  return shared_children::char_count(t.get_ref<const std::string&>()) <= MessageBuffer::kMaxChars;
}

namespace {

void handle_spawn_and_activity(NativeChildRegistry& registry, Children& children, const std::string& thread_id,
                               const Value& item) {
  if (member(item, "type") == "collabAgentToolCall" && member(item, "tool") == "spawnAgent" &&
      member(item, "senderThreadId") == thread_id && member(item, "receiverThreadIds").is_array()) {
    const auto prompt = text(member(item, "prompt"));
    for (const auto& receiver : item["receiverThreadIds"]) {
      if (!receiver.is_string()) continue;
      const std::string id = receiver.get<std::string>();
      if (NativeChildEntry* entry = find_child(children, id)) {
        if (prompt && !base::text::trim_white_space(*prompt).empty()) {
          Value event = native_subagent_event("description", id, entry->parent_native_id);
          event["prompt"] = *prompt;
          emit_child_event(registry, std::move(event), item, entry->model);
        }
      } else {
        register_started_child(registry, id, thread_id, item, prompt, children);
      }
    }
  }
  const Value& agent = member(item, "agentThreadId");
  if (member(item, "type") == "subAgentActivity" && agent.is_string() && !agent.get_ref<const std::string&>().empty()) {
    const std::string id = agent.get<std::string>();
    const std::string kind = text_or_empty(member(item, "kind"));
    if (NativeChildEntry* entry = find_child(children, id)) {
      if (kind == "completed" || kind == "interrupted") {
        entry->status = kind;
        entry->active_turn_id.reset();
        ++entry->generation;
        emit_child_state_event(registry, id, *entry, "status", item, std::nullopt, std::nullopt);
      }
    } else {
      std::lock_guard lock(registry.hints_mutex);
      const std::pair<std::string, std::string> hint{id, kind};
      if (std::find(registry.activity_hints.begin(), registry.activity_hints.end(), hint) == registry.activity_hints.end()) {
        registry.activity_hints.push_back(hint);
        if (registry.activity_hints.size() > NativeChildRegistry::kActivityHintBound) registry.activity_hints.pop_front();
        registry.descendants_hinted.store(true);
      }
    }
  }
}

void apply_child_method(NativeChildRegistry& registry, const std::string& thread_id, NativeChildEntry& entry,
                        const std::string& method, const Value& params) {
  const Value& item = member(params, "item");
  const Value& item_type = member(item, "type");
  if (method == "turn/started") {
    ++entry.generation;
    entry.active_turn_id = text(at(params, {"turn", "id"}));
    entry.status = "running";
    Value context = params.is_object() ? params : Value::object();
    context["run_started"] = true;
    emit_child_state_event(registry, thread_id, entry, "status", context, std::nullopt, std::nullopt);
  } else if (method == "turn/completed") {
    ++entry.generation;
    const Value& turn_id = at(params, {"turn", "id"});
    if (entry.active_turn_id && !(turn_id.is_string() && turn_id == *entry.active_turn_id)) return;
    entry.active_turn_id.reset();
    entry.status = text(at(params, {"turn", "status"})).value_or("completed");
    emit_child_state_event(registry, thread_id, entry, "status", params, std::nullopt, std::nullopt);
  } else if (method == "thread/status/changed") {
    ++entry.generation;
    const Value& type = at(params, {"status", "type"});
    if (!type.is_string()) return;
    entry.status = type == "active" ? std::string("running") : type.get<std::string>();
    if (type == "notLoaded") {
      emit_child_event(registry, native_subagent_event("runtime_state", thread_id, entry.parent_native_id), params,
                       entry.model);
    } else {
      emit_child_state_event(registry, thread_id, entry, "status", params, std::nullopt, std::nullopt);
    }
  } else if (method == "thread/closed") {
    entry.status = "notLoaded";
    emit_child_event(registry, native_subagent_event("runtime_state", thread_id, entry.parent_native_id),
                     Value{{"status", {{"type", "notLoaded"}}}}, entry.model);
  } else if (method == "item/agentMessage/delta") {
    const Value& item_id = member(params, "itemId");
    const Value& delta = member(params, "delta");
    if (!item_id.is_string() || !delta.is_string()) return;
    std::optional<std::string> joined;
    std::lock_guard lock(registry.stream_mutex);
    joined = shared_children::upsert_native_child(registry.stream, registry.clock->now(), thread_id, item_id.get<std::string>(),
                                                  "0", delta.get<std::string>(), true);
    if (!joined) return;
    Value event = native_subagent_event("message", thread_id, entry.parent_native_id);
    event["message"] = Value{{"id", item_id}, {"role", "assistant"}, {"text", *joined}, {"final", false}};
    emit_child_event(registry, std::move(event), params, entry.model);
  } else if (method == "thread/tokenUsage/updated") {
    auto [used, window] = parse_token_usage(member(params, "tokenUsage"));
    if (!window) window = entry.last_context_window;
    emit_context_usage(registry, thread_id, entry, used, window, params);
  } else if (method == "thread/compacted" || (method == "item/completed" && item_type == "contextCompaction")) {
    emit_context_usage(registry, thread_id, entry, std::nullopt, entry.last_context_window, params);
  } else if ((method == "item/started" || method == "item/completed") && item_type.is_string() &&
             one_of(item_type.get<std::string>(), kToolItemTypes) && member(item, "id").is_string()) {
    const std::string tool = text(member(item, "tool")).value_or(item_type.get<std::string>());
    Value event = native_subagent_event("message", thread_id, entry.parent_native_id);
    event["message"] = describe_tool_activity(item["id"].get<std::string>(), tool, method == "item/completed", Value());
    emit_child_event(registry, std::move(event), params, entry.model);
  } else if (method == "item/completed" && item_type == "agentMessage" && member(item, "text").is_string()) {
    {
      std::lock_guard lock(registry.stream_mutex);
      shared_children::remove_native_child(registry.stream, thread_id, text_or_empty(member(item, "id")));
    }
    Value context = item;
    context["turnId"] = member(params, "turnId");
    emit_child_state_event(registry, thread_id, entry, "message", context, item["text"].get<std::string>(), std::nullopt);
  }
}

}  // namespace

bool handle_child_notification(NativeChildRegistry& registry, const Value& message) {
  if (auto id = as_u64(member(message, "id"))) {
    if (!message.contains("result") && !message.contains("error")) return false;
    std::optional<base::async::OneshotSender<Value>> slot;
    {
      std::lock_guard lock(registry.pending_mutex);
      auto it = registry.pending_requests.find(*id);
      if (it == registry.pending_requests.end()) return false;
      slot.emplace(std::move(it->second));
      registry.pending_requests.erase(it);
    }
    slot->send(message);
    return true;
  }
  const std::string method = text_or_empty(member(message, "method"));
  const Value& params = member(message, "params");
  const std::string thread_id = text_or_empty(member(params, "threadId"));
  const Value& item = member(params, "item");
  native_control_relay::read_raw_response_item(registry, method, params);

  std::lock_guard lock(registry.children_mutex);
  Children& children = registry.children;
  if (method == "thread/started") {
    const Value& thread = member(params, "thread");
    const std::string id = text_or_empty(member(thread, "id"));
    if (NativeChildEntry* entry = find_child(children, id)) {
      if (member(thread, "parentThreadId") == entry->parent_native_id) {
        if (auto title = spawn_agent_title(thread)) {
          Value event = native_subagent_event("label", id, entry->parent_native_id);
          event["title"] = *title;
          if (auto task = spawn_accepted_task_id(thread)) event["accepted_task_id"] = *task;
          emit_child_event(registry, std::move(event), Value(), entry->model);
        }
      }
    } else {
      register_started_child(registry, id, text_or_empty(member(thread, "parentThreadId")), params, std::nullopt,
                             children);
    }
  }
  if ((method == "item/started" || method == "item/completed") && is_own_thread(registry, thread_id, children))
    handle_spawn_and_activity(registry, children, thread_id, item);
  NativeChildEntry* entry = find_child(children, thread_id);
  if (!entry) return false;
  apply_child_method(registry, thread_id, *entry, method, params);
  return true;
}

// --- acknowledged requests ---

std::string error_text(const NativeRequestError& error) {
  if (const auto* failed = std::get_if<Failed>(&error)) return failed->message;
  const auto& rejected = std::get<Rejected>(error);
  const std::string code = rejected.code ? "Some(" + std::to_string(*rejected.code) + ")" : std::string("None");
  return "Native child request rejected (" + code + "): " + rejected.message;
}

asio::awaitable<NativeResult> request_with_ack(NativeChildRegistry& registry, const WriterQueue& outbound,
                                               std::uint64_t id, std::string method, Value params) {
  auto [tx, rx] = base::async::oneshot<Value>();
  {
    std::optional<base::async::OneshotSender<Value>> replaced;
    std::lock_guard lock(registry.pending_mutex);
    // Nothing is sent once the transport closed: no reply could reach this request.
    if (registry.closed.load()) co_return std::unexpected(NativeRequestError(Failed{std::string(kChannelClosed)}));
    if (auto it = registry.pending_requests.find(id); it != registry.pending_requests.end())
      replaced.emplace(std::move(it->second));
    registry.pending_requests.insert_or_assign(id, std::move(tx));
  }
  auto remove = [&registry, id] {
    std::optional<base::async::OneshotSender<Value>> dropped;
    std::lock_guard lock(registry.pending_mutex);
    if (auto it = registry.pending_requests.find(id); it != registry.pending_requests.end()) {
      dropped.emplace(std::move(it->second));
      registry.pending_requests.erase(it);
    }
  };
  if (!outbound.push(rpc_request(id, std::move(method), std::move(params)))) {
    remove();
    co_return std::unexpected(NativeRequestError(Failed{std::string(kChannelClosed)}));
  }
  auto waiting = base::async::with_timeout(*registry.clock, kAckTimeout, rx.receive());
  auto answer = co_await std::move(waiting);
  remove();
  if (!answer) co_return std::unexpected(NativeRequestError(Failed{std::string(kDeliveryUnknownTimeout)}));
  if (!*answer) co_return std::unexpected(NativeRequestError(Failed{std::string(kDeliveryUnknownClosed)}));
  const Value& reply = **answer;
  if (reply.contains("error")) {
    const Value& error = reply["error"];
    Rejected rejected;
    const Value& code = member(error, "code");
    if (code.is_number_integer() && !(code.is_number_unsigned() && code.get<std::uint64_t>() > INT64_MAX))
      rejected.code = code.get<std::int64_t>();
    rejected.message = text(member(error, "message")).value_or("Invalid native RPC error");
    co_return std::unexpected(NativeRequestError(std::move(rejected)));
  }
  co_return reply.contains("result") ? reply["result"] : Value();
}

// --- discovery and resume ---

asio::awaitable<std::expected<std::optional<std::string>, std::string>> resume_native_child(
    std::shared_ptr<NativeChildRegistry> registry, WriterQueue outbound, std::string child_id, std::uint64_t id) {
  std::string parent;
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(registry->children_mutex);
    NativeChildEntry* entry = find_child(registry->children, child_id);
    if (!entry) co_return std::unexpected(std::string("Unknown native child"));
    parent = entry->parent_native_id;
    generation = entry->generation;
  }
  auto requesting = request_with_ack(*registry, outbound, id, "thread/resume", Value{{"threadId", child_id}});
  auto reply = co_await std::move(requesting);
  if (!reply) co_return std::unexpected(error_text(reply.error()));
  const Value& thread = member(*reply, "thread");
  if (member(thread, "id") != child_id || member(thread, "parentThreadId") != parent ||
      !member(thread, "id").is_string() || !member(thread, "parentThreadId").is_string())
    co_return std::unexpected(std::string("Native child resume returned mismatched identity"));
  const Value& turns = member(thread, "turns");
  const std::optional<std::string> reply_turn = last_in_progress_turn(turns);

  std::lock_guard lock(registry->children_mutex);
  NativeChildEntry* entry = find_child(registry->children, child_id);
  if (!entry) co_return std::unexpected(std::string("Unknown native child"));
  if (entry->generation != generation) co_return entry->active_turn_id;
  if (auto model = text(member(thread, "model"))) entry->model = model;
  const Value last_turn = turns.is_array() && !turns.empty() ? turns.back() : Value();
  const Value context{{"turn", last_turn}, {"run_started", true}};
  if (!last_turn.is_null()) {
    const Value& items = member(last_turn, "items");
    std::vector<const Value*> kept;
    if (items.is_array()) {
      const std::size_t from = items.size() > 200 ? items.size() - 200 : 0;
      for (std::size_t i = from; i < items.size(); ++i)
        if (is_transcript_item(items[i])) kept.push_back(&items[i]);
    }
    std::optional<std::size_t> final_at;
    for (std::size_t i = 0; i < kept.size(); ++i) {
      const Value& phase = member(*kept[i], "phase");
      if (phase.is_null() || phase == "final_answer") final_at = i;
    }
    const bool completed = member(last_turn, "status") == "completed";
    for (std::size_t i = 0; i < kept.size(); ++i) {
      Value event = native_subagent_event("message", child_id, entry->parent_native_id);
      event["message"] = Value{{"id", (*kept[i])["id"]}, {"role", "assistant"}, {"text", (*kept[i])["text"]},
                               {"final", completed && final_at == i}};
      emit_child_event(*registry, std::move(event), context, entry->model);
    }
  }
  const std::string type = text_or_empty(at(thread, {"status", "type"}));
  std::optional<std::string> active;
  if (type == "active") active = reply_turn ? reply_turn : entry->active_turn_id;
  else if (type != "idle") active = reply_turn;
  entry->active_turn_id = active;
  entry->status = type == "active" ? std::string("running") : type;
  if (type == "idle") {
    if (auto status = text(member(last_turn, "status"))) {
      entry->status = *status;
      emit_child_state_event(*registry, child_id, *entry, "status", context, std::nullopt, std::nullopt);
    }
  } else if (type == "active") {
    emit_child_state_event(*registry, child_id, *entry, "status", context, std::nullopt, std::nullopt);
  }
  if (type == "active" && !active)
    co_return std::unexpected(std::string("Active native child turn identity is unavailable"));
  co_return active;
}

asio::awaitable<std::expected<void, std::string>> discover_and_resume_children(
    std::shared_ptr<NativeChildRegistry> registry, WriterQueue outbound, std::shared_ptr<RequestIds> ids) {
  auto locking = registry->discovery_lock.lock();
  auto pass = co_await std::move(locking);
  std::vector<Value> collected;
  std::optional<std::string> cursor;
  std::set<std::string> seen;
  for (int page = 1;; ++page) {
    Value params{{"ancestorThreadId", registry->root_thread_id},
                 {"limit", 100},
                 {"sourceKinds", {"subAgent", "subAgentReview", "subAgentCompact", "subAgentThreadSpawn", "subAgentOther"}}};
    if (cursor) params["cursor"] = *cursor;
    auto requesting = request_with_ack(*registry, outbound, take_id(*ids), "thread/list", std::move(params));
    auto reply = co_await std::move(requesting);
    if (!reply) co_return std::unexpected(error_text(reply.error()));
    const Value& data = member(*reply, "data");
    if (!data.is_array()) co_return std::unexpected(std::string("Invalid native descendant page"));
    for (const auto& t : data) collected.push_back(t);
    const Value& next = member(*reply, "nextCursor");
    if (next.is_null()) break;
    if (!next.is_string() || next.get_ref<const std::string&>().empty())
      co_return std::unexpected(std::string("Invalid descendant cursor"));
    if (!seen.insert(next.get<std::string>()).second)
      co_return std::unexpected(std::string("Repeated native descendant cursor"));
    cursor = next.get<std::string>();
    if (page >= 100) co_return std::unexpected(std::string("Native descendant discovery exceeded page limit"));
  }
  {
    std::lock_guard lock(registry->children_mutex);
    for (;;) {
      const std::size_t before = collected.size();
      std::erase_if(collected, [&](const Value& t) { return !register_listed_thread(*registry, registry->children, t); });
      if (collected.empty() || collected.size() == before) break;
    }
  }
  std::optional<std::string> failure;
  for (const auto& child : take_resume_queue(*registry)) {
    auto resuming = resume_native_child(registry, outbound, child, take_id(*ids));
    auto resumed = co_await std::move(resuming);
    if (!resumed) failure = resumed.error();
  }
  if (failure) co_return std::unexpected(*failure);
  co_return std::expected<void, std::string>{};
}

asio::awaitable<std::expected<void, std::string>> discover_native_descendants(
    std::shared_ptr<NativeChildRegistry> registry, WriterQueue outbound, std::shared_ptr<RequestIds> ids) {
  std::optional<std::string> latest;
  for (;;) {
    auto passing = discover_and_resume_children(registry, outbound, ids);
    auto pass = co_await std::move(passing);
    if (!pass) latest = pass.error();
    {
      std::lock_guard children(registry->children_mutex);
      std::lock_guard hints(registry->hints_mutex);
      std::erase_if(registry->activity_hints, [&](const auto& h) { return !registry->children.contains(h.first); });
    }
    std::lock_guard flags(registry->flags_mutex);
    if (registry->discovery_again) {
      registry->discovery_again = false;
      continue;
    }
    registry->discovery_running = false;
    break;
  }
  if (latest) co_return std::unexpected(*latest);
  co_return std::expected<void, std::string>{};
}

// --- input ---

asio::awaitable<std::expected<bool, NativeRequestError>> send_child_input(
    std::optional<std::vector<Value>> input, std::shared_ptr<NativeChildRegistry> registry, WriterQueue outbound,
    std::shared_ptr<RequestIds> ids, std::string child_id, std::optional<std::string> control_request_id) {
  using Result = std::expected<bool, NativeRequestError>;
  auto fail = [](std::string text) { return Result(std::unexpected(NativeRequestError(Failed{std::move(text)}))); };
  std::shared_ptr<base::async::AsyncMutex> input_lock;
  {
    std::lock_guard lock(registry->children_mutex);
    NativeChildEntry* entry = find_child(registry->children, child_id);
    if (!entry) co_return fail("Unknown native child; ownership must be proven before control");
    input_lock = entry->input_lock;
  }
  if (input) {
    bool has_text = false;
    for (const auto& item : *input) {
      const Value& t = member(item, "text");
      if (!t.is_string() || !base::text::trim_white_space(t.get_ref<const std::string&>()).empty()) {
        has_text = true;
        break;
      }
    }
    if (!has_text) co_return fail("Native child input must contain text");
  }
  auto locking = input_lock->lock();
  auto held = co_await std::move(locking);
  auto resuming = resume_native_child(registry, outbound, child_id, take_id(*ids));
  auto resumed = co_await std::move(resuming);
  if (!resumed) co_return fail(resumed.error());
  const std::optional<std::string> active = *resumed;
  if (!input) {
    if (!active) co_return Result(false);
    auto interrupting = request_with_ack(*registry, outbound, take_id(*ids), "turn/interrupt",
                                         Value{{"threadId", child_id}, {"turnId", *active}});
    auto interrupted = co_await std::move(interrupting);
    if (!interrupted) co_return std::unexpected(interrupted.error());
    co_return Result(true);
  }
  Value params{{"threadId", child_id}, {"input", Value(*input)}};
  if (active) params["expectedTurnId"] = *active;
  auto sending = request_with_ack(*registry, outbound, take_id(*ids), active ? "turn/steer" : "turn/start", std::move(params));
  auto sent = co_await std::move(sending);
  if (!sent) co_return std::unexpected(sent.error());
  std::optional<std::string> receiving;
  if (active) {
    if (member(*sent, "turnId") != *active) co_return fail("Native child steering acknowledgement changed turn identity");
    receiving = active;
  } else {
    receiving = text(at(*sent, {"turn", "id"}));
  }
  if (control_request_id && receiving) {
    std::lock_guard lock(registry->children_mutex);
    NativeChildEntry* entry = find_child(registry->children, child_id);
    if (!entry) co_return fail("Unknown native child");
    Value event = native_subagent_event("control_result", child_id, entry->parent_native_id);
    event["request_id"] = *control_request_id;
    event["status"] = "accepted";
    emit_child_event(*registry, std::move(event), Value{{"turnId", *receiving}}, entry->model);
  }
  co_return Result(true);
}

}  // namespace app_lib::companion_core::cli_runner::codex_transport::native_children
