#pragma once
// The normal forms every text and role comparison of element search and lookup goes through.
#include <string>
#include <string_view>

namespace app_lib::companion_core::desktop_semantic_search {

// Words separated by single spaces, lower-cased (full Unicode lowercasing); blank gives "".
std::string collapse_whitespace(std::string_view text);
// The text's normal form without a leading "ax" (when more than those two letters remain),
// trimmed again: AXButton, "ax button" and button all give "button"; AX alone gives "".
std::string normalize_role(std::string_view role);
// The wanted role's normal form is not empty and equals the element role's.
bool roles_equal(std::string_view element_role, std::string_view wanted);

}  // namespace app_lib::companion_core::desktop_semantic_search
