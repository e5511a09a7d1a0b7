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

// The lookup of one target over a lookup read: a unique match (or the control a matched label
// names, when `resolve_labels`) answers find_result with `query`; several answer their choices
// and note; none is the error text with the closest labels.
std::expected<base::json::Value, std::string> find_ui_element(const base::json::Value& read, std::string_view window_id,
                                                              std::string_view query, const std::optional<std::string>& role,
                                                              bool resolve_labels);

}  // namespace app_lib::companion_core::desktop_semantic_find
