// Element lookup over a lookup read: targets, unique and several matches, labels resolved to their
// controls, the no-match messages and the closest labels.
#include <gtest/gtest.h>

#include "app_lib/companion_core/desktop_semantic_find.hpp"
#include "base/json/text.hpp"

namespace lookup_test {

using namespace app_lib::companion_core::desktop_semantic_find;
using base::json::Value;

Value js(std::string_view text) { return *base::json::parse(text); }

Value el(std::string id, std::string role, std::string title, std::optional<std::uint64_t> parent = {}) {
  Value e{{"id", std::move(id)}, {"role", std::move(role)}, {"title", std::move(title)},
          {"bounds", {{"x", 0}, {"y", 0}, {"width", 10}, {"height", 20}}}};
  if (parent) e["parent"] = *parent;
  return e;
}

Value read_of(Value elements, bool truncated = false) {
  return Value{{"snapshot_id", "snap"}, {"app_name", "Form"}, {"elements", std::move(elements)}, {"truncated", truncated}};
}

TEST(ElementLookup, Targetable) {
  EXPECT_TRUE(is_targetable(js(R"J({"is_secure":false,"bounds":{"x":0,"y":0,"width":10,"height":20}})J")));
  EXPECT_FALSE(is_targetable(js(R"J({"bounds":{"x":0,"y":0,"width":0,"height":20}})J")));
  EXPECT_FALSE(is_targetable(js(R"J({"bounds":{"y":0,"width":10,"height":20}})J")));
  EXPECT_FALSE(is_targetable(js(R"J({"enabled":false,"bounds":{"x":0,"y":0,"width":10,"height":20}})J")));
}

TEST(ElementLookup, UniqueSeveralAndResolvedLabels) {
  Value elements = Value::array({el("w", "Window", "Form"), el("name", "Edit", "", 0), el("lbl", "Text", "Full name", 1),
                                 el("ok1", "Button", "OK", 0), el("ok2", "Button", "OK", 0), el("plain", "Text", "Hint")});
  auto unique = find_ui_element(read_of(elements), "40:1", "full name", std::nullopt, true);
  ASSERT_TRUE(unique) << unique.error();
  EXPECT_EQ((*unique)["element_id"], "name");  // the static text's edit control
  EXPECT_EQ((*unique)["text_match"], (Value{{"query", "full name"}}));
  EXPECT_EQ((*unique)["status"], "ok");
  auto hint = find_ui_element(read_of(elements), "40:1", "Hint", std::nullopt, true);
  EXPECT_EQ((*hint)["element_id"], "plain");  // no input control above it

  auto several = find_ui_element(read_of(elements), "40:1", "OK", std::nullopt, false);
  ASSERT_TRUE(several);
  EXPECT_EQ((*several)["matched"], 2);
  EXPECT_EQ((*several)["candidates"], js(R"J([{"element_id":"ok1","role":"Button","title":"OK"},
                                              {"element_id":"ok2","role":"Button","title":"OK"}])J"));
  EXPECT_EQ((*several)["app_name"], "Form");
  EXPECT_EQ(base::json::dump(*several).substr(0, 11), "{\"app_name\"");
  EXPECT_EQ((*several)["note"],
            "\"OK\" names 2 controls in this window, so Korvel will not choose between them. Pick the one you mean and send "
            "its element_id with this snapshot_id and window_id as semantic_target. These ids press the exact controls "
            "listed, so there is no need to look one up again by name - and a label re-sent as text may not match what is "
            "on screen.");
}

TEST(ElementLookup, NoMatchMessagesAndClosestLabels) {
  Value elements = Value::array({el("a", "Button", "Save"), el("b", "Button", "Save as"), el("c", "Edit", "File name")});
  auto none = find_ui_element(read_of(elements), "40:1", "Save file", std::nullopt, false);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(),
            "no match for anything called \"Save file\" among the 3 controls that window offers - read the UI tree and name "
            "an element from it rather than trying another spelling. The labels in that window closest to it are \"Save\", "
            "\"File name\", \"Save as\" - if one of them is the control you meant, send that label exactly.");
  auto role = find_ui_element(read_of(elements, true), "40:1", "Nope", std::string("Slider"), false);
  EXPECT_EQ(role.error(),
            "no control of that role in that window, so a Slider called \"Nope\" was never really looked for - 3 controls "
            "were offered under other roles. Send the label without a role, or read the UI tree to see which roles this "
            "window actually uses; they are spelled differently on each platform. That read stopped at the limit of what "
            "one walk may visit, so it did not see the whole window - open or expand the part the control is in, or act on "
            "a smaller window, rather than asking for a bigger read.");
  auto empty = find_ui_element(read_of(Value::array()), "40:1", "x", std::nullopt, false);
  EXPECT_TRUE(empty.error().starts_with("that window read as having no usable controls, so anything called \"x\""));
  EXPECT_EQ(closest_labels_sentence(elements, "?!"), "");
  EXPECT_EQ(find_ui_element(Value::object(), "w", "x", std::nullopt, false).error(), "element lookup could not read that window");
}

TEST(ElementLookup, StaticTextsInTwoControlsResolveToNone) {
  Value elements = Value::array({el("w", "Window", "Form"), el("e1", "Edit", "", 0), el("t1", "Text", "shipping address line", 1),
                                 el("e2", "Edit", "", 0), el("t2", "Text", "shipping address line", 3)});
  auto out = find_ui_element(read_of(elements), "40:1", "shipping address", std::nullopt, true);
  ASSERT_TRUE(out);
  EXPECT_EQ((*out)["status"], "ambiguous");
}

TEST(ElementLookup, TheBestRankedMatchWins) {
  Value elements = Value::array({el("w", "Window", "Form"), el("b", "Button", "Save as", 0), el("a", "Button", "Save", 0)});
  auto save = find_ui_element(read_of(elements), "40:1", "save", std::nullopt, false);
  ASSERT_TRUE(save) << save.error();
  EXPECT_EQ((*save)["element_id"], "a");  // an exact title before a whole word
  EXPECT_FALSE(save->contains("text_match"));

  Value many = Value::array();
  for (int i = 0; i < 12; ++i) many.push_back(el("id" + std::to_string(11 - i), "Button", "Next"));
  auto twelve = find_ui_element(read_of(many), "40:1", "next", std::nullopt, false);
  ASSERT_TRUE(twelve);
  EXPECT_EQ((*twelve)["matched"], 12);
  ASSERT_EQ((*twelve)["candidates"].size(), 8u);
  EXPECT_EQ((*twelve)["candidates"][0]["element_id"], "id0");
  EXPECT_TRUE(std::string((*twelve)["note"]).ends_with(
      " Only 8 of them are listed. If none is the one you meant, read the UI tree for this window and name an element from "
      "it, or search a more specific label."));
}

TEST(ElementLookup, AOneWordRoleFindsTheControlsOfThatRole) {
  Value one = Value::array({el("w", "Window", "Form"), el("c", "ComboBox", "Country", 0), el("b", "Button", "OK", 0)});
  auto combo = find_ui_element(read_of(one), "40:1", "combobox", std::nullopt, false);
  ASSERT_TRUE(combo) << combo.error();
  EXPECT_EQ((*combo)["element_id"], "c");
  one.push_back(el("d", "ComboBox", "City", 0));
  auto two = find_ui_element(read_of(one), "40:1", "ComboBox", std::nullopt, false);
  ASSERT_TRUE(two);
  EXPECT_EQ((*two)["candidates"], js(R"J([{"element_id":"c","role":"ComboBox","title":"ComboBox"},
                                          {"element_id":"d","role":"ComboBox","title":"ComboBox"}])J"));
  EXPECT_FALSE(find_ui_element(read_of(one), "40:1", "button", std::nullopt, false));  // not a form control
  EXPECT_FALSE(find_ui_element(read_of(one), "40:1", "combo box", std::nullopt, false));
  EXPECT_FALSE(find_ui_element(read_of(one), "40:1", "combobox", std::string("Button"), false));
  // With a role and passages, the role alone finds its one control.
  auto by_role = find_ui_element(read_of(one), "40:1", "Nothing like it", std::string("Button"), true);
  ASSERT_TRUE(by_role) << by_role.error();
  EXPECT_EQ((*by_role)["element_id"], "b");
  EXPECT_EQ(role_named_by_text(one, "ComboBox"), "ComboBox");
}

}  // namespace lookup_test
