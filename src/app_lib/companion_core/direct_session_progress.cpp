#include "app_lib/companion_core/direct_session_progress.hpp"

#include "base/text/utf8.hpp"

namespace app_lib::companion_core::direct_session_progress {

namespace {

constexpr std::size_t kTextLimit = 120;
constexpr std::size_t kCommandLimit = 60;

struct Entry {
  std::string_view key;
  std::string_view tmpl;
};
constexpr Entry kReading{"progress.reading", "Reading {file}"};
constexpr Entry kEditing{"progress.editing", "Editing {file}"};
constexpr Entry kEditingFiles{"progress.editing_files", "Editing files"};
constexpr Entry kRunning{"progress.running", "Running {command}"};
constexpr Entry kSearchingCode{"progress.searching_code", "Searching the code"};
constexpr Entry kSearchingWeb{"progress.searching_web", "Searching the web"};
constexpr Entry kUpdatingPlan{"progress.updating_plan", "Updating the plan"};
constexpr Entry kWorkingWithAgent{"progress.working_with_agent", "Working with an agent"};
constexpr Entry kUsingTool{"progress.using_tool", "Using {tool}"};

ProgressLabel make(const Entry& e, std::vector<std::pair<std::string, std::string>> args = {}) {
  return make_label(e.key, e.tmpl, std::move(args));
}

std::optional<std::string> text_member(const Value& object, std::string_view key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::optional<ProgressLabel> running(const Value& item) {
  auto command = text_member(item, "command");
  if (!command || base::text::trim_white_space(*command).empty()) return std::nullopt;
  return make(kRunning, {{"command", truncate_with_ellipsis(*command, kCommandLimit)}});
}

}  // namespace

std::string truncate_with_ellipsis(std::string_view text, std::size_t limit) {
  auto trimmed = base::text::trim_white_space(text);
  if (base::text::char_count(trimmed) <= limit) return std::string(trimmed);
  std::string out(base::text::first_chars(trimmed, limit));
  out += "\u2026";
  return out;
}

ProgressLabel label_text(std::string_view text) { return ProgressLabel{std::nullopt, truncate_with_ellipsis(text, kTextLimit), {}}; }

ProgressLabel make_label(std::string_view key, std::string_view tmpl,
                         std::vector<std::pair<std::string, std::string>> args) {
  std::string rendered;
  std::size_t pos = 0;
  while (pos < tmpl.size()) {
    auto open = tmpl.find('{', pos);
    if (open == std::string_view::npos) {
      rendered.append(tmpl.substr(pos));
      break;
    }
    auto close = tmpl.find('}', open + 1);
    if (close == std::string_view::npos) {
      rendered.append(tmpl.substr(pos));
      break;
    }
    rendered.append(tmpl.substr(pos, open - pos));
    auto name = tmpl.substr(open + 1, close - open - 1);
    for (const auto& [n, v] : args)
      if (n == name) {
        rendered += v;
        break;
      }
    pos = close + 1;
  }
  return ProgressLabel{std::string(key), truncate_with_ellipsis(rendered, kTextLimit), std::move(args)};
}

std::string file_name(std::string_view path) {
  std::string_view last;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/' || path[i] == '\\') {
      if (i > start) last = path.substr(start, i - start);
      start = i + 1;
    }
  }
  return last.empty() ? std::string(path) : std::string(last);
}

std::optional<std::string> first_text(const Value& object, std::initializer_list<std::string_view> keys) {
  for (auto key : keys) {
    auto value = text_member(object, key);
    if (!value) continue;
    auto trimmed = base::text::trim_white_space(*value);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return std::nullopt;
}

ProgressLabel progress_label(std::string_view tool_name, const Value& input) {
  const auto file = [&]() -> std::optional<std::string> {
    auto path = first_text(input, {"file_path", "filePath", "notebook_path", "path"});
    if (!path) return std::nullopt;
    return file_name(*path);
  }();
  const auto name = ascii_lower(tool_name);
  if (name == "read") {
    if (file) return make(kReading, {{"file", *file}});
  } else if (name == "edit" || name == "write" || name == "patch" || name == "multiedit" || name == "notebookedit") {
    if (file) return make(kEditing, {{"file", *file}});
  } else if (name == "bash") {
    auto description = text_member(input, "description");
    if (description && !base::text::trim_white_space(*description).empty()) return label_text(*description);
    if (auto label = running(input)) return *label;
  } else if (name == "grep" || name == "glob" || name == "list" || name == "ls") {
    return make(kSearchingCode);
  } else if (name == "task" || name == "agent") {
    return make(kWorkingWithAgent);
  } else if (name == "webfetch" || name == "websearch") {
    return make(kSearchingWeb);
  } else if (name == "todowrite") {
    return make(kUpdatingPlan);
  }
  return make(kUsingTool, {{"tool", std::string(tool_name)}});
}

std::optional<ProgressLabel> codex_item_progress(const Value& item) {
  auto type = text_member(item, "type");
  if (!type) return std::nullopt;
  if (*type == "webSearch") return make(kSearchingWeb);
  if (*type == "fileChange") {
    const Value* path = nullptr;
    if (item.is_object()) {
      auto p = Value::json_pointer("/changes/0/path");
      if (item.contains(p)) path = &item.at(p);
    }
    if (path && path->is_string() && !path->get_ref<const std::string&>().empty())
      return make(kEditing, {{"file", file_name(path->get_ref<const std::string&>())}});
    return make(kEditingFiles);
  }
  if (*type == "mcpToolCall" || *type == "dynamicToolCall") {
    auto tool = text_member(item, "tool");
    if (!tool) return std::nullopt;
    auto trimmed = base::text::trim_white_space(*tool);
    if (trimmed.empty()) return std::nullopt;
    return make(kUsingTool, {{"tool", std::string(trimmed)}});
  }
  if (*type == "collabAgentToolCall") return make(kWorkingWithAgent);
  if (*type == "commandExecution") {
    auto actions = item.find("commandActions");
    if (actions != item.end() && actions->is_array() && actions->size() == 1) {
      const auto& action = (*actions)[0];
      if (auto kind = text_member(action, "type")) {
        if (*kind == "read") {
          if (auto name = first_text(action, {"name", "path"})) return make(kReading, {{"file", file_name(*name)}});
        } else if (*kind == "search" || *kind == "listFiles") {
          return make(kSearchingCode);
        }
      }
    }
    return running(item);
  }
  return std::nullopt;
}

}  // namespace app_lib::companion_core::direct_session_progress

namespace app_lib::companion_core::direct_session_pump {

nlohmann::json progress_event(const direct_session_progress::ProgressLabel& label) {
  nlohmann::json out{{"text", label.text}};
  if (label.key) {
    nlohmann::json inner{{"key", *label.key}};
    if (!label.args.empty()) {
      nlohmann::json args = nlohmann::json::object();
      for (const auto& [name, value] : label.args) args[name] = value;
      inner["args"] = std::move(args);
    }
    out["label"] = std::move(inner);
  }
  return out;
}

}  // namespace app_lib::companion_core::direct_session_pump
