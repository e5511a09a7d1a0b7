#pragma once
// The parameter records of the actions that read a window or look for elements and texts in it
// (get_ui_tree, search_ui_elements, find_ui_element, find_ui_elements, find_window_text), the
// expected element of a presentation step, and the checks that belong to these records.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app_lib/companion_core/desktop_actions/params.hpp"

namespace app_lib::companion_core::desktop_actions {

// Why a window is read. `lookup` has no JSON name: only the lookup read sets it.
enum class ReadPurpose { tree, evidence, lookup };
void json_read(const base::json::Node& node, ReadPurpose& out);
void json_write(base::json::Ordered& out, const ReadPurpose& value);
std::string_view purpose_name(ReadPurpose purpose);

struct ScopeTarget {
  std::string snapshot_id;
  std::string element_id;
  friend bool operator==(const ScopeTarget&, const ScopeTarget&) = default;
};
void json_read(const base::json::Node& node, ScopeTarget& out);
void json_write(base::json::Ordered& out, const ScopeTarget& value);

struct InspectUiTreeParams {
  std::string window_id;
  std::optional<ScopeTarget> scope;
  std::uint8_t max_depth = 20;
  Usize max_nodes{1400};
  std::uint64_t timeout_ms = 2000;
  bool allow_unchanged = false;
  bool actionable_only = false;
  std::optional<Usize> max_chars;
  ReadPurpose purpose = ReadPurpose::tree;
  friend bool operator==(const InspectUiTreeParams&, const InspectUiTreeParams&) = default;
};
void json_read(const base::json::Node& node, InspectUiTreeParams& out);
void json_write(base::json::Ordered& out, const InspectUiTreeParams& value);

struct SearchQuery {
  std::optional<std::string> title;
  std::optional<std::vector<std::string>> title_any;
  std::optional<std::string> role;
  friend bool operator==(const SearchQuery&, const SearchQuery&) = default;
};
void json_read(const base::json::Node& node, SearchQuery& out);
void json_write(base::json::Ordered& out, const SearchQuery& value);

struct SearchUiElementsParams {
  std::string window_id;
  SearchQuery query;
  std::optional<Usize> limit;
  std::optional<ScopeTarget> scope;
  friend bool operator==(const SearchUiElementsParams&, const SearchUiElementsParams&) = default;
};
void json_read(const base::json::Node& node, SearchUiElementsParams& out);
void json_write(base::json::Ordered& out, const SearchUiElementsParams& value);

struct FindUiElementParams {
  std::string window_id;
  std::string title;
  std::optional<std::string> role;
  bool passages = false;
  friend bool operator==(const FindUiElementParams&, const FindUiElementParams&) = default;
};
void json_read(const base::json::Node& node, FindUiElementParams& out);
void json_write(base::json::Ordered& out, const FindUiElementParams& value);

struct LookupTarget {
  std::string title;
  std::optional<std::string> role;
  bool passages = false;
  friend bool operator==(const LookupTarget&, const LookupTarget&) = default;
};
void json_read(const base::json::Node& node, LookupTarget& out);
void json_write(base::json::Ordered& out, const LookupTarget& value);

struct FindUiElementsParams {
  std::string window_id;
  std::vector<LookupTarget> targets;
  friend bool operator==(const FindUiElementsParams&, const FindUiElementsParams&) = default;
};
void json_read(const base::json::Node& node, FindUiElementsParams& out);
void json_write(base::json::Ordered& out, const FindUiElementsParams& value);

struct TextQuery {
  std::string text;
  std::optional<Usize> occurrence;
  bool near = false;
  friend bool operator==(const TextQuery&, const TextQuery&) = default;
};
void json_read(const base::json::Node& node, TextQuery& out);
void json_write(base::json::Ordered& out, const TextQuery& value);

struct FindWindowTextParams {
  std::string window_id;
  std::vector<TextQuery> queries;
  std::optional<base::json::Value> settle;  // kept as given
  friend bool operator==(const FindWindowTextParams&, const FindWindowTextParams&) = default;
};
void json_read(const base::json::Node& node, FindWindowTextParams& out);
void json_write(base::json::Ordered& out, const FindWindowTextParams& value);

struct ExpectedElement {
  std::optional<std::string> label;
  std::optional<std::string> role;
  friend bool operator==(const ExpectedElement&, const ExpectedElement&) = default;
};

base::json::Result<InspectUiTreeParams> parse_inspect_ui_tree_params(base::json::Value params);
base::json::Result<SearchUiElementsParams> parse_search_ui_elements_params(base::json::Value params);
base::json::Result<FindUiElementsParams> parse_find_ui_elements_params(base::json::Value params);
base::json::Result<FindWindowTextParams> parse_find_window_text_params(base::json::Value params);
inline constexpr std::string_view kFindUiElementInvalid = "invalid native element lookup parameters";
// Any reading failure is kFindUiElementInvalid.
base::json::Result<FindUiElementParams> parse_find_ui_element_params(base::json::Value params);
// Lenient: a value that does not read is no expected element.
std::optional<ExpectedElement> read_expected_element(const base::json::Value& value);

// The trimmed query, or "query must not be empty".
base::json::Result<std::string> validate_query(std::string_view text);
// 1 to 60 targets, else "find_ui_elements takes between 1 and 60 labels, not N".
std::optional<std::string> check_target_count(const FindUiElementsParams& params);
inline constexpr std::string_view kLookupIncomplete =
    "element_lookup_incomplete: native tree completeness is unavailable; no absence or unique match can be certified";
// Passes only when the read's `truncated` is the boolean false.
std::optional<std::string> check_lookup_complete(const base::json::Value& snapshot);

}  // namespace app_lib::companion_core::desktop_actions
