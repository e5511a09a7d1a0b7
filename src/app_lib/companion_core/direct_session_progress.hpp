#pragma once
// Progress labels of direct sessions: one short line about what the agent is doing ("Reading
// main.rs", "Searching the web"), made from a tool use (name and input) or from a Codex item, and
// the payload of the "progress" event built from a label. Pure functions; any thread.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace app_lib::companion_core::direct_session_progress {

using Value = nlohmann::json;

struct ProgressLabel {
  std::optional<std::string> key;  // "progress.reading", ...; none for a plain text label
  std::string text;                // trimmed, at most 120 characters plus "…"
  std::vector<std::pair<std::string, std::string>> args;
  bool operator==(const ProgressLabel&) const = default;
};

// The text trimmed (Unicode white space); past `limit` characters its first `limit` characters
// followed by "…".
std::string truncate_with_ellipsis(std::string_view text, std::size_t limit);
// A label without key: the text trimmed and cut at 120 characters.
ProgressLabel label_text(std::string_view text);
// Renders `tmpl` ("Reading {file}") with the arguments; a placeholder without argument vanishes.
ProgressLabel make_label(std::string_view key, std::string_view tmpl,
                         std::vector<std::pair<std::string, std::string>> args);
// The last non-empty part of a path split at "/" and "\"; the whole path when there is none.
std::string file_name(std::string_view path);
// The first of `keys` whose value is a text not blank once trimmed, trimmed.
std::optional<std::string> first_text(const Value& object, std::initializer_list<std::string_view> keys);

// The label of a tool use (Claude Code's and OpenCode's tools); always gives one.
ProgressLabel progress_label(std::string_view tool_name, const Value& input);
// The label of a Codex "item/started" item, when it has one.
std::optional<ProgressLabel> codex_item_progress(const Value& item);

}  // namespace app_lib::companion_core::direct_session_progress

namespace app_lib::companion_core::direct_session_pump {
// The "progress" payload: {"text"} and, for a keyed label, {"label": {"key", "args"?}}.
nlohmann::json progress_event(const direct_session_progress::ProgressLabel& label);
}  // namespace app_lib::companion_core::direct_session_pump
