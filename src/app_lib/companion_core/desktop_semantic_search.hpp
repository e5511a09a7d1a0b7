#pragma once
// The normal forms every text and role comparison of element search and lookup goes through.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app_lib/companion_core/desktop_actions/ui_lookup_params.hpp"
#include "base/json/fwd.hpp"

namespace app_lib::companion_core::desktop_semantic_search {

// Words separated by single spaces, lower-cased (full Unicode lowercasing); blank gives "".
std::string collapse_whitespace(std::string_view text);
// The text's normal form without a leading "ax" (when more than those two letters remain),
// trimmed again: AXButton, "ax button" and button all give "button"; AX alone gives "".
std::string normalize_role(std::string_view role);
// The wanted role's normal form is not empty and equals the element role's.
bool roles_equal(std::string_view element_role, std::string_view wanted);

// ---- members of a read's JSON objects ----
const base::json::Value* json_member(const base::json::Value& object, const char* key);
std::optional<std::string> json_string(const base::json::Value& object, const char* key);
bool json_true(const base::json::Value& object, const char* key);
// A letter or digit (Unicode alphabetic or numeric, ASCII included).
bool is_alphanumeric(char32_t c);

// ---- text search over a read's elements ----
enum class Mode { search, lookup };

// An element as the text search sees it: its normalised fields, role and whether it offers an
// action other than scrolling or revealing.
struct Candidate {
  const base::json::Value* element = nullptr;
  std::optional<std::string> title, label, description, value;
  std::string role_form;
  bool has_action = false;
};
struct Match {
  std::size_t candidate = 0;  // position in the candidate list
  std::string_view field;
  std::uint64_t rank = 0;
};

Candidate candidate_fields(const base::json::Value& element, Mode mode);
bool value_is_searchable(const base::json::Value& element);
bool has_element_action(const base::json::Value& element);
bool is_input_control_role(std::string_view role);
// Some occurrence of `term` in `field` has no letter or digit directly before or after it.
bool contains_as_words(std::string_view field, std::string_view term);
// The matches of one term, best rank first (ties in candidate order), at most one per candidate.
std::vector<Match> search_texts(const std::vector<Candidate>& candidates, const std::optional<std::string>& wanted_role,
                                std::string_view term, Mode mode);

// The search_ui_elements answer over a lookup read; the terms were checked by the executor.
std::expected<base::json::Value, std::string> search_ui_elements(const base::json::Value& read,
                                                                 const desktop_actions::SearchUiElementsParams& params,
                                                                 const std::vector<std::string>& terms);
// The executor's query check: the trimmed terms (duplicates by normal form dropped) or its text.
std::expected<std::vector<std::string>, std::string> validate_lookup_terms(const desktop_actions::SearchUiElementsParams& params);

}  // namespace app_lib::companion_core::desktop_semantic_search
