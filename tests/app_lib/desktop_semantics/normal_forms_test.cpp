// The text and role normal forms of element search and lookup.
#include <gtest/gtest.h>

#include "app_lib/companion_core/desktop_semantic_search.hpp"

namespace normal_forms_test {

using namespace app_lib::companion_core::desktop_semantic_search;

TEST(NormalForms, TextsAndRoles) {
  EXPECT_EQ(collapse_whitespace("  Save\t\u00a0AS\nÉté "), "save as été");
  EXPECT_EQ(collapse_whitespace(" \t "), "");
  struct Case {
    const char* role;
    const char* form;
  } cases[] = {{"AXButton", "button"}, {"ax button", "button"}, {"Button", "button"}, {"AX", ""},
               {"  AX  CheckBox ", "checkbox"}, {"ListItem", "listitem"}};
  for (const auto& c : cases) EXPECT_EQ(normalize_role(c.role), c.form) << c.role;
  EXPECT_TRUE(roles_equal("CheckBox", "axcheckbox"));
  EXPECT_FALSE(roles_equal("CheckBox", "AX"));
  EXPECT_FALSE(roles_equal("", ""));
}

}  // namespace normal_forms_test
