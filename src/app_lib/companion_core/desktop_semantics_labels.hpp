#pragma once
// Giving unnamed form controls the caption drawn beside or above them: the record the pairing
// works on, which controls need a label and which texts may lend one, the pairing by geometry
// (each control borrows at most one text, each text labels at most one control, closer first,
// side labels before labels above), and the short summary of an element that lookups list.
//
// Pure functions; any thread.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app_lib/windows_ui_tree.hpp"
#include "base/json/fwd.hpp"

namespace app_lib::companion_core::desktop_semantics_labels {

using Links = std::vector<std::optional<std::size_t>>;

struct LabelCandidate {
  std::optional<std::size_t> ancestor;
  bool listed = false;
  bool secure = false;
  bool stateful = false;    // toggle, select, expand or setvalue
  bool actionable = false;  // any of those, invoke or scroll
  bool bounds_usable = false;
  double x = 0, y = 0, width = 0, height = 0;
  std::string role;
  std::optional<std::string> title;
};

std::vector<LabelCandidate> label_candidates(const std::vector<windows_ui_tree::UiTreeNode>& rows,
                                             const std::vector<std::optional<std::string>>& titles,
                                             const std::vector<bool>& listed, const Links& ancestors, bool minimized);
bool is_form_control_role(std::string_view role);
bool needs_label(const LabelCandidate& candidate);
bool is_label_text(const LabelCandidate& candidate);
// One optional label per candidate: the trimmed title of the text it borrowed.
std::vector<std::optional<std::string>> pair_labels(const std::vector<LabelCandidate>& candidates, const Links& ancestors);

struct ElementSummary {
  std::string id, role, text;
};
// The element's id, role and its text under `key` (words joined by single spaces, at most 60
// characters and "..."); none without a text id or a text under the key.
std::optional<ElementSummary> element_summary(const base::json::Value& element, const char* key);

}  // namespace app_lib::companion_core::desktop_semantics_labels
