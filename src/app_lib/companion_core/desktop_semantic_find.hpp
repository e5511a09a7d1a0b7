#pragma once
// Element lookup: naming a control by its text (and optionally its role) in a lookup read. Which
// elements can be targets, the record of a unique match, the resolution of a static text to the
// control it labels, the choices and note for several matches, and the answers when nothing
// matches (with the closest labels). Pure functions of the read value.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app_lib/companion_core/desktop_semantics_labels.hpp"

#include "base/json/fwd.hpp"

namespace app_lib::companion_core::desktop_semantic_find {

bool is_targetable(const base::json::Value& element);
base::json::Value find_result(std::string_view snapshot_id, std::string_view window_id, const base::json::Value& read,
                              std::string_view query, const base::json::Value& element);
std::optional<std::size_t> nearest_input_control(const base::json::Value& elements, std::size_t position);
bool static_text_contains(const base::json::Value& element, std::string_view normalised_query);
std::string no_match_message(std::uint64_t considered, std::uint64_t offered, std::string_view query,
                             const std::optional<std::string>& role, bool truncated);
std::string ambiguity_note(std::string_view query, std::uint64_t matched, std::uint64_t listed);
std::string closest_labels_sentence(const base::json::Value& elements, std::string_view query);

// The role of the first form control whose role the one-word query names ("ComboBox").
std::optional<std::string> role_named_by_text(const base::json::Value& elements, std::string_view query);
// The choices listed for several matches: one summary per element (its text under `key`), by
// text then id, repeated ids dropped, at most 8.
std::vector<desktop_semantics_labels::ElementSummary> ambiguity_summaries(const std::vector<const base::json::Value*>& elements,
                                                                         const char* key);

// The lookup of one target over a lookup read. The best-ranked match answers find_result; the
// control a matched static text labels does too when `passages` (with "text_match"); a one-word
// query naming a form control's role finds the controls of that role when no text matches. Several
// equally good matches answer {"app_name", "candidates" (element_id, role, title), "matched",
// "note", "snapshot_id", "status": "ambiguous", "window_id"}; none is the error text with the
// closest labels.
std::expected<base::json::Value, std::string> find_ui_element(const base::json::Value& read, std::string_view window_id,
                                                              std::string_view query, const std::optional<std::string>& role,
                                                              bool passages);

}  // namespace app_lib::companion_core::desktop_semantic_find
