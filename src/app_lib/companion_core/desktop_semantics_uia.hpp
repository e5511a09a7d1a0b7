#pragma once
// The semantic snapshot: one window read for an agent (its identity, limits, timing, why it may be
// incomplete, and a flat list of elements pointing to their parents by position), its two
// writers (the JSON value every answer carries, keys in byte order; and one element as compact
// text in declaration order, to price it against a character budget), and the element list built
// from a walk's nodes (keep flags, display names without secrets, parents renumbered).
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app_lib/windows_ui_tree.hpp"
#include "base/json/fwd.hpp"

namespace app_lib::companion_core::desktop_semantics_uia {

struct SemanticBounds {
  double x = 0, y = 0, width = 0, height = 0;
  friend bool operator==(const SemanticBounds&, const SemanticBounds&) = default;
};

struct OmittedChildren {
  std::string role;
  std::uint64_t shown = 0;
  std::uint64_t total = 0;
  std::vector<std::string> names;
  std::vector<std::string> first_words;
};

struct SemanticElement {
  std::string id;
  std::optional<std::uint64_t> parent;
  std::string role;
  std::optional<std::string> title, label, description, value;
  bool value_redacted = false;
  bool is_secure = false;
  bool enabled = true;
  bool focused = false;
  std::optional<bool> selected;
  std::optional<SemanticBounds> bounds;
  std::vector<std::string> supported_actions;
  std::optional<std::string> toggle_state;
  std::optional<std::string> expand_state;
  std::optional<std::uint64_t> child_count;
  bool children_truncated = false;
  std::vector<OmittedChildren> omitted_children;
  bool offscreen_subtree = false;
  std::uint64_t unread_children = 0;
};

struct SemanticSnapshot {
  std::string snapshot_id;
  std::string window_id;
  std::string app_name;
  std::string coordinate_space = "global_physical_pixels_top_left";
  windows_ui_tree::ReadLimits limits;
  std::uint64_t elapsed_ms = 0;
  std::map<std::string, std::uint64_t> read_errors;
  std::uint64_t rows_counted = 0;
  bool accessibility_warming = false;
  bool truncated = false;
  std::vector<std::string> truncation_reasons;
  std::uint64_t omitted_repeats = 0;
  std::optional<std::string> omitted_note;
  std::vector<SemanticElement> elements;
};

inline constexpr std::string_view kOmittedNote =
    "omitted_children holds repeats that were read but not listed: names (controls) or first_words (rows) say which, "
    "and look find reaches any of them. Raising max_nodes does not list them.";

// {max_depth, max_nodes, timeout_ms}
base::json::Value read_limits_json(const windows_ui_tree::ReadLimits& limits);
base::json::Value element_json(const SemanticElement& element);
base::json::Value snapshot_json(SemanticSnapshot snapshot);
// Appends the element as compact JSON text, keys in declaration order.
void element_json_text(const SemanticElement& element, std::string& out);

// ---- texts of nodes ----
// Cleans every character, collapses white space; none when empty, else the first `n` characters
// and "…" when longer.
std::optional<std::string> clip_text(std::string_view text, std::size_t n);
// The first text (lower-cased in ASCII) or the second holds "secure" or "password".
bool is_secret_field(std::string_view text, std::optional<std::string_view> other);
// A password field, or one whose class name or automation id marks it secret.
bool is_secret_node(const windows_ui_tree::UiTreeNode& node);
// The node's name clipped to 240 characters; none for a secret field.
std::optional<std::string> display_name(const windows_ui_tree::UiTreeNode& node);
// The reader's initial keep flag.
bool keeps_node(const windows_ui_tree::UiTreeNode& node);
// Whether the walk should not read the node's children (secret fields).
bool stop_descending(const windows_ui_tree::UiTreeNode& node);

// The listed elements of a walk: kept nodes, parents linked to their nearest kept ancestor, ids
// "e0", "e1", ... in list order, secrets withheld (no title, no value, is_secure set).
std::vector<SemanticElement> build_elements(const windows_ui_tree::UiTreeRead& read);

}  // namespace app_lib::companion_core::desktop_semantics_uia
