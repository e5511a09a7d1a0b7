#include "app_lib/companion_core/direct_session_claude_transcript.hpp"

#include <algorithm>
#include <array>
#include <system_error>

#include "base/json/text.hpp"
#include "base/text/utf8.hpp"
#include "app_lib/companion_core/direct_session_claude_app_start.hpp"

namespace app_lib::companion_core::direct_session_claude_transcript {

namespace {

constexpr std::size_t kTextLimit = 120;
using Kind = TranscriptEvent::Kind;

const Value& member(const Value& object, std::string_view key) {
  static const Value null;
  if (!object.is_object()) return null;
  auto it = object.find(key);
  return it == object.end() ? null : *it;
}

bool is_true(const Value& v) { return v.is_boolean() && v.get<bool>(); }
bool is_text(const Value& v, std::string_view t) { return v.is_string() && v.get_ref<const std::string&>() == t; }

// Lines split at "\n", a "\r" before it dropped.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    auto end = text.find('\n', start);
    auto line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return out;
}

std::string tool_name(const Value& block) {
  const auto& name = member(block, "name");
  return name.is_string() ? name.get<std::string>() : std::string("tool");
}

}  // namespace

std::string strip_verbatim_prefix(std::string text) {
  if (text.starts_with("\\\\?\\UNC\\")) return "\\\\" + text.substr(8);
  if (text.starts_with("\\\\?\\")) return text.substr(4);
  return text;
}

std::string canonical_folder(std::string_view folder) {
  std::error_code ec;
  auto canonical = std::filesystem::canonical(std::filesystem::path(std::string(folder)), ec);
  if (ec) return std::string(folder);
  return strip_verbatim_prefix(base::text::decode_utf8_lossy(canonical.native()));
}

std::optional<std::filesystem::path> transcript_path(const std::filesystem::path& config_dir, std::string_view folder,
                                                     std::string_view session_id) {
  auto name = direct_session_claude_app_start::project_folder_name(folder);
  if (!name) return std::nullopt;
  std::string file(session_id);
  file += ".jsonl";
  return config_dir / "projects" / *name / file;
}

std::string content_text(const Value& content) {
  if (content.is_string()) return content.get<std::string>();
  std::string out;
  if (!content.is_array()) return out;
  for (const auto& block : content) {
    const auto& text = member(block, "text");
    if (is_text(member(block, "type"), "text") && text.is_string()) out += text.get_ref<const std::string&>();
  }
  return out;
}

bool is_interrupt_notice(const Value& content) {
  return content_text(content).starts_with("[Request interrupted by user");
}

TranscriptEvent end_turn(TranscriptMapState& state, std::string fallback) {
  state.in_turn = false;
  state.end_seen_without_text = false;
  state.pending.clear();
  std::string text = std::exchange(state.text, {});
  return TranscriptEvent{Kind::TurnEnded, text.empty() ? std::move(fallback) : std::move(text), std::nullopt};
}

TranscriptEvent settle_tool_results(TranscriptMapState& state, const Value& content) {
  std::optional<ProgressLabel> label;
  if (content.is_array()) {
    for (const auto& block : content) {
      const auto& id = member(block, "tool_use_id");
      if (!is_text(member(block, "type"), "tool_result") || !id.is_string()) continue;
      auto it = std::find_if(state.pending.begin(), state.pending.end(),
                             [&](const PendingToolUse& p) { return p.id == id.get_ref<const std::string&>(); });
      if (it == state.pending.end()) continue;
      if (it->reported_waiting) label = it->label;
      state.pending.erase(it);
    }
  }
  if (!label) return {};
  return TranscriptEvent{Kind::Progress, {}, std::move(label)};
}

TranscriptEvent text_progress(std::string_view text) {
  auto lines = lines_of(text);
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    auto trimmed = base::text::trim_white_space(*it);
    if (trimmed.empty()) continue;
    return TranscriptEvent{Kind::Progress, {}, direct_session_progress::label_text(trimmed)};
  }
  return {};
}

std::vector<ProgressLabel> tool_use_labels(const Value& content) {
  std::vector<ProgressLabel> out;
  if (!content.is_array()) return out;
  for (const auto& block : content)
    if (is_text(member(block, "type"), "tool_use"))
      out.push_back(direct_session_progress::progress_label(tool_name(block), member(block, "input")));
  return out;
}

std::pair<TranscriptMapState, std::optional<std::string>> replay_history(const std::vector<Value>& entries,
                                                                        Instant now) {
  TranscriptMapState state;
  std::optional<std::string> last;
  for (const auto& entry : entries) {
    auto event = direct_session_claude_attach::map_transcript_entry(state, entry, now);
    if (event.kind == Kind::TurnStarted) last.reset();
    if (event.kind == Kind::TurnEnded) last = event.text;
  }
  if (state.in_turn && state.end_seen_without_text) last = end_turn(state, {}).text;
  return {std::move(state), std::move(last)};
}

bool has_conversation_entry(std::string_view text) {
  for (auto line : lines_of(text)) {
    auto parsed = base::json::parse(line);
    if (!parsed) continue;
    const auto& type = member(*parsed, "type");
    if (!is_text(type, "user") && !is_text(type, "assistant")) continue;
    if (is_true(member(*parsed, "isSidechain")) || is_true(member(*parsed, "isMeta")) ||
        is_true(member(*parsed, "queueTranscriptOnly")))
      continue;
    return true;
  }
  return false;
}

}  // namespace app_lib::companion_core::direct_session_claude_transcript

namespace app_lib::companion_core::direct_session_claude_attach {

namespace t = direct_session_claude_transcript;
using Kind = TranscriptEvent::Kind;

TranscriptEvent map_transcript_entry(TranscriptMapState& state, const nlohmann::json& entry, Instant now) {
  auto member = [](const nlohmann::json& o, std::string_view k) -> const nlohmann::json& {
    static const nlohmann::json null;
    if (!o.is_object()) return null;
    auto it = o.find(k);
    return it == o.end() ? null : *it;
  };
  auto is_true = [](const nlohmann::json& v) { return v.is_boolean() && v.get<bool>(); };
  auto is_text = [](const nlohmann::json& v, std::string_view s) {
    return v.is_string() && v.get_ref<const std::string&>() == s;
  };
  if (is_true(member(entry, "queueTranscriptOnly"))) {
    state.after_queued = true;
    return {};
  }
  if (is_true(member(entry, "isSidechain")) || is_true(member(entry, "isMeta"))) return {};
  if (!member(entry, "parent_tool_use_id").is_null()) return {};
  const auto& type = member(entry, "type");
  if (is_text(type, "system")) {
    const auto& subtype = member(entry, "subtype");
    if ((is_text(subtype, "turn_duration") || is_text(subtype, "stop_hook_summary")) && state.in_turn)
      return t::end_turn(state, {});
    return {};
  }
  if (!entry.is_object() || !entry.contains("message")) return {};
  const auto& message = member(entry, "message");
  const auto& content = member(message, "content");
  if (is_text(member(message, "model"), "<synthetic>")) {
    const bool queued = std::exchange(state.after_queued, false);
    if (!queued && state.in_turn) return t::end_turn(state, t::content_text(content));
    return {};
  }
  if (is_text(type, "user") && message.is_object() && message.contains("content")) {
    if (state.in_turn) {
      if (t::is_interrupt_notice(content)) return t::end_turn(state, {});
      return t::settle_tool_results(state, content);
    }
    const bool prompt = content.is_string()
                            ? !base::text::trim_white_space(content.get_ref<const std::string&>()).empty()
                            : (content.is_array() && std::any_of(content.begin(), content.end(), [&](const auto& b) {
                                 const auto& bt = member(b, "type");
                                 return is_text(bt, "text") || is_text(bt, "image") || is_text(bt, "document");
                               }));
    if (!prompt || t::is_interrupt_notice(content)) return {};
    const auto& uuid = member(entry, "uuid");
    std::optional<std::string> id = uuid.is_string() ? std::optional<std::string>(uuid.get<std::string>()) : std::nullopt;
    if (id && state.last_prompt_uuid == id) return {};
    state.last_prompt_uuid = id;
    state.in_turn = true;
    state.end_seen_without_text = false;
    state.text.clear();
    state.pending.clear();
    return TranscriptEvent{Kind::TurnStarted, {}, std::nullopt};
  }
  if (is_text(type, "assistant") && state.in_turn) {
    const auto text = t::content_text(content);
    if (!text.empty()) state.text = text;
    const auto& stop = member(message, "stop_reason");
    const bool ends = is_text(stop, "end_turn") || is_text(stop, "stop_sequence");
    if (ends) {
      if (!text.empty()) return t::end_turn(state, {});
      state.end_seen_without_text = true;
      return {};
    }
    if (!text.empty() && state.end_seen_without_text) return t::end_turn(state, {});
    state.end_seen_without_text = false;
    auto candidate = t::text_progress(text).label;
    if (content.is_array()) {
      for (const auto& block : content) {
        if (!is_text(member(block, "type"), "tool_use")) continue;
        const auto& id_value = member(block, "id");
        const std::string id = id_value.is_string() ? id_value.get<std::string>() : std::string();
        const auto& name_value = member(block, "name");
        const std::string name = name_value.is_string() ? name_value.get<std::string>() : std::string("tool");
        auto label = direct_session_progress::progress_label(name, member(block, "input"));
        candidate = label;
        static constexpr std::array<std::string_view, 9> quick{"LS",   "Read",      "Glob",       "Grep",      "Task",
                                                               "Agent", "TodoWrite", "ToolSearch", "TaskOutput"};
        if (!id.empty() && std::find(quick.begin(), quick.end(), name) == quick.end())
          state.pending.push_back(t::PendingToolUse{id, name, std::move(label), now, false, false});
      }
    }
    if (!candidate) return {};
    return TranscriptEvent{Kind::Progress, {}, std::move(candidate)};
  }
  return {};
}

}  // namespace app_lib::companion_core::direct_session_claude_attach

namespace app_lib::companion_core::direct_session_claude_observe {

std::vector<TranscriptEvent> read_transcript_lines(TranscriptMapState& state, std::string_view text, Instant now) {
  std::vector<TranscriptEvent> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    auto end = text.find('\n', start);
    auto line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (auto parsed = base::json::parse(line)) {
      auto event = direct_session_claude_attach::map_transcript_entry(state, *parsed, now);
      if (event.kind != TranscriptEvent::Kind::None) out.push_back(std::move(event));
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return out;
}

}  // namespace app_lib::companion_core::direct_session_claude_observe

namespace app_lib::companion_core::direct_session_claude_pump {

namespace {
const Value& member(const Value& object, std::string_view key) {
  static const Value null;
  if (!object.is_object()) return null;
  auto it = object.find(key);
  return it == object.end() ? null : *it;
}
bool is_text(const Value& v, std::string_view t) { return v.is_string() && v.get_ref<const std::string&>() == t; }
}  // namespace

std::optional<std::string> request_summary(const std::optional<std::string>& description, const Value& request) {
  if (description) return description;
  const auto& tool = member(request, "tool_name");
  if (tool.is_string()) return tool.get<std::string>();
  return std::nullopt;
}

ClaudeStreamLine classify_line(const Value& line) {
  ClaudeStreamLine out;
  if (!line.is_object()) return out;
  if (!member(line, "parent_tool_use_id").is_null()) return out;
  const auto& type = member(line, "type");
  if (!type.is_string()) return out;
  const auto& t = type.get_ref<const std::string&>();
  if (t == "system") {
    out.kind = ClaudeStreamLine::Kind::System;
    out.line = line;
  } else if (t == "result") {
    out.kind = ClaudeStreamLine::Kind::Result;
    const auto& subtype = member(line, "subtype");
    const auto& is_error = member(line, "is_error");
    const bool failed = (is_error.is_boolean() && is_error.get<bool>()) ||
                        (subtype.is_string() && subtype.get_ref<const std::string&>().starts_with("error"));
    out.ok = !failed;
    const auto& result = member(line, "result");
    if (result.is_string()) out.text = result.get<std::string>();
  } else if (t == "control_request") {
    const auto& request = member(line, "request");
    const auto& id = member(line, "request_id");
    if (!is_text(member(request, "subtype"), "can_use_tool") || !id.is_string()) return out;
    out.kind = ClaudeStreamLine::Kind::ControlRequest;
    out.request_id = id.get<std::string>();
    const auto& tool = member(request, "tool_name");
    out.tool = tool.is_string() ? tool.get<std::string>() : std::string("tool");
    const auto& description = member(request, "description");
    out.summary = request_summary(description.is_string() ? std::optional<std::string>(description.get<std::string>())
                                                          : std::nullopt,
                                  request)
                      .value_or("");
    out.input = member(request, "input");
  } else if (t == "assistant") {
    out.kind = ClaudeStreamLine::Kind::Assistant;
    const auto& content = member(member(line, "message"), "content");
    out.text = direct_session_claude_transcript::content_text(content);
    out.labels = direct_session_claude_transcript::tool_use_labels(content);
  }
  return out;
}

void apply_task_event(TaskTable& table, const Value& line) {
  const auto& subtype = member(line, "subtype");
  if (!subtype.is_string()) return;
  const auto& s = subtype.get_ref<const std::string&>();
  const auto& id = member(line, "task_id");
  if (s == "background_tasks_changed") {
    table = rebuild_tasks(table, member(line, "tasks"));
    return;
  }
  if (!id.is_string()) return;
  const auto& key = id.get_ref<const std::string&>();
  if (s == "task_started") {
    const auto& type = member(line, "task_type");
    const auto& owned = member(line, "owned_by_subagent");
    table.insert_or_assign(key, BackgroundTask{type.is_string() ? type.get<std::string>() : std::string(),
                                               owned.is_boolean() && owned.get<bool>()});
  } else if (s == "task_updated") {
    static const auto pointer = Value::json_pointer("/patch/status");
    if (!line.contains(pointer)) return;
    const auto& status = line.at(pointer);
    if (is_text(status, "killed") || is_text(status, "failed") || is_text(status, "completed")) table.erase(key);
  } else if (s == "task_notification") {
    table.erase(key);
  }
}

TaskTable rebuild_tasks(const TaskTable& old, const Value& tasks) {
  TaskTable out;
  if (!tasks.is_array()) return out;
  for (const auto& element : tasks) {
    const auto& id = member(element, "task_id");
    if (!id.is_string()) continue;
    const auto& key = id.get_ref<const std::string&>();
    auto previous = old.find(key);
    const auto& type = member(element, "task_type");
    BackgroundTask task;
    task.task_type = type.is_string() ? type.get<std::string>()
                     : previous != old.end() ? previous->second.task_type
                                             : std::string();
    task.owned_by_subagent = previous != old.end() && previous->second.owned_by_subagent;
    out.insert_or_assign(key, std::move(task));
  }
  return out;
}

std::uint32_t count_holding_tasks(const TaskTable& table) {
  std::uint32_t n = 0;
  for (const auto& [id, task] : table)
    if (task.task_type != "local_bash" || task.owned_by_subagent) ++n;
  return n;
}

bool has_own_shell_task(const TaskTable& table) {
  for (const auto& [id, task] : table)
    if (task.task_type == "local_bash" && !task.owned_by_subagent) return true;
  return false;
}

}  // namespace app_lib::companion_core::direct_session_claude_pump
