#include "app_lib/companion_core/cli_runner/codex_transport/native_control_relay.hpp"

#include <algorithm>

#include "base/async/clock.hpp"
#include "base/json/text.hpp"
#include "app_lib/companion_core/cli_runner/codex_transport/native_transcript.hpp"
#include "app_lib/companion_core/cli_runner/claude_native.hpp"
#include "app_lib/companion_core/cli_runner/codex_transport/text_and_usage.hpp"

namespace app_lib::companion_core::cli_runner::codex_transport::native_control_relay {

namespace asio = boost::asio;
namespace nc = native_children;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kRawItems = 256;
constexpr std::size_t kCallIds = 512;
constexpr std::size_t kAcceptedFollowups = 128;
constexpr auto kFollowupAge = std::chrono::seconds(3600);
constexpr auto kPendingPrune = std::chrono::seconds(300);
constexpr std::size_t kMaxPending = 127;

std::int64_t whole_seconds(Clock::duration d) { return std::chrono::duration_cast<std::chrono::seconds>(d).count(); }

std::string text_or_empty(const Value& v) { return v.is_string() ? v.get<std::string>() : std::string(); }

Value queued(const std::string& child, bool delivery_unknown) {
  Value out{{"status", "queued"}, {"native_id", child}};
  if (delivery_unknown) out["delivery_unknown"] = true;
  return out;
}

Value parent_of(NativeChildRegistry& registry, const std::string& child) {
  std::lock_guard lock(registry.children_mutex);
  const nc::NativeChildEntry* entry = nc::find_child(registry.children, child);
  return entry ? Value(entry->parent_native_id) : Value();
}

std::optional<std::string> model_of(NativeChildRegistry& registry, const std::string& child) {
  std::lock_guard lock(registry.children_mutex);
  const nc::NativeChildEntry* entry = nc::find_child(registry.children, child);
  return entry ? entry->model : std::nullopt;
}

Value receipt(const std::string& child, Value parent, const std::string& request_id, bool accepted) {
  return Value{{"type", "native_subagent"}, {"provider", "codex"}, {"event", "control_result"}, {"native_id", child},
               {"parent_native_id", std::move(parent)}, {"request_id", request_id},
               {"status", accepted ? "accepted" : "failed"}};
}

void prune_followups(NativeControlRelayState& state, Clock::time_point now) {
  std::erase_if(state.accepted_followups, [&](const nc::AcceptedFollowup& f) { return now - f.accepted >= kFollowupAge; });
}

template <class T>
void push_bounded(std::deque<T>& d, T value, std::size_t bound) {
  d.push_back(std::move(value));
  while (d.size() > bound) d.pop_front();
}

void remove_settled(NativeControlRelayState& state, const std::vector<std::pair<std::string, bool>>& settled,
                    Clock::time_point now) {
  for (const auto& [id, accepted] : settled) {
    auto control = take_pending_control(state, id);
    if (control && accepted) remember_accepted_followup(state, id, *control, now);
  }
}

}  // namespace

double unix_now_seconds(base::async::Clock& clock) {
  const auto since = clock.system_now().time_since_epoch();
  if (since.count() < 0) return 0.0;
  return std::chrono::duration<double>(since).count();
}

std::string instruction_text(const std::string& marker, const std::string& child_id,
                             const std::optional<std::string>& message) {
  Value arguments{{"target", child_id}};
  if (message) arguments["message"] = *message;
  const bool followup = message.has_value();
  return "Explicit user control request " + marker + ". Invoke the existing native " +
         std::string(followup ? "followup_task" : "interrupt_agent") + " tool exactly once with " +
         base::json::dump(arguments) +
         ". This controls an existing native agent. Do not spawn another agent or perform its task yourself. Report "
         "any provider rejection.";
}

asio::awaitable<ControlOutcome> refuse_direct_child_input(std::shared_ptr<NativeChildRegistry> registry,
                                                          WriterQueue outbound, std::shared_ptr<RequestIds> ids,
                                                          std::string child_id, std::optional<std::string> followup,
                                                          std::optional<std::string> request_id) {
  std::optional<std::vector<Value>> input;
  if (followup) input = std::vector<Value>{Value{{"type", "text"}, {"text", *followup}}};
  auto delivering = deliver_child_input(std::move(registry), std::move(outbound), std::move(ids), std::move(child_id),
                                        std::move(input), std::move(request_id));
  co_return co_await std::move(delivering);
}

asio::awaitable<ControlOutcome> deliver_child_input(std::shared_ptr<NativeChildRegistry> registry,
                                                    WriterQueue outbound, std::shared_ptr<RequestIds> ids,
                                                    std::string child_id, std::optional<std::vector<Value>> input,
                                                    std::optional<std::string> request_id) {
  bool relay_only = false;
  {
    std::lock_guard lock(registry->relay_mutex);
    relay_only = registry->relay_state.relay_only_children.contains(child_id);
  }
  if (!relay_only) {
    auto sending = nc::send_child_input(input, registry, outbound, ids, child_id, request_id);
    auto sent = co_await std::move(sending);
    if (sent) co_return Value{{"status", "accepted"}, {"changed", *sent}, {"native_id", child_id}};
    const auto* rejected = std::get_if<nc::Rejected>(&sent.error());
    if (!rejected || rejected->code != -32600 || rejected->message != kDirectInputRefused)
      co_return std::unexpected(nc::error_text(sent.error()));
    std::lock_guard lock(registry->relay_mutex);
    registry->relay_state.relay_only_children.insert(child_id);
  }
  std::optional<std::string> followup;
  if (input) {
    followup = claude_native::single_text_block(Value(*input));
    if (!followup) co_return std::unexpected(std::string(kImageFollowUpRelay));
  }
  auto relaying = relay_control(registry, std::move(outbound), std::move(ids), std::move(child_id), std::move(followup),
                                std::move(request_id));
  co_return co_await std::move(relaying);
}

asio::awaitable<ControlOutcome> relay_control(std::shared_ptr<NativeChildRegistry> registry, WriterQueue outbound,
                                              std::shared_ptr<RequestIds> ids, std::string child_id,
                                              std::optional<std::string> followup,
                                              std::optional<std::string> request_id) {
  if (!nc::is_known_child(*registry, child_id)) co_return std::unexpected(std::string("Unknown native child"));
  // The fallback id uses the counter's value before this increment.
  const std::string id = request_id ? *request_id : "native-control-" + std::to_string(ids->fetch_add(1));
  const std::string marker = "Korvel native control " + id;
  const std::string message = marker + "\n" + followup.value_or("");
  auto& relay = registry->relay_state;
  auto remove_record = [&] {
    std::lock_guard lock(registry->relay_mutex);
    relay.pending_controls.erase(id);
  };
  {
    const auto now = registry->clock->now();
    std::lock_guard lock(registry->relay_mutex);
    std::erase_if(relay.pending_controls, [&](const auto& p) { return now - p.second.created >= kPendingPrune; });
    bool busy = relay.pending_controls.size() > kMaxPending;
    for (const auto& [other, record] : relay.pending_controls)
      if (record.native_id == child_id && whole_seconds(now - record.created) < 120) busy = true;
    if (busy) co_return std::unexpected(std::string(kAwaitingReceipt));
    PendingNativeControl record;
    record.native_id = child_id;
    record.message = message;
    record.created = now;
    record.method = followup ? "followupTask" : "interruptAgent";
    relay.pending_controls.insert_or_assign(id, std::move(record));
  }
  const std::string instruction =
      instruction_text(marker, child_id, followup ? std::optional<std::string>(message) : std::nullopt);
  auto reading = nc::request_with_ack(*registry, outbound, nc::take_id(*ids), "thread/read",
                                      Value{{"threadId", registry->root_thread_id}, {"includeTurns", true}});
  auto read = co_await std::move(reading);
  if (!read) {
    remove_record();
    co_return std::unexpected(nc::error_text(read.error()));
  }
  const Value& thread = member(*read, "thread");
  if (member(thread, "id") != registry->root_thread_id || !member(thread, "id").is_string()) {
    remove_record();
    co_return std::unexpected(std::string("Native parent identity changed"));
  }
  std::optional<std::string> expected;
  if (const Value& turns = member(thread, "turns"); turns.is_array())
    for (auto it = turns.rbegin(); it != turns.rend(); ++it)
      if (member(*it, "status") == "inProgress") {
        if (member(*it, "id").is_string()) expected = (*it)["id"].get<std::string>();
        break;
      }
  // The parent's own transcript is a second source of receipts for this control.
  if (const Value& path = member(thread, "path"); path.is_string() && registry->transcript)
    open_transcript(registry->transcript, path.get<std::string>(), expected);
  Value params{{"threadId", registry->root_thread_id},
               {"input", Value::array({Value{{"type", "text"}, {"text", instruction}}})}};
  if (expected) params["expectedTurnId"] = *expected;
  {
    std::lock_guard lock(registry->relay_mutex);
    if (auto it = relay.pending_controls.find(id); it != relay.pending_controls.end()) {
      it->second.sent_at = unix_now_seconds(*registry->clock);
      it->second.turn_id = expected;
    }
  }
  auto turning = nc::request_with_ack(*registry, outbound, nc::take_id(*ids), expected ? "turn/steer" : "turn/start",
                                      std::move(params));
  auto turned = co_await std::move(turning);
  std::optional<std::string> failure;
  std::optional<std::string> acknowledged;
  if (!turned) {
    failure = nc::error_text(turned.error());
  } else {
    const Value& turn_id = expected ? member(*turned, "turnId")
                                    : (at_pointer(*turned, "/turn/id").is_string() ? at_pointer(*turned, "/turn/id")
                                                                                    : member(*turned, "turnId"));
    if (turn_id.is_string() && !turn_id.get_ref<const std::string&>().empty() && (!expected || turn_id == *expected)) {
      acknowledged = turn_id.get<std::string>();
    } else {
      std::lock_guard lock(registry->relay_mutex);
      if (auto it = relay.pending_controls.find(id); it != relay.pending_controls.end()) it->second.turn_id.reset();
      failure = "Native parent turn acknowledgement changed identity; delivery unknown";
    }
  }
  if (acknowledged) {
    std::lock_guard lock(registry->relay_mutex);
    if (auto it = relay.pending_controls.find(id); it != relay.pending_controls.end()) {
      it->second.turn_id = acknowledged;
      it->second.dispatched = true;
    }
    match_tool_receipts(*registry, relay);
    co_return queued(child_id, false);
  }
  if (failure->find("delivery unknown") != std::string::npos) {
    std::lock_guard lock(registry->relay_mutex);
    if (auto it = relay.pending_controls.find(id); it != relay.pending_controls.end()) it->second.dispatched = true;
    match_tool_receipts(*registry, relay);
    co_return queued(child_id, true);
  }
  remove_record();
  co_return std::unexpected(*failure);
}

// --- receipts ---

std::optional<PendingNativeControl> take_pending_control(NativeControlRelayState& state, const std::string& request_id) {
  auto it = state.pending_controls.find(request_id);
  if (it == state.pending_controls.end()) return std::nullopt;
  PendingNativeControl control = std::move(it->second);
  state.pending_controls.erase(it);
  return control;
}

void remember_accepted_followup(NativeControlRelayState& state, const std::string& request_id,
                                const PendingNativeControl& control, Clock::time_point now) {
  if (control.method != "followupTask") return;
  std::erase_if(state.accepted_followups, [&](const nc::AcceptedFollowup& f) { return f.request_id == request_id; });
  prune_followups(state, now);
  push_bounded(state.accepted_followups, nc::AcceptedFollowup{request_id, control.native_id, control.message, now},
               kAcceptedFollowups);
}

std::vector<std::string> pending_followups_for(const std::map<std::string, PendingNativeControl>& pending,
                                               const std::string& child_id, const std::string& text) {
  std::vector<std::string> ids;
  for (const auto& [id, control] : pending)
    if (control.method == "followupTask" && control.native_id == child_id && control.message == text) ids.push_back(id);
  return ids;
}

std::string user_message_text(const Value& content) {
  std::string out;
  bool first = true;
  if (!content.is_array()) return out;
  for (const auto& element : content) {
    if (member(element, "type") != "text") continue;
    if (!first) out.push_back('\n');
    out += text_or_empty(member(element, "text"));
    first = false;
  }
  return out;
}

void match_tool_receipts(NativeChildRegistry& registry, NativeControlRelayState& state) {
  const auto now = registry.clock->now();
  std::vector<std::pair<std::string, bool>> settled;
  for (auto& [request_id, control] : state.pending_controls) {
    if (!control.turn_id || !control.sent_at || !control.dispatched) continue;
    for (const auto& [t, params] : state.raw_items) {
      const Value& item = member(params, "item");
      const Value& call_value = member(item, "call_id");
      if (t < *control.sent_at || member(params, "turnId") != *control.turn_id || !member(params, "turnId").is_string() ||
          !call_value.is_string() || call_value.get_ref<const std::string&>().empty())
        continue;
      const std::string call_id = call_value.get<std::string>();
      if (member(item, "type") == "function_call") {
        const bool seen_before = std::any_of(state.recent_function_calls.begin(), state.recent_function_calls.end(),
                                             [&](const auto& c) { return c.first == call_id && c.second < *control.sent_at; });
        if (seen_before) continue;
        const Value& created = at_pointer(item, "/internal_chat_message_metadata_passthrough/create_time");
        if (created.is_number() && created.get<double>() < *control.sent_at) continue;
        const bool young = whole_seconds(now - control.created) < 120;
        if (young || control.call_id) {
          const bool claimed = std::find(state.claimed_call_ids.begin(), state.claimed_call_ids.end(), call_id) !=
                               state.claimed_call_ids.end();
          if (claimed && control.call_id != call_id) continue;
        } else {
          continue;
        }
        const char* tool = control.method == "followupTask" ? "followup_task" : "interrupt_agent";
        if (member(item, "namespace") != "collaboration" || member(item, "name") != tool) continue;
        auto arguments = base::json::parse(text_or_empty(member(item, "arguments")));
        if (!arguments || member(*arguments, "target") != control.native_id || !member(*arguments, "target").is_string())
          continue;
        if (control.call_id && *control.call_id != call_id) continue;
        control.call_id = call_id;
        if (!control.call_seen_at) control.call_seen_at = t;
        if (std::find(state.claimed_call_ids.begin(), state.claimed_call_ids.end(), call_id) == state.claimed_call_ids.end())
          push_bounded(state.claimed_call_ids, call_id, kCallIds);
        continue;
      }
      if (control.call_id != call_id) continue;
      if (control.call_seen_at && t < *control.call_seen_at) continue;
      const Value& output = member(item, "output");
      if (!output.is_string()) continue;
      const std::string& out = output.get_ref<const std::string&>();
      const bool accepted = out.empty();
      if (!accepted && !out.starts_with("Error:")) continue;
      Value event = receipt(control.native_id, parent_of(registry, control.native_id), request_id, accepted);
      event["evidence"] = "native_tool";
      event["error"] = out;
      event["native_call_id"] = call_id;
      nc::emit_child_event(registry, std::move(event), Value(), model_of(registry, control.native_id));
      settled.emplace_back(request_id, accepted);
      break;
    }
  }
  remove_settled(state, settled, now);
}

void read_raw_response_item(NativeChildRegistry& registry, const std::string& method, const Value& params) {
  const Value& item = member(params, "item");
  const Value& thread = member(params, "threadId");
  if (method == "rawResponseItem/completed") {
    if (thread != registry.root_thread_id || !thread.is_string()) return;
    const Value& type = member(item, "type");
    if (type != "function_call_output" && type != "function_call") return;
    if (type == "function_call" && (member(item, "namespace") != "collaboration" ||
                                    (member(item, "name") != "interrupt_agent" && member(item, "name") != "followup_task")))
      return;
    std::lock_guard lock(registry.relay_mutex);
    auto& state = registry.relay_state;
    const double t = unix_now_seconds(*registry.clock);
    if (type == "function_call" && member(item, "call_id").is_string()) {
      const std::string call_id = item["call_id"].get<std::string>();
      if (std::none_of(state.recent_function_calls.begin(), state.recent_function_calls.end(),
                       [&](const auto& c) { return c.first == call_id; }))
        push_bounded(state.recent_function_calls, std::pair<std::string, double>(call_id, t), kCallIds);
    }
    if (!state.pending_controls.empty()) {
      push_bounded(state.raw_items, std::pair<double, Value>(t, params), kRawItems);
      match_tool_receipts(registry, state);
    }
    return;
  }
  if (method == "item/completed" && member(item, "type") == "userMessage") {
    if (!thread.is_string() || !nc::is_known_child(registry, thread.get<std::string>())) return;
    const std::string child = thread.get<std::string>();
    const std::string text = user_message_text(member(item, "content"));
    const auto now = registry.clock->now();
    std::lock_guard lock(registry.relay_mutex);
    auto& state = registry.relay_state;
    const Value parent = parent_of(registry, child);
    const auto model = model_of(registry, child);
    for (const auto& id : pending_followups_for(state.pending_controls, child, text)) {
      take_pending_control(state, id);
      nc::emit_child_event(registry, receipt(child, parent, id, true), params, model);
    }
    const Value& turn = member(params, "turnId");
    if (turn.is_string() && !turn.get_ref<const std::string&>().empty()) {
      prune_followups(state, now);
      std::vector<std::string> arrived;
      std::erase_if(state.accepted_followups, [&](const nc::AcceptedFollowup& f) {
        if (f.native_id != child || f.message != text) return false;
        arrived.push_back(f.request_id);
        return true;
      });
      for (const auto& id : arrived) {
        Value event = receipt(child, parent, id, true);
        event["native_run_id"] = turn;
        nc::emit_child_event(registry, std::move(event), params, model);
      }
    }
    return;
  }
  if (method != "item/started" && method != "item/completed") return;
  if (thread != registry.root_thread_id || !thread.is_string() || member(item, "type") != "collabAgentToolCall" ||
      member(item, "senderThreadId") != registry.root_thread_id)
    return;
  const bool completed = method == "item/completed";
  const auto now = registry.clock->now();
  std::lock_guard lock(registry.relay_mutex);
  auto& state = registry.relay_state;
  std::vector<std::pair<std::string, bool>> settled;
  for (auto& [request_id, control] : state.pending_controls) {
    if (!control.tool_item_id && whole_seconds(now - control.created) >= 120) continue;
    if (member(item, "tool") != control.method) continue;
    const Value& receivers = member(item, "receiverThreadIds");
    if (!receivers.is_array() || std::find(receivers.begin(), receivers.end(), Value(control.native_id)) == receivers.end())
      continue;
    if (control.method == "followupTask" && (member(item, "prompt") != control.message || !member(item, "prompt").is_string()))
      continue;
    if (control.method == "interruptAgent" && !control.tool_item_id && completed) continue;
    const Value& item_id = member(item, "id");
    if (!item_id.is_string() || (control.tool_item_id && item_id != *control.tool_item_id)) continue;
    control.tool_item_id = item_id.get<std::string>();
    if (!completed) continue;
    const Value& status = member(item, "status");
    bool accepted = false;
    if (status == "completed") accepted = true;
    else if (status != "failed" && status != "interrupted") continue;
    std::optional<std::string> model;
    Value parent;
    {
      std::lock_guard children(registry.children_mutex);
      if (const nc::NativeChildEntry* entry = nc::find_child(registry.children, control.native_id)) {
        parent = entry->parent_native_id;
        model = entry->model;
      }
    }
    if (!parent.is_null()) {
      Value event = receipt(control.native_id, parent, request_id, accepted);
      event["error"] = accepted ? "" : "Native control was rejected";
      nc::emit_child_event(registry, std::move(event), Value(), model);
    }
    settled.emplace_back(request_id, accepted);
  }
  remove_settled(state, settled, now);
}

}  // namespace app_lib::companion_core::cli_runner::codex_transport::native_control_relay
