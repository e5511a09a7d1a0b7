#include "app_lib/companion_core/cli_runner/claude_subagents.hpp"

#include <limits>

#include <openssl/sha.h>

#include "base/json/text.hpp"
#include "base/text/utf8.hpp"
#include "app_lib/companion_core/cli_runner/native_children.hpp"
#include "app_lib/companion_core/cli_runner/record_readers.hpp"
#include "app_lib/companion_core/cli_runner/start_data.hpp"

namespace app_lib::companion_core::cli_runner::claude_native {

namespace {

using record_readers::at;
using record_readers::text_at;

std::string text_or_empty(const Value* v) { return text_at(v).value_or(std::string()); }

bool is_blank(const std::string& s) { return base::text::trim_white_space(s).empty(); }

std::string first_chars(const std::string& text, std::size_t max) {
  return std::string(base::text::first_chars(text, max));
}

std::string ascii_lower(std::string s) {
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

std::optional<std::uint64_t> non_negative_integer(const Value* v) {
  if (!v) return std::nullopt;
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  if (v->is_number_integer() && v->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v->get<std::int64_t>());
  return std::nullopt;
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

bool tool_input_allowed(const std::string& short_name) {
  std::string key = short_name;
  if (auto pos = short_name.rfind("__"); pos != std::string::npos) key = short_name.substr(pos + 2);
  key = ascii_lower(std::move(key));
  if (key.starts_with("desktop_")) return key != "desktop_paste_text" && key != "desktop_type_text";
  return key == "call_tool" || key == "execute_action" || key == "korvel_call_tool" || key == "korvel_execute_action";
}

std::string sha256_hex(const std::string& text) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : digest) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

bool is_terminal_status(const std::string& status) {
  return status == "failed" || status == "stopped" || status == "completed";
}

std::string receipt_text_of(const Value& block) {
  const Value* content = at(block, "content");
  if (!content) return {};
  if (content->is_string()) return content->get<std::string>();
  if (!content->is_array()) return {};
  std::string text;
  bool first = true;
  for (const auto& item : *content) {
    if (text_or_empty(at(item, "type")) != "text") continue;
    const Value* t = at(item, "text");
    if (!t || !t->is_string()) continue;
    if (!first) text += "\n";
    text += t->get<std::string>();
    first = false;
  }
  return text;
}

Value control_result_event(ClaudeSubagentTracker& tracker, const PendingControl& control, const Value& block,
                           const Value& line) {
  const std::string receipt_text = receipt_text_of(block);
  std::optional<Value> receipt;
  std::string message = receipt_text;
  if (auto parsed = base::json::parse(receipt_text); parsed && parsed->is_object()) {
    receipt = std::move(*parsed);
    message = text_or_empty(at(*receipt, "message"));
  }
  const std::string resumed = receipt ? text_or_empty(at(*receipt, "resumedAgentId")) : std::string();
  std::string delivery = "unknown";
  if (!resumed.empty() || message.starts_with("Resuming agent") || message.find("is already waking") != std::string::npos)
    delivery = "resumed";
  else if (message.find("queued for delivery") != std::string::npos)
    delivery = "live";

  const Value* is_error = at(block, "is_error");
  const Value* success = receipt ? at(*receipt, "success") : nullptr;
  const bool failed = (is_error && is_error->is_boolean() && is_error->get<bool>()) ||
                      (success && success->is_boolean() && !success->get<bool>());

  Value event = subagent_event_for(tracker, control.task_id, "control_result", line);
  event["request_id"] = control.request_id;
  event["delivery"] = delivery;
  if (failed) {
    std::string error = !message.empty() ? message : !receipt_text.empty() ? receipt_text
                                                                           : "Native SendMessage rejected the instruction";
    event["status"] = "failed";
    event["error"] = first_chars(error, kMaxControlErrorChars);
    return event;
  }
  if (control.restored) {
    const bool named = !resumed.empty() ? resumed == control.task_id
                                        : delivery != "unknown" && message.find(control.task_id) != std::string::npos;
    if (!named) {
      event["status"] = "delivery_unknown";
      event["error"] = "Native SendMessage receipt did not name the restored child";
      return event;
    }
  }
  event["status"] = "accepted";
  return event;
}

}  // namespace

// --- tool activity ---

Value describe_tool_activity(const std::string& call_id, const std::string& tool_name, bool finished,
                             const std::optional<Value>& input) {
  const std::string short_name = first_chars(tool_name, kMaxToolNameChars);
  Value message = Value::object();
  message["id"] = "tool:" + call_id;
  message["role"] = "assistant";
  message["text"] = (finished ? "Finished " : "Using ") + short_name;
  message["final"] = finished;
  message["activity_kind"] = "tool_call";
  message["tool_name"] = short_name;
  if (!finished && input) {
    Value copied = nullptr;
    if (tool_input_allowed(short_name) && input->is_object() && base::json::dump(*input).size() <= kMaxToolInputBytes)
      copied = *input;
    message["tool_input"] = std::move(copied);
  }
  return message;
}

Value tool_activity_message(stdout_reader::SubagentStreamState& state, const std::string& call_id,
                            const std::optional<std::string>& tool_name, bool finished,
                            const std::optional<Value>& input) {
  std::string name;
  if (tool_name) name = *tool_name;
  else if (auto it = state.tool_names.find(call_id); it != state.tool_names.end()) name = it->second;
  else name = "tool";
  const std::string short_name = first_chars(name, kMaxToolNameChars);
  if (state.tool_names.size() >= kMaxToolNames && !state.tool_names.contains(call_id)) state.tool_names.clear();
  state.tool_names[call_id] = short_name;
  return describe_tool_activity(call_id, short_name, finished, input);
}

Value content_item_activity(stdout_reader::SubagentStreamState& state, const std::string& call_id, const Value& block) {
  const bool finished = text_or_empty(at(block, "type")) == "tool_result";
  std::optional<Value> input;
  if (!finished) {
    const Value* given = at(block, "input");
    input = given ? *given : Value(nullptr);
  }
  return tool_activity_message(state, call_id, text_at(at(block, "name")), finished, input);
}

std::vector<Value> stream_tool_start_activity(stdout_reader::SubagentStreamState& state, const Value& block,
                                              const std::string& call_id) {
  return {tool_activity_message(state, call_id, text_at(at(block, "name")), false, std::nullopt)};
}

// --- streamed text ---

std::vector<Value> partial_text_message(const std::string& message_id, const std::string& text) {
  return {Value{{"id", message_id}, {"role", "assistant"}, {"text", text}, {"final", false}}};
}

std::vector<Value> subagent_stream_messages(ClaudeSubagentTracker& tracker, const std::string& task_id,
                                            const Value& line) {
  auto& state = tracker.stream;
  const Value* event = at(line, "event");
  if (!event) return {};
  const std::string type = text_or_empty(at(*event, "type"));
  if (type == "message_start") {
    if (auto id = text_at(at(*event, "message", "id"))) {
      if (state.stream_message_ids.size() >= 200 && !state.stream_message_ids.contains(task_id))
        state.stream_message_ids.clear();
      state.stream_message_ids[task_id] = *id;
    }
    return {};
  }
  auto current = state.stream_message_ids.find(task_id);
  if (current == state.stream_message_ids.end()) return {};
  const std::string message_id = current->second;
  const Value* text = nullptr;
  bool continues = false;
  if (type == "content_block_start") {
    const Value* block = at(*event, "content_block");
    const std::string block_type = block ? text_or_empty(at(*block, "type")) : std::string();
    if (block_type == "tool_use") {
      auto id = text_at(at(*block, "id"));
      return id ? stream_tool_start_activity(state, *block, *id) : std::vector<Value>{};
    }
    if (block_type != "text") return {};
    text = at(*block, "text");
  } else if (type == "content_block_delta" && text_or_empty(at(*event, "delta", "type")) == "text_delta") {
    text = at(*event, "delta", "text");
    continues = true;
  } else {
    return {};
  }
  if (!text || !text->is_string()) return {};
  const Value* index = at(*event, "index");
  const std::string block_key = base::json::dump(index ? *index : Value(nullptr));
  auto whole = native_children::upsert_native_child(state.messages, tracker.now(), task_id, message_id, block_key,
                                                    text->get<std::string>(), continues);
  return whole ? partial_text_message(message_id, *whole) : std::vector<Value>{};
}

// --- context usage ---

std::optional<ContextUsageChange> update_context_usage(SubagentUsageTracker& usage, const std::string& task_id,
                                                       std::optional<std::uint64_t> used_tokens,
                                                       std::optional<std::uint64_t> window) {
  auto it = usage.records.find(task_id);
  if (it == usage.records.end()) return std::nullopt;
  auto& record = it->second;
  if (record.used_tokens == used_tokens && record.context_window == window) return std::nullopt;
  record.used_tokens = used_tokens;
  record.context_window = window;
  return ContextUsageChange{used_tokens, window, task_id, record.model};
}

std::optional<ContextUsageChange> observe_subagent_usage(SubagentUsageTracker& usage, const std::string& task_id,
                                                         const Value& line) {
  const Value* u = at(line, "message", "usage");
  if (!u || !u->is_object()) return std::nullopt;
  auto& record = usage.records[task_id];
  std::optional<std::uint64_t> window = record.context_window;
  if (auto model = text_at(at(line, "message", "model")); model && model != record.model) {
    record.model = *model;
    window.reset();
  }
  if (record.model) {
    if (auto w = usage.context_windows.find(*record.model); w != usage.context_windows.end()) window = w->second;
  }
  std::optional<std::uint64_t> used;
  if (auto input = non_negative_integer(at(*u, "input_tokens"))) {
    std::uint64_t sum = *input;
    sum = saturating_add(sum, non_negative_integer(at(*u, "cache_read_input_tokens")).value_or(0));
    sum = saturating_add(sum, non_negative_integer(at(*u, "cache_creation_input_tokens")).value_or(0));
    used = sum;
  }
  return update_context_usage(usage, task_id, used, window);
}

std::optional<ContextUsageChange> reset_context_usage(SubagentUsageTracker& usage, const std::string& task_id) {
  auto it = usage.records.find(task_id);
  if (it == usage.records.end()) return std::nullopt;
  return update_context_usage(usage, task_id, std::nullopt, it->second.context_window);
}

Value context_usage_event(const ContextUsageChange& change, const ClaudeSubagentTracker& tracker) {
  Value line = {{"message", {{"model", change.model ? Value(*change.model) : Value(nullptr)}}}};
  Value event = subagent_event_for(tracker, change.task_id, "context_usage", line);
  event["context_used_tokens"] = change.used_tokens ? Value(*change.used_tokens) : Value(nullptr);
  event["context_window_max"] = change.context_window ? Value(*change.context_window) : Value(nullptr);
  return event;
}

std::vector<ContextUsageChange> subagent_context_windows(SubagentUsageTracker& usage, const Value& result_line) {
  const Value* model_usage = at(result_line, "modelUsage");
  if (!model_usage || !model_usage->is_object()) return {};
  for (const auto& [model, entry] : model_usage->items()) {
    auto window = non_negative_integer(at(entry, "contextWindow"));
    if (window && *window > 0) usage.context_windows[model] = *window;
  }
  std::vector<ContextUsageChange> changes;
  for (auto& [task, record] : usage.records) {
    if (!record.model) continue;
    auto w = usage.context_windows.find(*record.model);
    if (w == usage.context_windows.end()) continue;
    if (auto change = update_context_usage(usage, task, record.used_tokens, w->second)) changes.push_back(*change);
  }
  return changes;
}

std::vector<Value> subagent_context_usage_events(const ClaudeSubagentTracker& tracker,
                                                 const std::vector<ContextUsageChange>& changes) {
  std::vector<Value> events;
  for (const auto& change : changes) events.push_back(context_usage_event(change, tracker));
  return events;
}

// --- tracking ---

Value subagent_event_for(const ClaudeSubagentTracker& tracker, const std::string& task_id,
                         const std::string& event_name, const Value& line) {
  std::optional<std::string> parent;
  if (auto it = tracker.task_parents.find(task_id); it != tracker.task_parents.end()) parent = it->second;
  return claude_native_history::native_subagent_event(task_id, parent, event_name,
                                                      text_at(at(line, "message", "model")));
}

std::optional<std::string> subagent_title(const std::optional<std::string>& remembered, const Value& line) {
  if (remembered) return remembered;
  auto description = text_at(at(line, "description"));
  if (description && !is_blank(*description)) return description;
  return std::nullopt;
}

std::optional<std::string> task_status_text(const std::optional<std::string>& given, const Value& line) {
  if (given) return given;
  if (auto status = text_at(at(line, "status"))) return status;
  return text_at(at(line, "patch", "status"));
}

std::string root_parent_id(const Value& line) { return text_or_empty(at(line, "session_id")); }

std::pair<std::string, std::string> join_answer_texts(const std::pair<std::string, std::vector<std::string>>& answer) {
  std::string text;
  for (std::size_t i = 0; i < answer.second.size(); ++i) {
    if (i) text += "\n";
    text += answer.second[i];
  }
  return {answer.first, text};
}

std::optional<std::pair<std::string, std::string>> final_answer(
    const std::optional<std::pair<std::string, std::string>>& joined, const Value& line, const std::string& tool_use_id) {
  if (joined) return joined;
  auto summary = text_at(at(line, "summary"));
  if (!summary || is_blank(*summary)) return std::nullopt;
  return std::pair{"summary:" + sha256_hex(tool_use_id + ":" + *summary), *summary};
}

std::vector<Value> message_events(const std::vector<Value>& messages, const ClaudeSubagentTracker& tracker,
                                  const std::string& task_id, const Value& line) {
  std::vector<Value> events;
  for (const auto& message : messages) {
    Value event = subagent_event_for(tracker, task_id, "message", line);
    event["message"] = message;
    events.push_back(std::move(event));
  }
  return events;
}

namespace {

void remember_parent_calls(ClaudeSubagentTracker& tracker, const Value& line) {
  const Value* content = at(line, "message", "content");
  if (!content || !content->is_array()) return;
  for (const auto& block : *content) {
    if (text_or_empty(at(block, "type")) != "tool_use") continue;
    const std::string name = text_or_empty(at(block, "name"));
    auto id = text_at(at(block, "id"));
    if (!id) continue;
    if (name == "SendMessage") {
      auto to = text_at(at(block, "input", "to"));
      if (to && !tracker.task_parents.empty() && tracker.task_parents.contains(*to)) tracker.tool_use_tasks[*id] = *to;
    } else if (name == "Task" || name == "Agent") {
      tracker.pending_prompts[*id] = text_or_empty(at(block, "input", "prompt"));
      if (auto d = text_at(at(block, "input", "description")); d && !is_blank(*d)) tracker.pending_titles[*id] = *d;
    }
  }
}

std::vector<Value> task_started(ClaudeSubagentTracker& tracker, const std::string& task_id, const Value& line) {
  const std::string tool = text_or_empty(at(line, "tool_use_id"));
  if (!tool.empty()) {
    if (!tracker.started_pairs.emplace(task_id, tool).second) return {};
  }
  if (tracker.task_tool_uses.contains(task_id)) tracker.restarted_tasks.insert(task_id);
  tracker.task_tool_uses[task_id] = tool;
  tracker.restored_tasks.erase(task_id);
  tracker.completed_tasks.erase(task_id);
  tracker.answer_pending.erase(task_id);
  tracker.answer_texts.erase(task_id);

  std::string parent;
  auto parent_tool = text_at(at(line, "parent_tool_use_id"));
  if (auto it = parent_tool ? tracker.tool_use_tasks.find(*parent_tool) : tracker.tool_use_tasks.end();
      parent_tool && it != tracker.tool_use_tasks.end())
    parent = it->second;
  else
    parent = root_parent_id(line);
  tracker.task_parents[task_id] = parent;
  tracker.active_tasks.insert(task_id);
  if (!tool.empty()) tracker.tool_use_tasks[tool] = task_id;

  Value started = subagent_event_for(tracker, task_id, "started", line);
  started["status"] = "running";
  started["tool_use_id"] = tool;
  std::string prompt;
  if (auto it = tracker.pending_prompts.find(tool); it != tracker.pending_prompts.end()) {
    prompt = std::move(it->second);
    tracker.pending_prompts.erase(it);
  }
  started["prompt"] = prompt;
  std::optional<std::string> remembered;
  if (auto it = tracker.pending_titles.find(tool); it != tracker.pending_titles.end()) {
    remembered = std::move(it->second);
    tracker.pending_titles.erase(it);
  }
  if (auto title = subagent_title(remembered, line)) started["title"] = *title;

  std::vector<Value> out{std::move(started)};
  std::vector<Value> held;
  if (auto it = tracker.held_events.find(tool); it != tracker.held_events.end()) {
    held = std::move(it->second);
    tracker.held_events.erase(it);
  }
  for (const auto& held_line : held) {
    if (auto replayed = track_subagent_event(tracker, held_line))
      for (auto& e : *replayed) out.push_back(std::move(e));
  }
  return out;
}

std::vector<Value> task_status(ClaudeSubagentTracker& tracker, const std::string& task_id, const std::string& subtype,
                               const Value& line) {
  auto explicit_tool = text_at(at(line, "tool_use_id"));
  const bool is_explicit = explicit_tool && !explicit_tool->empty();
  std::string tool;
  auto recorded = tracker.task_tool_uses.find(task_id);
  if (is_explicit) {
    if (recorded != tracker.task_tool_uses.end() && !recorded->second.empty() && recorded->second != *explicit_tool)
      return {};
    tool = *explicit_tool;
  } else {
    if (tracker.restarted_tasks.contains(task_id)) return {};
    if (recorded != tracker.task_tool_uses.end()) tool = recorded->second;
  }
  const std::string status = task_status_text(std::nullopt, line).value_or("running");
  Value event = subagent_event_for(tracker, task_id, "status", line);
  event["tool_use_id"] = tool;
  event["status"] = status;
  if (subtype == "task_notification" && text_or_empty(at(line, "status")) == "stopped" && !is_explicit &&
      tracker.restored_tasks.contains(task_id))
    event["interruption"] = "parent_session_ended";
  if (tracker.completed_tasks.contains(task_id) && !is_terminal_status(status)) return {};

  std::vector<Value> out;
  if (is_terminal_status(status)) {
    tracker.active_tasks.erase(task_id);
    std::erase_if(tracker.sent_messages, [&](const auto& kv) { return kv.second == task_id; });
    out = message_events(native_children::append_child_message(tracker.stream.messages, tracker.now(), task_id), tracker,
                         task_id, line);
  }
  if (status == "completed") {
    const bool first = tracker.completed_tasks.insert(task_id).second;
    if (first || tracker.answer_pending.contains(task_id)) {
      std::optional<std::pair<std::string, std::string>> joined;
      if (auto it = tracker.answer_texts.find(task_id); it != tracker.answer_texts.end()) {
        joined = join_answer_texts(it->second);
        tracker.answer_texts.erase(it);
      }
      auto answer = final_answer(joined, line, text_or_empty(at(line, "tool_use_id")));
      if (!answer) {
        tracker.answer_pending.insert(task_id);
      } else {
        std::optional<std::string> parent;
        if (auto it = tracker.task_parents.find(task_id); it != tracker.task_parents.end()) parent = it->second;
        out.push_back(
            claude_native_history::native_subagent_message_event(task_id, parent, tool, answer->first, answer->second));
        tracker.answer_pending.erase(task_id);
      }
    }
  } else if (status == "running") {
    tracker.completed_tasks.erase(task_id);
    tracker.active_tasks.insert(task_id);
  }
  out.push_back(std::move(event));
  return out;
}

std::vector<Value> task_line(ClaudeSubagentTracker& tracker, const std::string& task_id, const std::string& parent_tool,
                             const Value& line) {
  const std::string type = text_or_empty(at(line, "type"));
  if (type == "stream_event")
    return message_events(subagent_stream_messages(tracker, task_id, line), tracker, task_id, line);
  if (type == "system" && text_or_empty(at(line, "subtype")) == "compact_boundary") {
    auto change = reset_context_usage(tracker.usage, task_id);
    return change ? std::vector<Value>{context_usage_event(*change, tracker)} : std::vector<Value>{};
  }
  std::vector<Value> out;
  if (type == "assistant") {
    if (auto change = observe_subagent_usage(tracker.usage, task_id, line))
      out.push_back(context_usage_event(*change, tracker));
  }
  const Value* content = at(line, "message", "content");
  if (content && content->is_array()) {
    for (const auto& block : *content) {
      const std::string block_type = text_or_empty(at(block, "type"));
      if (block_type != "tool_use" && block_type != "tool_result") continue;
      auto id = text_at(at(block, "id"));
      if (!id) id = text_at(at(block, "tool_use_id"));
      if (!id) continue;
      auto events = message_events({content_item_activity(tracker.stream, *id, block)}, tracker, task_id, line);
      out.push_back(std::move(events.front()));
    }
  }
  std::string role = text_or_empty(at(line, "message", "role"));
  if (!at(line, "message", "role") || !at(line, "message", "role")->is_string()) role = type;
  std::string text;
  if (content && content->is_string()) {
    text = content->get<std::string>();
  } else if (content && content->is_array()) {
    bool first = true;
    for (const auto& block : *content) {
      if (text_or_empty(at(block, "type")) != "text") continue;
      auto t = text_at(at(block, "text"));
      if (!t) continue;
      if (!first) text += "\n";
      text += *t;
      first = false;
    }
  }
  auto message_id = text_at(at(line, "message", "id"));
  if (!message_id) message_id = text_at(at(line, "uuid"));
  if (!text.empty() && message_id && (role == "user" || role == "assistant")) {
    if (role == "assistant") {
      native_children::remove_native_child(tracker.stream.messages, task_id, *message_id);
      auto& answer = tracker.answer_texts[task_id];
      if (answer.first != *message_id || (answer.first.empty() && answer.second.empty())) answer = {*message_id, {}};
      answer.second.push_back(text);
    }
    Value message = {{"id", *message_id}, {"role", role}, {"text", text}, {"final", false}};
    if (role == "user" && tracker.sent_messages.contains(parent_tool)) message["request_id"] = "send:" + parent_tool;
    auto events = message_events({std::move(message)}, tracker, task_id, line);
    out.push_back(std::move(events.front()));
  }
  return out;
}

std::size_t held_count(const ClaudeSubagentTracker& tracker) {
  std::size_t n = 0;
  for (const auto& [key, lines] : tracker.held_events) n += lines.size();
  return n;
}

}  // namespace

std::optional<std::vector<Value>> track_subagent_event(ClaudeSubagentTracker& tracker, const Value& line) {
  remember_parent_calls(tracker, line);
  const std::string subtype = text_or_empty(at(line, "subtype"));
  const std::string task_id = text_or_empty(at(line, "task_id"));
  const std::string type = text_or_empty(at(line, "type"));

  if (type == "system" && subtype == "task_started" && text_or_empty(at(line, "task_type")) == "local_agent" &&
      !task_id.empty())
    return task_started(tracker, task_id, line);
  if (type == "system" && (subtype == "task_updated" || subtype == "task_progress" || subtype == "task_notification") &&
      tracker.task_parents.contains(task_id))
    return task_status(tracker, task_id, subtype, line);

  auto parent_tool = text_at(at(line, "parent_tool_use_id"));
  if (!parent_tool) return std::nullopt;
  auto owner = tracker.tool_use_tasks.find(*parent_tool);
  if (owner == tracker.tool_use_tasks.end()) {
    if (held_count(tracker) < kMaxHeldLines) tracker.held_events[*parent_tool].push_back(line);
    return std::vector<Value>{};
  }
  const std::string owner_task = owner->second;
  return task_line(tracker, owner_task, *parent_tool, line);
}

SubagentEvents collect_subagent_events(ClaudeSubagentTracker& tracker, Value& metadata,
                                       const std::string& execution_id, const Value& line) {
  SubagentEvents result;
  result.execution_id = prewarm_resume_parent_id(metadata, execution_id);

  // 1. Sub-agents a resumed runtime inherited.
  if (const Value* restored = at(metadata, "_native_subagent_restored"); restored && restored->is_object()) {
    for (const auto& [task, record] : restored->items()) {
      auto parent = text_at(at(record, "parent_native_id"));
      if (!parent || parent->empty() || tracker.task_parents.contains(task)) continue;
      tracker.task_parents[task] = *parent;
      tracker.restored_tasks.insert(task);
      if (auto tool = text_at(at(record, "tool_use_id")); tool && !tool->empty()) {
        tracker.tool_use_tasks.try_emplace(*tool, task);
        tracker.task_tool_uses[task] = *tool;
      }
    }
  }
  // 2. The parent's SendMessage calls and the receipts of the service's controls.
  const Value* content = at(line, "message", "content");
  if (content && content->is_array()) {
    const Value* controls = at(metadata, "_native_subagent_controls");
    for (const auto& block : *content) {
      const std::string type = text_or_empty(at(block, "type"));
      if (type == "tool_use" && text_or_empty(at(block, "name")) == "SendMessage") {
        auto id = text_at(at(block, "id"));
        auto to = text_at(at(block, "input", "to"));
        if (!id || !to || !tracker.task_parents.contains(*to)) continue;
        const Value* message = at(block, "input", "message");
        if (auto summary = text_at(at(block, "input", "summary")); summary && summary->starts_with("Korvel request ")) {
          const std::string request_id = summary->substr(std::string_view("Korvel request ").size());
          const Value* control = controls ? at(*controls, request_id) : nullptr;
          if (!control || text_at(at(*control, "native_id")) != *to) continue;
          const Value* wanted = at(*control, "text");
          const bool same = (!wanted && !message) || (wanted && message && *wanted == *message);
          if (!same) continue;
          tracker.pending_controls[*id] = PendingControl{request_id, *to, tracker.restored_tasks.contains(*to)};
          continue;
        }
        if (!message || !message->is_string() || is_blank(message->get<std::string>())) continue;
        tracker.sent_messages[*id] = *to;
        Value event = subagent_event_for(tracker, *to, "message", line);
        event["message"] = Value{{"id", "send:" + *id}, {"request_id", "send:" + *id}, {"role", "user"},
                                 {"text", *message}, {"final", false}};
        result.events.push_back(std::move(event));
      } else if (type == "tool_result") {
        auto tool_use = text_at(at(block, "tool_use_id"));
        auto pending = tool_use ? tracker.pending_controls.find(*tool_use) : tracker.pending_controls.end();
        if (!tool_use || pending == tracker.pending_controls.end()) continue;
        PendingControl control = std::move(pending->second);
        tracker.pending_controls.erase(pending);
        result.events.push_back(control_result_event(tracker, control, block, line));
      }
    }
  }
  // 3. Settled controls leave the metadata.
  if (Value* controls = metadata.is_object() && metadata.contains("_native_subagent_controls")
                            ? &metadata["_native_subagent_controls"]
                            : nullptr;
      controls && controls->is_object()) {
    for (const auto& event : result.events)
      if (auto request = text_at(at(event, "request_id"))) controls->erase(*request);
  }
  // 4. The tracker.
  if (auto tracked = track_subagent_event(tracker, line)) {
    if (metadata.is_object()) metadata["_native_subagents_active"] = tracker.active_tasks.size();
    for (auto& e : *tracked) result.events.push_back(std::move(e));
    result.consumed = true;
  }
  return result;
}

// --- running sub-agents ---

std::optional<claude_native_history::StoppedWorkerRecord> active_subagent_record(
    const ClaudeSubagentTracker& tracker, const std::map<std::string, std::string>& first_identities,
    const std::string& task_id) {
  auto identity = first_identities.find(task_id);
  if (identity == first_identities.end()) return std::nullopt;
  claude_native_history::StoppedWorkerRecord record;
  record.native_id = task_id;
  if (auto it = tracker.task_parents.find(task_id); it != tracker.task_parents.end()) record.parent_native_id = it->second;
  record.parent_execution_id = identity->second;
  if (auto it = tracker.task_tool_uses.find(task_id); it != tracker.task_tool_uses.end() && !it->second.empty())
    record.tool_use_id = it->second;
  record.provider = "claude";
  return record;
}

std::vector<claude_native_history::StoppedWorkerRecord> active_subagent_records(
    const ClaudeSubagentTracker& tracker, const std::map<std::string, std::string>& first_identities) {
  std::vector<claude_native_history::StoppedWorkerRecord> records;
  for (const auto& task : tracker.active_tasks)
    if (auto record = active_subagent_record(tracker, first_identities, task)) records.push_back(std::move(*record));
  return records;
}

}  // namespace app_lib::companion_core::cli_runner::claude_native
