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
  EXPECT_EQ((*unique)["query"], "full name");
  EXPECT_EQ((*unique)["status"], "ok");
  auto hint = find_ui_element(read_of(elements), "40:1", "Hint", std::nullopt, true);
  EXPECT_EQ((*hint)["element_id"], "plain");  // no input control above it

  auto several = find_ui_element(read_of(elements), "40:1", "OK", std::nullopt, false);
  ASSERT_TRUE(several);
  EXPECT_EQ((*several)["matches"], 2);
  EXPECT_EQ((*several)["choices"], js(R"J([{"element_id":"ok1","label":"OK","role":"Button"},
                                           {"element_id":"ok2","label":"OK","role":"Button"}])J"));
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

}  // namespace lookup_test
