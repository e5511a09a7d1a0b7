// The parameter records of the semantic actions: object and array forms, the order in which
// faults are found, defaults and the checks that run right after reading.
#include <gtest/gtest.h>

#include "app_lib/companion_core/desktop_actions/params.hpp"
#include "app_lib/companion_core/desktop_actions/ui_lookup_params.hpp"
#include "base/json/text.hpp"

namespace params_test {

using namespace app_lib::companion_core::desktop_actions;
using base::json::Value;

Value js(std::string_view text) { return *base::json::parse(text); }

TEST(DesktopParams, SemanticTargetFormsAndFaults) {
  struct Case {
    const char* params;
    const char* error;  // empty: reads
  } cases[] = {
      {R"(null)", "invalid type: null, expected struct SemanticTargetParams"},
      {R"({"snapshot_id":"s","element_id":"e"})", "missing field `window_id`"},
      {R"({"snapshot_id":"s","element_id":"e","window_id":"w","x":1})",
       "unknown field `x`, expected one of `snapshot_id`, `element_id`, `window_id`"},
      {R"(["s","e"])", "invalid length 2, expected struct SemanticTargetParams with 3 elements"},
      {R"(["s","e","w","z"])", "invalid length 4, expected fewer elements in array"},
      {R"({"snapshot_id":"s","window_id":7,"element_id":3})", "invalid type: integer `3`, expected a string"},
      {R"(["s","e","w"])", ""},
      {R"({"window_id":"w","snapshot_id":"s","element_id":"e"})", ""},
  };
  for (const auto& c : cases) {
    auto read = read_semantic_target(js(c.params));
    if (*c.error == '\0') {
      ASSERT_TRUE(read) << c.params << ": " << read.error();
      EXPECT_EQ(*read, (SemanticTargetParams{"s", "e", "w"}));
    } else {
      ASSERT_FALSE(read) << c.params;
      EXPECT_EQ(read.error(), c.error) << c.params;
    }
  }
  EXPECT_EQ(parse_target_params(Value()).error(), "invalid desktop tool parameters: invalid type: null, expected struct Params");
  EXPECT_EQ(parse_window_params(js("[]")).error(),
            "invalid desktop tool parameters: invalid length 0, expected struct Params with 1 element");
  EXPECT_EQ(parse_target_params(js(R"({"semantic_target":["s","e","w"]})"))->semantic_target.window_id, "w");
}

TEST(DesktopParams, GlobalPointsTakeIntegersAndFractions) {
  auto point = read_global_point(js(R"({"x":10,"y":-2.5})"));
  ASSERT_TRUE(point);
  EXPECT_EQ(*point, (GlobalPoint{10.0, -2.5}));
  EXPECT_EQ(read_global_point(js(R"({"x":"1","y":2})")).error(), "invalid type: string \"1\", expected f64");
  EXPECT_EQ(read_global_points(js(R"({"x":1})")).error(), "invalid type: map, expected a sequence");
  EXPECT_EQ(read_global_points(js("[[1,2],{\"x\":3,\"y\":4}]"))->size(), 2u);
}

TEST(DesktopParams, InspectUiTreeDefaultsRangesAndPurpose) {
  auto only_window = parse_inspect_ui_tree_params(js(R"({"window_id":"1:1","foo":true})"));
  ASSERT_TRUE(only_window);
  EXPECT_EQ(*only_window, (InspectUiTreeParams{.window_id = "1:1"}));
  EXPECT_EQ(only_window->max_depth, 20);
  EXPECT_EQ(only_window->max_nodes, 1400u);
  EXPECT_EQ(only_window->timeout_ms, 2000u);
  EXPECT_EQ(parse_inspect_ui_tree_params(js(R"(["1:1"])")), only_window);

  struct Case {
    const char* params;
    const char* error;
  } cases[] = {
      {R"({"window_id":"w","max_depth":255})", ""},
      {R"({"window_id":"w","max_depth":256})", "invalid value: integer `256`, expected u8"},
      {R"({"window_id":"w","max_depth":null})", "invalid type: null, expected u8"},
      {R"({"window_id":"w","max_nodes":1.0})", "invalid type: floating point `1.0`, expected usize"},
      {R"({"window_id":"w","max_nodes":-1})", "invalid value: integer `-1`, expected usize"},
      {R"({"window_id":"w","max_chars":null})", ""},
      {R"({"window_id":"w","purpose":"evidence"})", ""},
      {R"({"window_id":"w","purpose":{"evidence":null}})", ""},
      {R"({"window_id":"w","purpose":"lookup"})", "unknown variant `lookup`, expected `tree` or `evidence`"},
      {R"({"window_id":"w","scope":{"snapshot_id":"s","element_id":"e","x":1}})",
       "unknown field `x`, expected `snapshot_id` or `element_id`"},
      {R"({"max_depth":300})", "invalid value: integer `300`, expected u8"},
  };
  for (const auto& c : cases) {
    auto read = parse_inspect_ui_tree_params(js(c.params));
    if (*c.error == '\0') {
      EXPECT_TRUE(read) << c.params << ": " << read.error();
    } else {
      ASSERT_FALSE(read) << c.params;
      EXPECT_EQ(read.error(), std::string("invalid desktop tool parameters: ") + c.error) << c.params;
    }
  }
  EXPECT_EQ(parse_inspect_ui_tree_params(js(R"({"window_id":"w","purpose":{"evidence":null}})"))->purpose,
            ReadPurpose::evidence);
}

TEST(DesktopParams, SearchFindAndTextRecords) {
  EXPECT_TRUE(parse_search_ui_elements_params(js(R"({"window_id":"w","query":{}})")));
  EXPECT_TRUE(parse_search_ui_elements_params(js(R"(["w",[]])")));
  EXPECT_EQ(parse_search_ui_elements_params(js(R"({"window_id":"w","query":{"name":"x"}})")).error(),
            "invalid desktop tool parameters: unknown field `name`, expected one of `title`, `title_any`, `role`");
  EXPECT_EQ(parse_search_ui_elements_params(js(R"({"window_id":"w"})")).error(),
            "invalid desktop tool parameters: missing field `query`");
  EXPECT_EQ(parse_search_ui_elements_params(js(R"({"window_id":"w","query":{"title_any":"x"}})")).error(),
            "invalid desktop tool parameters: invalid type: string \"x\", expected a sequence");

  EXPECT_EQ(parse_find_ui_elements_params(js(R"({"window_id":"w","targets":[{"role":"Button"}]})")).error(),
            "invalid desktop tool parameters: missing field `title`");
  auto targets = parse_find_ui_elements_params(js(R"(["w",[["OK"],{"title":"Cancel","passages":true}]])"));
  ASSERT_TRUE(targets);
  EXPECT_EQ(targets->targets[1], (LookupTarget{"Cancel", std::nullopt, true}));
  EXPECT_FALSE(check_target_count(*targets));
  targets->targets.assign(60, LookupTarget{"a"});
  EXPECT_FALSE(check_target_count(*targets));
  targets->targets.push_back(LookupTarget{"a"});
  EXPECT_EQ(check_target_count(*targets), "find_ui_elements takes between 1 and 60 labels, not 61");
  targets->targets.clear();
  EXPECT_EQ(check_target_count(*targets), "find_ui_elements takes between 1 and 60 labels, not 0");

  EXPECT_EQ(parse_find_ui_element_params(js(R"({"window_id":"w","title":"OK","x":1})")).error(),
            "invalid native element lookup parameters");
  EXPECT_EQ(parse_find_ui_element_params(js(R"({"window_id":"w"})")).error(), "invalid native element lookup parameters");

  EXPECT_TRUE(parse_find_window_text_params(js(R"({"window_id":"w","queries":[{"text":"a","occurrence":null}],"foo":1})")));
  EXPECT_EQ(parse_find_window_text_params(js(R"({"window_id":"w","queries":[{"text":"a","near":1}]})")).error(),
            "invalid desktop tool parameters: invalid type: integer `1`, expected a boolean");
  auto settle = parse_find_window_text_params(js(R"({"window_id":"w","queries":[],"settle":{"max_ms":5}})"));
  EXPECT_EQ(settle->settle, js(R"({"max_ms":5})"));

  EXPECT_EQ(read_expected_element(js(R"({"label":"Save"})")), (ExpectedElement{"Save", std::nullopt}));
  EXPECT_FALSE(read_expected_element(js(R"(["Save"])")));
  EXPECT_EQ(read_expected_element(js(R"(["Save",null])")), (ExpectedElement{"Save", std::nullopt}));
}

TEST(DesktopParams, QueryCheckAndLookupCompleteness) {
  EXPECT_EQ(validate_query("  word \n"), "word");
  EXPECT_EQ(validate_query("\t  \t").error(), "query must not be empty");
  EXPECT_FALSE(check_lookup_complete(js(R"({"truncated":false})")));
  for (const char* snapshot : {R"({"truncated":true})", R"({})", R"({"truncated":"no"})"}) {
    EXPECT_EQ(check_lookup_complete(js(snapshot)), std::string(kLookupIncomplete)) << snapshot;
  }
}

}  // namespace params_test
