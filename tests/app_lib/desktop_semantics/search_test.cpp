// Element search over a lookup read: ranks, merged terms, the role fallback, limits, the
// identity tree, completeness and the query checks.
#include <gtest/gtest.h>

#include "app_lib/companion_core/desktop_semantic_search.hpp"
#include "base/json/text.hpp"

namespace search_test {

using namespace app_lib::companion_core;
using namespace app_lib::companion_core::desktop_semantic_search;
using base::json::Value;

Value js(std::string_view text) { return *base::json::parse(text); }

Value read_of(Value elements, bool truncated = false) {
  return Value{{"snapshot_id", "snap"}, {"app_name", "Form"}, {"elements", std::move(elements)},
               {"truncated", truncated}, {"truncation_reasons", Value::array()}, {"limits", Value::object()},
               {"elapsed_ms", 3}, {"accessibility_warming", false}};
}

desktop_actions::SearchUiElementsParams params(std::optional<std::string> title, std::optional<std::string> role = {},
                                               std::optional<std::vector<std::string>> any = {}) {
  desktop_actions::SearchUiElementsParams p;
  p.window_id = "40:1";
  p.query.title = std::move(title);
  p.query.role = std::move(role);
  p.query.title_any = std::move(any);
  return p;
}

Value search(const Value& read, const desktop_actions::SearchUiElementsParams& p) {
  auto terms = validate_lookup_terms(p);
  EXPECT_TRUE(terms) << terms.error();
  auto out = search_ui_elements(read, p, *terms);
  EXPECT_TRUE(out) << out.error();
  return *out;
}

const Value kForm = js(R"J([
  {"id":"e0","role":"Window","title":"Form"},
  {"id":"e1","parent":0,"role":"Group","title":"Account"},
  {"id":"e2","parent":1,"role":"Button","title":"Save","supported_actions":["invoke"]},
  {"id":"e3","parent":1,"role":"Button","title":"Save as (copy)","supported_actions":["invoke"]},
  {"id":"e4","parent":0,"role":"Text","title":"Saved 3 files","value":"ready"},
  {"id":"e5","parent":0,"role":"CheckBox","title":"Remember me","supported_actions":["toggle"]},
  {"id":"e6","parent":0,"role":"CheckBox","title":"Stay signed in","supported_actions":["toggle"]},
  {"id":"e7","parent":0,"role":"Edit","title":"Password","is_secure":true},
  {"id":"e8","parent":0,"role":"Edit","title":"Notes","value":"save me"}
])J");

TEST(ElementSearch, RanksMergesTermsAndBuildsTheIdentityTree) {
  auto out = search(read_of(kForm), params(std::nullopt, std::nullopt, std::vector<std::string>{"save", " Save as "}));
  EXPECT_EQ(out["matched"], 3);
  const auto& first = out["candidates"][0];
  EXPECT_EQ(first["element_id"], "e2");
  EXPECT_EQ(first["match_rank"], 0);
  EXPECT_EQ(out["candidates"][1]["element_id"], "e3");
  EXPECT_EQ(out["candidates"][1]["matched_terms"], js(R"J(["save","Save as"])J"));
  EXPECT_EQ(out["candidates"][1]["match_rank"], 2);  // the title without its parenthesis
  EXPECT_EQ(out["candidates"][2]["element_id"], "e4");
  EXPECT_EQ(out["candidates"][2]["match_rank"], 32 + 6);  // contains, and no action
  EXPECT_EQ(out["candidates"][2]["observed_text"], "ready");
  EXPECT_EQ(out["best_rank_count"], 1);
  EXPECT_EQ(out["identity_tree"], js(R"J([
    {"id":"e0","role":"Window","title":"Form"},
    {"id":"e1","parent":0,"role":"Group","title":"Account"},
    {"id":"e2","parent":1,"role":"Button","title":"Save","supported_actions":["invoke"]},
    {"id":"e3","parent":1,"role":"Button","title":"Save as (copy)","supported_actions":["invoke"]},
    {"id":"e4","parent":0,"role":"Text","title":"Saved 3 files"}])J"));
  EXPECT_EQ(out["status"], "ok");
  EXPECT_EQ(out["read_complete"], true);
  EXPECT_FALSE(out["candidates"][0].contains("value"));
}

TEST(ElementSearch, RoleFallbackSecretsValuesAndRoles) {
  auto boxes = search(read_of(kForm), params("checkbox"));
  EXPECT_EQ(boxes["matched"], 2);
  EXPECT_EQ(boxes["candidates"][0]["matched_terms"], js(R"J(["checkbox"])J"));
  EXPECT_EQ(boxes["candidates"][1]["match_rank"], 0);
  EXPECT_EQ(search(read_of(kForm), params(std::nullopt, std::nullopt, std::vector<std::string>{"checkbox"}))["matched"], 0);
  EXPECT_EQ(search(read_of(kForm), params("password"))["matched"], 0);   // the secret field is never a candidate
  EXPECT_EQ(search(read_of(kForm), params("save me"))["matched"], 0);    // an Edit's value is not searched
  EXPECT_EQ(search(read_of(kForm), params("save", "AX"))["matched"], 0);
  EXPECT_EQ(search(read_of(kForm), params("save", "axbutton"))["matched"], 2);
}

TEST(ElementSearch, LimitsAndCompleteness) {
  Value many = Value::array();
  for (int i = 0; i < 12; ++i) many.push_back(Value{{"id", "b" + std::to_string(i)}, {"role", "Button"}, {"title", "Item"}});
  auto out = search(read_of(many), params("item"));
  EXPECT_EQ(out["returned"], 8);
  EXPECT_EQ(out["total_matches"], 12);
  EXPECT_EQ(out["results_truncated"], true);

  Value clipped = js(R"J([{"id":"a","role":"Button","title":"x","title_truncated":true},
                         {"id":"p","role":"Edit","title":"y","is_secure":true,"title_truncated":true}])J");
  auto incomplete = search(read_of(clipped), params("x"));
  EXPECT_EQ(incomplete["status"], "incomplete");
  EXPECT_EQ(incomplete["truncation_reasons"], js(R"J(["search_fields_truncated"])J"));
  auto warming = read_of(kForm);
  warming["accessibility_warming"] = true;
  EXPECT_EQ(search(warming, params("save"))["truncation_reasons"], js(R"J(["accessibility_warming"])J"));
  EXPECT_EQ(search(read_of(kForm, true), params("save"))["read_complete"], false);

  EXPECT_EQ(search_ui_elements(Value::object(), params("x"), {"x"}).error(), "element lookup could not read that window");
  EXPECT_EQ(search_ui_elements(Value{{"snapshot_id", "s"}}, params("x"), {"x"}).error(),
            "element lookup could not read window elements");
}

TEST(ElementSearch, QueryChecks) {
  EXPECT_EQ(validate_lookup_terms(params(std::nullopt)).error(), "query requires title or title_any with 1..12 alternative terms");
  EXPECT_EQ(validate_lookup_terms(params("a", std::nullopt, std::vector<std::string>{"b"})).error(),
            "query requires title or title_any with 1..12 alternative terms");
  auto limited = params("a");
  limited.limit = desktop_actions::Usize{161};
  EXPECT_EQ(validate_lookup_terms(limited).error(), "limit must be between 1 and 160");
  EXPECT_EQ(validate_lookup_terms(params("   ")).error(), "each lookup term must contain 1..240 characters");
  EXPECT_EQ(validate_lookup_terms(params("a", " ")).error(), "query role must not be blank");
  EXPECT_EQ(validate_lookup_terms(params("   ", " ")).error(), "query role must not be blank") << "the role before the terms";
  EXPECT_EQ(*validate_lookup_terms(params(std::nullopt, std::nullopt, std::vector<std::string>{" Save ", "save", "SAVE  as"})),
            (std::vector<std::string>{"Save", "SAVE  as"}));
  EXPECT_TRUE(contains_as_words("save as", "save"));
  EXPECT_FALSE(contains_as_words("saved", "save"));
  EXPECT_TRUE(contains_as_words("x-save!", "save"));
}

}  // namespace search_test
