#include "app_lib/companion_core/cli_runner/server_transport/subagents.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/json/text.hpp"
#include "base/log.hpp"
#include "base/net/http.hpp"
#include "base/text/uuid.hpp"

namespace app_lib::companion_core::cli_runner::server_transport {

std::string StreamedChildMessage::text() const {
  std::string out;
  for (const auto& [id, t] : parts) out += t;
  return out;
}

}  // namespace app_lib::companion_core::cli_runner::server_transport

namespace app_lib::companion_core::cli_runner::server_transport::subagents {

namespace {

using namespace std::chrono_literals;

constexpr std::size_t kWalkLimit = 200;
constexpr std::size_t kChildLimit = 200;
constexpr auto kRequestLimit = 10s;

const Value* member(const Value& v, std::string_view key) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(key);
  return it == v.end() ? nullptr : &*it;
}
const Value* path(const Value& v, std::initializer_list<std::string_view> keys) {
  const Value* cur = &v;
  for (auto k : keys) {
    cur = member(*cur, k);
    if (!cur) return nullptr;
  }
  return cur;
}
std::optional<std::string> str(const Value* v) {
  if (v && v->is_string()) return v->get<std::string>();
  return std::nullopt;
}
Value copy_or_null(const Value* v) { return v ? *v : Value(nullptr); }

Value scope(const std::string& child, const std::string& parent) {
  return Value{{"type", "native_subagent"}, {"provider", "opencode"}, {"native_id", child}, {"parent_native_id", parent}};
}

std::optional<std::string> request_id_of(const std::string& message_id) {
  constexpr std::string_view prefix = "msg_korvel_";
  if (message_id.size() < 11 || !message_id.starts_with(prefix)) return std::nullopt;
  auto uuid = base::text::parse_uuid(std::string_view(message_id).substr(prefix.size()));
  if (!uuid) return std::nullopt;
  return uuid->canonical();
}

void contract_from_info(Value& event, const Value& info) {
  std::optional<std::string> model;
  auto provider = str(member(info, "providerID"));
  auto model_id = str(member(info, "modelID"));
  if (provider && model_id) model = *provider + "/" + *model_id;
  native_event_contract_json(event, message_run_id(info), "provider_message",
                             str(member(info, "role")) == std::optional<std::string>("assistant"), model);
}

// --- context usage ---

bool counts(const Value& info) {
  const Value* summary = member(info, "summary");
  if (summary && summary->is_boolean() && summary->get<bool>()) return false;
  if (str(member(info, "role")) != std::optional<std::string>("assistant")) return false;
  const Value* completed = path(info, {"time", "completed"});
  if (!completed || !completed->is_number()) return false;
  const Value* error = member(info, "error");
  if (error && !error->is_null()) return false;
  auto total = read_usage(copy_or_null(member(info, "tokens")));
  return total && *total != 0;
}

struct Update {
  std::optional<std::uint64_t> used;
  std::string child;
  std::string message_id;
  std::optional<std::uint64_t> window;
};

std::optional<Update> set_child_context(OpenCodeChildTree& tree, const std::string& child,
                                        std::optional<std::uint64_t> used, std::optional<std::uint64_t> window) {
  auto it = tree.contexts.find(child);
  if (it == tree.contexts.end()) return std::nullopt;
  if (it->second.used == used && it->second.window == window) return std::nullopt;
  it->second.used = used;
  it->second.window = window;
  return Update{used, child, it->second.message_id, window};
}

std::optional<Update> context_from_message(OpenCodeChildTree& tree, const std::string& child, const Value& info) {
  auto id = str(member(info, "id"));
  if (!counts(info) || !id) return std::nullopt;
  std::optional<std::pair<std::string, std::string>> model;
  auto provider = str(member(info, "providerID"));
  auto model_id = str(member(info, "modelID"));
  if (provider && model_id) model = std::pair(*provider, *model_id);
  ChildContext& record = tree.contexts[child];
  record.message_id = *id;
  std::optional<std::uint64_t> window = record.model == model ? record.window : std::nullopt;
  record.model = model;
  if (model) {
    auto found = tree.model_windows.find(*model);
    if (found != tree.model_windows.end()) window = found->second;
  }
  return set_child_context(tree, child, read_usage(copy_or_null(member(info, "tokens"))), window);
}

void emit_usage(OpenCodeChildTree& tree, const EventSender& sender, const std::optional<Update>& update) {
  if (!update) return;
  auto parent = tree.child_parents.find(update->child);
  if (parent == tree.child_parents.end()) return;
  Value event = scope(update->child, parent->second);
  event["event"] = "context_usage";
  event["context_used_tokens"] = update->used ? Value(*update->used) : Value(nullptr);
  event["context_window_max"] = update->window ? Value(*update->window) : Value(nullptr);
  attach_event_contract(tree, event, update->child, update->message_id);
  sender.send(std::move(event));
}

}  // namespace

// --- contract ---

void native_event_contract_json(Value& event, const std::optional<std::string>& run_id, std::string_view source,
                                bool run_started, const std::optional<std::string>& model) {
  if (!event.is_object()) return;
  event["native_event_contract"] = 1;
  const Value* provider = member(event, "provider");
  std::string correlation = "unavailable";
  if (provider && provider->is_string()) {
    if (*provider == "opencode") correlation = "provider_message";
    if (*provider == "codex") correlation = "provider_turn";
  }
  event["native_capabilities"] = Value{{"run_correlation", correlation},
                                       {"release", "unverified"},
                                       {"resume_after_release", "unverified"},
                                       {"capacity_accounting", "unverified"}};
  event["occupancy"] = Value{{"state", "unknown"}, {"scope", "provider_runtime"}, {"evidence", "unavailable"}};
  if (run_id && !run_id->empty() && run_id->size() <= 255) {
    event["native_run_id"] = *run_id;
    event["run_identity_source"] = std::string(source);
    if (run_started) event["run_started"] = true;
  }
  if (model && !model->empty() && model->size() <= 255) {
    event["model"] = *model;
    event["model_source"] = "observed";
  }
}

// --- tree operations ---

std::optional<std::string> message_run_id(const Value& info) {
  auto role = str(member(info, "role"));
  auto run = role == std::optional<std::string>("user") ? str(member(info, "id")) : str(member(info, "parentID"));
  if (!run || run->empty() || run->size() > 255) return std::nullopt;
  return run;
}

std::optional<Value> register_child_session(OpenCodeChildTree& tree, const std::string& root, const Value& record) {
  auto id = str(member(record, "id"));
  auto parent = str(member(record, "parentID"));
  if (!id || !parent || *id == root) return std::nullopt;
  if (*parent != root && !tree.child_parents.contains(*parent)) return std::nullopt;
  if (tree.child_parents.contains(*id)) return std::nullopt;
  tree.child_parents[*id] = *parent;
  tree.child_states[*id] = ChildState{};
  Value event = scope(*id, *parent);
  event["event"] = "started";
  event["title"] = copy_or_null(member(record, "title"));
  event["status"] = "running";
  attach_event_contract(tree, event, *id, "");
  return event;
}

void record_child_message(OpenCodeChildTree& tree, const std::string& session_id, const Value& info) {
  auto id = str(member(info, "id"));
  auto role = str(member(info, "role"));
  if (id) {
    if (auto run = message_run_id(info)) {
      if (tree.run_table.size() >= OpenCodeChildTree::kMessageTableBound) tree.run_table.clear();
      tree.run_table[{session_id, *id}] = *run;
      if (role == std::optional<std::string>("user")) {
        auto state = tree.child_states.find(session_id);
        if (state != tree.child_states.end()) state->second.run_id = *id;
        const Value* created = path(info, {"time", "created"});
        if (created && created->is_number()) {
          if (tree.run_start_times.size() >= OpenCodeChildTree::kMessageTableBound) tree.run_start_times.clear();
          tree.run_start_times[{session_id, *run}] = created->get<double>() / 1000.0;
        }
      }
    }
  }
  auto provider = str(member(info, "providerID"));
  auto model = str(member(info, "modelID"));
  if (role == std::optional<std::string>("assistant") && provider && model) {
    tree.session_models[session_id] = *provider + "/" + *model;
  }
}

void attach_event_contract(OpenCodeChildTree& tree, Value& event, const std::string& session_id,
                           const std::string& message_id) {
  std::optional<std::string> run;
  if (auto it = tree.run_table.find({session_id, message_id}); it != tree.run_table.end()) run = it->second;
  std::optional<std::string> model;
  if (auto it = tree.session_models.find(session_id); it != tree.session_models.end()) model = it->second;
  native_event_contract_json(event, run, "provider_message", false, model);
  if (auto n = str(member(event, "native_run_id"))) {
    if (auto t = tree.run_start_times.find({session_id, *n}); t != tree.run_start_times.end()) {
      event["native_run_ordered_at"] = t->second;
      event["native_run_order_source"] = "provider_user_message_created";
    }
  }
}

void emit_child_event(OpenCodeChildTree& tree, const EventSender& sender, Value event) {
  auto id = str(member(event, "native_id"));
  auto status = str(member(event, "status"));
  if (id && status) {
    if (auto it = tree.child_states.find(*id); it != tree.child_states.end()) it->second.status = *status;
  }
  sender.send(std::move(event));
}

std::optional<Value> final_child_message(const Value& info, const Value& parts) {
  auto id = str(member(info, "id"));
  auto role = str(member(info, "role"));
  if (!id || !role || (*role != "user" && *role != "assistant") || !parts.is_array()) return std::nullopt;
  std::string text;
  bool first = true;
  for (const auto& part : parts) {
    if (str(member(part, "type")) != std::optional<std::string>("text")) continue;
    auto t = str(member(part, "text"));
    if (!t) continue;
    if (!first) text += '\n';
    text += *t;
    first = false;
  }
  if (text.empty()) return std::nullopt;
  const Value* completed = path(info, {"time", "completed"});
  const Value* error = member(info, "error");
  const bool final = completed && completed->is_number() && (!error || error->is_null()) &&
                     str(member(info, "finish")) != std::optional<std::string>("tool-calls");
  Value message{{"id", *id}, {"role", *role}, {"text", text}, {"final", final}};
  if (auto request = request_id_of(*id)) message["request_id"] = *request;
  return message;
}

std::vector<Value> child_completion_events(const std::string& child, const std::string& parent, const Value& messages,
                                           const Value& status_entry, bool paused) {
  std::vector<Value> events;
  const Value list = messages.is_array() ? messages : Value::array();
  const std::size_t start = list.size() > 20 ? list.size() - 20 : 0;
  std::optional<Value> last_info;
  std::optional<bool> e;
  for (std::size_t i = start; i < list.size(); ++i) {
    const Value& message = list[i];
    const Value info = copy_or_null(member(message, "info"));
    if (str(member(info, "sessionID")) != std::optional<std::string>(child)) continue;
    last_info = info;
    const Value parts = copy_or_null(member(message, "parts"));
    auto value = final_child_message(info, parts);
    e = str(member(info, "role")) == std::optional<std::string>("assistant") && value ? (*value)["final"].get<bool>()
                                                                                      : false;
    if (value && ((*value)["role"] == "user" || (*value)["final"].get<bool>())) {
      Value event = scope(child, parent);
      event["event"] = "message";
      event["message"] = *value;
      contract_from_info(event, info);
      events.push_back(std::move(event));
    }
  }
  const auto status_type = str(member(status_entry, "type"));
  const bool working = status_type == std::optional<std::string>("busy") ||
                       status_type == std::optional<std::string>("retry");
  const std::string last_id = last_info ? str(member(*last_info, "id")).value_or("") : "";
  for (auto& event : events) {
    event["message"]["final"] = e.value_or(false) && event["message"]["id"] == last_id && !working;
  }
  std::optional<std::string> status;
  const Value* error = last_info ? member(*last_info, "error") : nullptr;
  if (working) {
    status = "running";
  } else if (!last_info) {
  } else if (status_type && *status_type != "idle") {
  } else if (error && !error->is_null()) {
    status = str(member(*error, "name")) == std::optional<std::string>("MessageAbortedError") ? "paused" : "failed";
  } else if (e.value_or(false)) {
    status = paused ? "paused" : "completed";
  }
  if (status) {
    Value event = scope(child, parent);
    event["event"] = "status";
    event["status"] = *status;
    event["error"] = copy_or_null(error);
    if (last_info) {
      contract_from_info(event, *last_info);
    } else {
      native_event_contract_json(event, std::nullopt, "provider_message", false, std::nullopt);
    }
    events.push_back(std::move(event));
  }
  for (auto& event : events) {
    auto n = str(member(event, "native_run_id"));
    if (!n) continue;
    for (const auto& message : list) {
      const Value info = copy_or_null(member(message, "info"));
      if (str(member(info, "id")) == n && str(member(info, "role")) == std::optional<std::string>("user")) {
        const Value* created = path(info, {"time", "created"});
        if (created && created->is_number()) {
          event["native_run_ordered_at"] = created->get<double>() / 1000.0;
          event["native_run_order_source"] = "provider_user_message_created";
        }
        break;
      }
    }
  }
  return events;
}

std::optional<std::string> accumulate_child_text(OpenCodeChildTree& tree, const std::string& child,
                                                 const std::string& message_id, const std::string& part_id,
                                                 const std::string& text, bool delta) {
  auto it = std::find_if(tree.streamed.begin(), tree.streamed.end(), [&](const StreamedChildMessage& m) {
    return m.child_id == child && m.message_id == message_id;
  });
  if (it == tree.streamed.end()) {
    if (tree.streamed.size() >= OpenCodeChildTree::kStreamedBound) tree.streamed.pop_front();
    tree.streamed.push_back(StreamedChildMessage{child, message_id, {}});
    it = std::prev(tree.streamed.end());
  }
  auto part = std::find_if(it->parts.begin(), it->parts.end(), [&](const auto& p) { return p.first == part_id; });
  if (part == it->parts.end()) {
    it->parts.emplace_back(part_id, text);
  } else if (delta) {
    part->second += text;
  } else {
    part->second = text;
  }
  return it->text();
}

void remove_native_child(OpenCodeChildTree& tree, const std::string& child, const std::string& message_id) {
  std::erase_if(tree.streamed, [&](const StreamedChildMessage& m) {
    return m.child_id == child && m.message_id == message_id;
  });
}

std::vector<Value> drain_child_messages(OpenCodeChildTree& tree, const std::string& child) {
  std::vector<Value> out;
  for (auto it = tree.streamed.begin(); it != tree.streamed.end();) {
    if (it->child_id != child) {
      ++it;
      continue;
    }
    out.push_back(Value{{"id", it->message_id}, {"role", "assistant"}, {"text", it->text()}, {"final", false}});
    it = tree.streamed.erase(it);
  }
  return out;
}

// --- context usage ---

void report_child_context_for_message(OpenCodeChildTree& tree, const EventSender& sender, const std::string& child,
                                      const Value& info) {
  emit_usage(tree, sender, context_from_message(tree, child, info));
}

void report_child_context_for_history(OpenCodeChildTree& tree, const EventSender& sender, const std::string& child,
                                      const Value& messages) {
  if (!messages.is_array()) return;
  bool first = true;
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    const Value info = copy_or_null(member(*it, "info"));
    if (str(member(info, "sessionID")) != std::optional<std::string>(child) ||
        str(member(info, "role")) != std::optional<std::string>("assistant")) {
      continue;
    }
    const Value* summary = member(info, "summary");
    if (summary && summary->is_boolean() && summary->get<bool>()) {
      const Value* completed = path(info, {"time", "completed"});
      auto record = tree.contexts.find(child);
      if (first && completed && completed->is_number() && record != tree.contexts.end()) {
        record->second.message_id.clear();
        emit_usage(tree, sender, set_child_context(tree, child, std::nullopt, record->second.window));
      }
      return;
    }
    first = false;
    if (counts(info)) {
      emit_usage(tree, sender, context_from_message(tree, child, info));
      return;
    }
  }
}

void report_child_context_after_compaction(OpenCodeChildTree& tree, const EventSender& sender,
                                           const std::string& child) {
  auto record = tree.contexts.find(child);
  if (record == tree.contexts.end()) return;
  record->second.message_id.clear();
  emit_usage(tree, sender, set_child_context(tree, child, std::nullopt, record->second.window));
}

void apply_context_windows(OpenCodeChildTree& tree, const EventSender& sender,
                           const std::map<std::pair<std::string, std::string>, std::uint64_t>& windows) {
  tree.model_windows = windows;
  std::vector<std::optional<Update>> updates;
  for (auto& [child, record] : tree.contexts) {
    if (!record.model) continue;
    auto found = windows.find(*record.model);
    if (found == windows.end()) continue;
    updates.push_back(set_child_context(tree, child, record.used, found->second));
  }
  for (const auto& u : updates) emit_usage(tree, sender, u);
}

// --- stream helpers ---

std::optional<std::string> child_question_session(OpenCodeChildTree& tree, const Value& event) {
  auto type = str(member(event, "type"));
  if (!type || (*type != "question.asked" && *type != "question.replied" && *type != "question.rejected" &&
                *type != "permission.asked")) {
    return std::nullopt;
  }
  auto sid = str(path(event, {"properties", "sessionID"}));
  if (sid && tree.child_parents.contains(*sid)) return sid;
  return std::nullopt;
}

std::optional<std::string> tool_message_run_id(OpenCodeChildTree& tree, const Value& event) {
  auto sid = str(path(event, {"properties", "sessionID"}));
  auto mid = str(path(event, {"properties", "tool", "messageID"}));
  if (!sid || !mid) return std::nullopt;
  auto it = tree.run_table.find({*sid, *mid});
  if (it == tree.run_table.end()) return std::nullopt;
  return it->second;
}

std::string execution_for_native_child(OpenCodeChildTree& tree, const std::string& native_id,
                                       const std::string& candidate) {
  if (!tree.child_states.contains(native_id)) return candidate;
  auto it = tree.child_parent_executions.find(native_id);
  if (it != tree.child_parent_executions.end()) return it->second;
  if (!candidate.empty()) tree.child_parent_executions[native_id] = candidate;
  return candidate;
}

// --- requests ---

namespace {

// Phase 1 of a reconciliation: registers what the server knows below the root.
Task<bool> walk_children(const ServerAccess& access, const std::string& root, OpenCodeChildTree& tree,
                         const EventSender& sender) {
  std::vector<std::string> stack{root};
  std::set<std::string> visited;
  while (!stack.empty()) {
    std::string id = std::move(stack.back());
    stack.pop_back();
    if (visited.size() >= kWalkLimit) break;
    if (!visited.insert(id).second) continue;
    auto getting = get_opencode_json(access, {"session", id, "children"}, "", kRequestLimit);
    auto children = co_await std::move(getting);
    if (!children || !children->is_array()) {
      if (id == root) co_return false;
      continue;
    }
    std::size_t handled = 0;
    for (const auto& element : *children) {
      if (handled++ >= kChildLimit) break;
      std::lock_guard lock(tree.mutex);
      if (tree.child_parents.size() >= kChildLimit) break;
      if (auto started = register_child_session(tree, root, element)) {
        started->erase("status");
        sender.send(std::move(*started));
      }
      auto cid = str(member(element, "id"));
      if (cid && tree.child_parents.contains(*cid)) stack.push_back(*cid);
    }
  }
  co_return true;
}

// Phase 2: each known child's last messages and status.
Task<void> backfill_children(const ServerAccess& access, OpenCodeChildTree& tree, const EventSender& sender) {
  auto status_getting = get_opencode_json(access, {"session", "status"}, "", kRequestLimit);
  auto statuses = co_await std::move(status_getting);
  if (!statuses) co_return;
  std::map<std::string, std::string> known;
  {
    std::lock_guard lock(tree.mutex);
    known = tree.child_parents;
  }
  std::size_t done = 0;
  for (const auto& [child, parent] : known) {
    if (done++ >= kChildLimit) break;
    auto getting = get_opencode_json(access, {"session", child, "message"}, "?limit=20", kRequestLimit);
    auto messages = co_await std::move(getting);
    if (!messages || !messages->is_array()) continue;
    bool paused = false;
    {
      std::lock_guard lock(tree.mutex);
      for (const auto& m : *messages) record_child_message(tree, child, copy_or_null(member(m, "info")));
      paused = tree.paused.contains(child);
    }
    auto events = child_completion_events(child, parent, *messages, copy_or_null(member(*statuses, child)), paused);
    std::lock_guard lock(tree.mutex);
    for (auto& event : events) emit_child_event(tree, sender, std::move(event));
    report_child_context_for_history(tree, sender, child, *messages);
  }
}

}  // namespace

Task<void> reconcile_child_tree(ServerAccess access, std::string root, std::shared_ptr<OpenCodeChildTree> tree,
                                EventSender sender) {
  auto walking = walk_children(access, root, *tree, sender);
  co_await std::move(walking);
  auto backfilling = backfill_children(access, *tree, sender);
  co_await std::move(backfilling);
}

Task<Done> load_child_tree(std::shared_ptr<HandleCore> core, std::string native_id, std::string parent_id) {
  EventSender sender;
  {
    std::lock_guard lock(core->stream_mutex);
    sender = core->stream_slot;
  }
  if (!sender) co_return std::unexpected(std::string("Native event stream unavailable"));
  auto walking = walk_children(core->access, core->session_id, *core->tree, sender);
  if (co_await std::move(walking)) {
    auto backfilling = backfill_children(core->access, *core->tree, sender);
    co_await std::move(backfilling);
  }
  std::lock_guard lock(core->tree->mutex);
  auto it = core->tree->child_parents.find(native_id);
  if (it == core->tree->child_parents.end() || it->second != parent_id) {
    co_return std::unexpected(std::string("Recovered native child ancestry does not match"));
  }
  co_return Done{};
}

Task<bool> handle_child_event(Value event, ServerAccess access, std::string root,
                              std::shared_ptr<OpenCodeChildTree> tree, EventSender sender) {
  const std::string type = str(member(event, "type")).value_or("");
  const Value props = copy_or_null(member(event, "properties"));
  const Value info = copy_or_null(member(props, "info"));
  if (type == "session.created" || type == "session.updated") {
    std::lock_guard lock(tree->mutex);
    if (auto started = register_child_session(*tree, root, info)) sender.send(std::move(*started));
  }
  auto sid = str(member(props, "sessionID"));
  if (!sid) sid = str(path(props, {"part", "sessionID"}));
  if (!sid) sid = str(member(info, "sessionID"));
  if (!sid && type.starts_with("session.")) sid = str(member(info, "id"));
  if (!sid || *sid == root) co_return false;
  std::string parent;
  {
    std::lock_guard lock(tree->mutex);
    auto it = tree->child_parents.find(*sid);
    if (it == tree->child_parents.end()) co_return true;
    parent = it->second;
  }
  if (type == "question.asked" || type == "question.replied" || type == "question.rejected" ||
      type == "permission.asked") {
    co_return false;
  }
  const std::string child = *sid;
  Value base = scope(child, parent);
  {
    std::lock_guard lock(tree->mutex);
    if (type == "session.compacted") report_child_context_after_compaction(*tree, sender, child);
    if (type == "message.updated") {
      record_child_message(*tree, child, info);
      if (str(member(info, "role")) == std::optional<std::string>("assistant") && message_run_id(info)) {
        Value started = base;
        started["event"] = "status";
        started["status"] = "running";
        attach_event_contract(*tree, started, child, str(member(info, "id")).value_or(""));
        started["run_started"] = true;
        emit_child_event(*tree, sender, std::move(started));
      }
      report_child_context_for_message(*tree, sender, child, info);
      auto id = str(member(info, "id"));
      auto role = str(member(info, "role"));
      if (id && role) {
        if (tree->role_cache.size() >= OpenCodeChildTree::kRoleCacheBound) {
          tree->role_cache.clear();
          tree->part_types.clear();
        }
        tree->role_cache[{child, *id}] = *role;
      }
    }
    const Value part = copy_or_null(member(props, "part"));
    auto message_id = str(member(part, "messageID"));
    if (!message_id) message_id = str(member(props, "messageID"));
    auto part_id = str(member(part, "id"));
    if (!part_id) part_id = str(member(props, "partID"));
    if (message_id && part_id) {
      const auto part_type = str(member(part, "type"));
      if (type == "message.part.updated") {
        if (tree->part_types.size() >= OpenCodeChildTree::kPartCacheBound) tree->part_types.clear();
        tree->part_types[{child, *part_id}] = part_type.value_or("");
      }
      auto role = tree->role_cache.find({child, *message_id});
      if (role != tree->role_cache.end() && role->second == "assistant") {
        std::optional<Value> message;
        std::optional<std::string> text;
        bool delta = false;
        if (type == "message.part.updated" && part_type == std::optional<std::string>("tool")) {
          const auto status = str(path(part, {"state", "status"}));
          const bool finished = status == std::optional<std::string>("completed") ||
                                status == std::optional<std::string>("error");
          const std::string tool = str(member(part, "tool")).value_or("tool");
          message = Value{{"id", "tool:" + *part_id},     {"role", "assistant"},
                          {"text", (finished ? "Finished " : "Using ") + tool},
                          {"final", finished},          {"activity_kind", "tool_call"},
                          {"tool_name", tool},          {"tool_input", nullptr}};
        } else if (type == "message.part.updated" && part_type == std::optional<std::string>("text")) {
          text = str(member(part, "text"));
        } else if (type == "message.part.delta" &&
                   str(member(props, "field")) == std::optional<std::string>("text")) {
          auto known = tree->part_types.find({child, *part_id});
          if (known != tree->part_types.end() && known->second == "text") {
            text = str(member(props, "delta"));
            delta = true;
          }
        }
        if (text) {
          auto so_far = accumulate_child_text(*tree, child, *message_id, *part_id, *text, delta);
          if (so_far) {
            message = Value{{"id", *message_id}, {"role", "assistant"}, {"text", *so_far}, {"final", false}};
          }
        }
        if (message) {
          Value event_out = base;
          event_out["event"] = "message";
          event_out["message"] = std::move(*message);
          attach_event_contract(*tree, event_out, child, *message_id);
          sender.send(std::move(event_out));
        }
      }
    }
  }

  Value status_event;
  if (type == "message.updated") {
    const Value* completed = path(info, {"time", "completed"});
    if (str(member(info, "role")) != std::optional<std::string>("user") && !(completed && completed->is_number())) {
      co_return true;
    }
    auto id = str(member(info, "id"));
    if (!id) co_return true;
    auto getting = get_opencode_json(access, {"session", child, "message", *id}, "", kRequestLimit);
    auto body = co_await std::move(getting);
    if (!body) co_return true;
    auto value = final_child_message(info, copy_or_null(member(*body, "parts")));
    if (!value) co_return true;
    std::lock_guard lock(tree->mutex);
    remove_native_child(*tree, child, *id);
    base["event"] = "message";
    base["message"] = *value;
    attach_event_contract(*tree, base, child, *id);
    emit_child_event(*tree, sender, std::move(base));
    co_return true;
  }
  if (type != "session.idle" && type != "session.error" && type != "session.status") co_return true;
  const auto status_type = str(path(props, {"status", "type"}));
  const bool idle = type == "session.idle" || status_type == std::optional<std::string>("idle");
  bool has_run = false;
  bool paused = false;
  {
    std::lock_guard lock(tree->mutex);
    auto it = tree->run_table.lower_bound({child, ""});
    has_run = it != tree->run_table.end() && it->first.first == child;
    paused = tree->paused.contains(child);
  }
  if (has_run && (idle || type == "session.error")) {
    auto history_getting = get_opencode_json(access, {"session", child, "message"}, "?limit=20", kRequestLimit);
    auto messages = co_await std::move(history_getting);
    if (!messages || !messages->is_array()) co_return true;
    auto status_getting = get_opencode_json(access, {"session", "status"}, "", kRequestLimit);
    auto statuses = co_await std::move(status_getting);
    if (!statuses) co_return true;
    {
      std::lock_guard lock(tree->mutex);
      paused = tree->paused.contains(child);
    }
    const Value entry = statuses->is_object() ? copy_or_null(member(*statuses, child)) : Value(nullptr);
    auto events = child_completion_events(child, parent, *messages, entry, paused);
    std::lock_guard lock(tree->mutex);
    for (auto& e : events) emit_child_event(*tree, sender, std::move(e));
    report_child_context_for_history(*tree, sender, child, *messages);
    co_return true;
  }
  const auto error_name = str(path(props, {"error", "name"}));
  std::string status;
  if (paused && idle) {
    status = "paused";
  } else if (type == "session.error") {
    status = error_name == std::optional<std::string>("MessageAbortedError") ? "paused" : "failed";
  } else if (idle) {
    status = "completed";
  } else {
    status = "running";
  }
  base["event"] = "status";
  base["error"] = copy_or_null(member(props, "error"));
  base["status"] = status;
  std::lock_guard lock(tree->mutex);
  if (status != "running") {
    for (auto& drained : drain_child_messages(*tree, child)) {
      Value m = base;
      m.erase("status");
      m["event"] = "message";
      const std::string mid = drained["id"].get<std::string>();
      m["message"] = std::move(drained);
      attach_event_contract(*tree, m, child, mid);
      sender.send(std::move(m));
    }
  }
  if (!base.contains("native_event_contract") || base["native_event_contract"].is_null()) {
    attach_event_contract(*tree, base, child, "");
  }
  emit_child_event(*tree, sender, std::move(base));
  co_return true;
}

// --- child controls ---

namespace {

constexpr std::string_view kSubagentsTarget = "app_lib::companion_core::cli_runner::server_transport::subagents";

std::string child_request_error_text(const base::net::Error& error) {
  if (error.kind == base::net::ErrorKind::Connect) {
    base::log::warn(kSubagentsTarget, "OpenCode native control could not reach its parent runtime: {}", error.text());
    return "The native parent runtime stopped; retry to restore the original parent.";
  }
  return error.text();
}

std::string status_error_text(unsigned status, const std::string& url) {
  return fmt::format("HTTP status {} for url ({})", status_text(status), url);
}

Task<std::expected<base::net::Response, base::net::Error>> child_request(const ServerAccess& access, std::string method,
                                                                         std::string url, std::optional<Value> body) {
  base::net::Headers headers;
  if (!access.authorization.empty()) headers.emplace_back("Authorization", access.authorization);
  if (body) headers.emplace_back("Content-Type", "application/json");
  base::net::RequestOptions options;
  options.timeout = kRequestLimit;
  auto requesting = base::net::request(std::move(method), std::move(url), std::move(headers),
                                       body ? body->dump() : std::string(), options);
  co_return co_await std::move(requesting);
}

}  // namespace

Task<std::expected<Value, std::string>> control_child(std::shared_ptr<HandleCore> core, Value body,
                                                      std::optional<std::string> request_id, std::string child,
                                                      std::string suffix, bool interrupt) {
  std::string parent;
  {
    std::lock_guard lock(core->tree->mutex);
    auto it = core->tree->child_parents.find(child);
    if (it == core->tree->child_parents.end()) co_return std::unexpected(std::string("Unknown native child"));
    parent = it->second;
  }
  const std::string check_url = segment_url(core->access.base_url, {"session", child});
  auto checking = child_request(core->access, "GET", check_url, std::nullopt);
  auto checked = co_await std::move(checking);
  if (!checked) co_return std::unexpected(child_request_error_text(checked.error()));
  if (!checked->ok()) co_return std::unexpected(status_error_text(checked->status, check_url));
  Value record = base::json::parse_outside_or_discarded(checked->body);
  if (record.is_discarded()) co_return std::unexpected(std::string("error decoding response body"));
  if (str(member(record, "parentID")) != std::optional<std::string>(parent)) {
    co_return std::unexpected(std::string("Native child parent changed"));
  }
  {
    std::lock_guard lock(core->tree->mutex);
    if (interrupt) {
      core->tree->paused.insert(child);
    } else {
      core->tree->paused.erase(child);
    }
  }
  const std::string url = segment_url(core->access.base_url, {"session", child, suffix});
  auto sending = child_request(core->access, "POST", url, body);
  auto sent = co_await std::move(sending);
  if (!sent || !sent->ok()) {
    {
      std::lock_guard lock(core->tree->mutex);
      core->tree->paused.erase(child);
    }
    co_return std::unexpected(sent ? status_error_text(sent->status, url) : child_request_error_text(sent.error()));
  }
  Value result{{"status", "accepted"}};
  if (!interrupt && request_id) result["native_run_id"] = copy_or_null(member(body, "messageID"));
  co_return result;
}

Task<std::expected<Value, std::string>> interrupt_child(std::shared_ptr<HandleCore> core, std::string child) {
  auto controlling = control_child(std::move(core), Value::object(), std::nullopt, std::move(child), "abort", true);
  co_return co_await std::move(controlling);
}

Task<std::expected<Value, std::string>> send_child_prompt(Value parts, std::shared_ptr<HandleCore> core,
                                                          std::string child, std::optional<std::string> request_id) {
  Value body{{"parts", std::move(parts)}};
  if (request_id) {
    auto uuid = base::text::parse_uuid(*request_id);
    if (!uuid) co_return std::unexpected("invalid request id `" + *request_id + "`: not a UUID");
    std::string hex = uuid->canonical();
    std::erase(hex, '-');
    body["messageID"] = "msg_korvel_" + hex;
  }
  auto controlling = control_child(std::move(core), std::move(body), std::move(request_id), std::move(child),
                                   "prompt_async", false);
  co_return co_await std::move(controlling);
}

Task<std::expected<Value, std::string>> send_child_text(std::shared_ptr<HandleCore> core, std::string child,
                                                        std::string text, std::optional<std::string> request_id) {
  Value parts = Value::array({Value{{"type", "text"}, {"text", std::move(text)}}});
  auto prompting = send_child_prompt(std::move(parts), std::move(core), std::move(child), std::move(request_id));
  co_return co_await std::move(prompting);
}

}  // namespace app_lib::companion_core::cli_runner::server_transport::subagents
