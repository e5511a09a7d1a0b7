// Capture options and requests, element_at_point's point and chain target, window lookups, the
// find_window_text checks and key chord batches.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app_lib/companion_core/desktop_actions/screenshot_params.hpp"
#include "app_lib/companion_core/desktop_actions/window_lookups.hpp"
#include "app_lib/companion_core/desktop_actions/lookup_match.hpp"
#include "base/json/text.hpp"

namespace {

using namespace app_lib::companion_core::desktop_actions;
using app_lib::companion_core::prompt_screens::PromptScreen;
using Json = nlohmann::json;

ScreenshotAreaParams area(const char* text) { return parse_screenshot_area_params(base::json::parse(text).value()).value(); }

std::string capture(const char* text) {
  auto out = screenshot_area_capture(area(text));
  if (!out) return out.error();
  if (auto* window = std::get_if<WindowCapture>(&*out)) return "window " + window->window_id + " " + base::json::dump(window->options);
  return "area " + base::json::dump(std::get<AreaCapture>(*out).request);
}

TEST(ScreenshotArea, OptionsAndRequests) {
  const std::string refused = "screenshot_area takes window_id, or display_id with x, y, width and height";
  EXPECT_EQ(capture(R"({"window_id":"1:2"})"), R"(window 1:2 {"max_dimension":1280})");
  EXPECT_EQ(capture(R"({"window_id":"1:2","ocr":"accurate"})"), R"(window 1:2 {"ocr":"accurate"})");
  EXPECT_EQ(capture(R"({"window_id":"1:2","max_dimension":320,"settle":false})"),
            R"(window 1:2 {"max_dimension":320,"settle":false})");
  EXPECT_EQ(capture(R"({"window_id":"1:2","max_dimension":1920,"settle":null})"), R"(window 1:2 {"max_dimension":1920})");
  EXPECT_EQ(capture(R"({"window_id":"1:2","max_dimension":319})"), "max_dimension must be between 320 and 1920");
  EXPECT_EQ(capture(R"({"max_dimension":1921})"), "max_dimension must be between 320 and 1920");
  EXPECT_EQ(capture(R"({"window_id":"1:2","x":1})"), refused);
  EXPECT_EQ(capture(R"({"display_id":1,"x":1,"y":2,"width":3})"), refused);
  EXPECT_EQ(capture("{}"), refused);
  EXPECT_EQ(capture(R"({"display_id":1,"x":10,"y":2,"width":3,"height":4,"ocr":"fast"})"),
            R"(area {"cmd":"screenshot_area","display_id":1,"height":4.0,"ocr":"fast","width":3.0,"x":10.0,"y":2.0})");
  EXPECT_EQ(base::json::dump(merge_json_objects(Json{{"a", 1}, {"b", 2}}, Json{{"b", 3}})), R"({"a":1,"b":3})");
  EXPECT_EQ(base::json::dump(merge_json_objects(Json{{"a", 1}}, Json::array({1}))), R"({"a":1})");
  EXPECT_EQ(base::json::dump(merge_json_objects(Json(5), Json{{"a", 1}})), "5");
}

TEST(ScreenshotArea, CursorScreenAndOwnUi) {
  EXPECT_EQ(base::json::dump(cursor_screen_request(ScreenshotCaptureParams{})), R"({"cmd":"screenshot","scope":"cursor_screen"})");
  EXPECT_EQ(base::json::dump(cursor_screen_request(ScreenshotCaptureParams{true, Json{{"max_ms", 300}}})),
            R"({"cmd":"screenshot","precision":true,"scope":"cursor_screen","settle":{"max_ms":300}})");
  EXPECT_EQ(base::json::dump(korvel_ui_request(KorvelUiParams{})), R"({"cmd":"screenshot_korvel_ui","scope":null})");
  EXPECT_EQ(base::json::dump(korvel_ui_request(KorvelUiParams{"panel"})), R"({"cmd":"screenshot_korvel_ui","scope":"panel"})");
}

PromptScreen prompt(std::uint32_t index, std::uint32_t display, double origin_x) {
  PromptScreen s;
  s.index = index;
  s.display_id = display;
  s.scale_factor = 1;
  s.origin_x = origin_x;
  s.width_px = 1000;
  s.height_px = 500;
  s.scaled_width = 1000;
  s.scaled_height = 500;
  return s;
}

TEST(ElementAtPoint, PointTarget) {
  const std::string one = "element_at_point needs exactly one of global_point, capture_point or screenshot_point";
  auto target = [](ElementAtPointParams p, std::optional<std::vector<PromptScreen>> screens = std::nullopt) {
    auto out = point_target(p, screens);
    return out ? base::json::dump(Json{out->x, out->y}) : out.error();
  };
  EXPECT_EQ(target({}), one);
  EXPECT_EQ(target({XY{1, 2}, ScreenshotPoint{1, 0, 0}, std::nullopt}), one);
  EXPECT_EQ(target({XY{1, 2}, std::nullopt, std::nullopt}), "[1.0,2.0]");
  EXPECT_EQ(target({XY{INFINITY, 2}, std::nullopt, std::nullopt}), "global_point coordinates must be finite");
  const std::vector<PromptScreen> screens = {prompt(0, 3, 0), prompt(1, 9, 1000)};
  EXPECT_EQ(target({std::nullopt, ScreenshotPoint{1, 10, 20}, std::nullopt}, screens), "[10.0,20.0]");
  EXPECT_EQ(target({std::nullopt, ScreenshotPoint{2, 10, 20}, std::nullopt}, screens), "[1010.0,20.0]");
  EXPECT_EQ(target({std::nullopt, ScreenshotPoint{3, 10, 20}, std::nullopt}, screens), "[10.0,20.0]") << "display id 3";
  EXPECT_EQ(target({std::nullopt, ScreenshotPoint{7, 10, 20}, std::nullopt}, screens),
            "no screenshot attached to this prompt has that screen index");
  EXPECT_EQ(target({std::nullopt, ScreenshotPoint{1, 10, 20}, std::nullopt}),
            "no screenshot attached to this prompt has that screen index");
  const std::vector<PromptScreen> twins = {prompt(0, 7, 0), prompt(1, 7, 1000)};
  EXPECT_EQ(target({std::nullopt, ScreenshotPoint{7, 10, 20}, std::nullopt}, twins),
            "no screenshot attached to this prompt has that screen index")
      << "a display id that two screens share names neither";
  EXPECT_EQ(target({std::nullopt, ScreenshotPoint{1, 5000, -3}, std::nullopt}, screens), "[999.5,0.0]") << "clamped";
  auto bad = prompt(0, 3, 0);
  bad.scaled_width = 0;
  EXPECT_EQ(image_point_to_global(bad, 1, 1).error(), "the image point or its capture geometry is invalid");
}

using app_lib::companion_core::desktop_element_at_point_chain::ChainTarget;
using app_lib::companion_core::desktop_element_at_point_chain::PointChainEntry;
using app_lib::companion_core::desktop_actions::lookup_match_is_bare;
using app_lib::companion_core::desktop_actions::pick_lookup_match;

PointChainEntry entry(const char* type, std::optional<std::string> name, bool actionable = false, bool label = false,
                      bool editable = false) {
  return PointChainEntry{type, std::move(name), actionable, label, editable};
}

TEST(ElementAtPoint, ChainTarget) {
  const auto image = entry("Image", std::nullopt, false, true);
  const auto text = entry("Text", "Save", false, true);
  const auto button = entry("Button", "OK", true);
  const auto plain_button = entry("Button", std::nullopt, true);
  const auto pane = entry("Pane", "Body");
  auto pick = [](std::vector<PointChainEntry> chain) { return pick_lookup_match(chain); };
  EXPECT_EQ(pick({image, button}), (ChainTarget{"OK", "Button", false}));
  EXPECT_EQ(pick({image, plain_button}), (ChainTarget{std::nullopt, "Button", false}));
  EXPECT_EQ(pick({text, plain_button}), (ChainTarget{"Save", "Button", false}));
  EXPECT_EQ(pick({pane, button}), (ChainTarget{"Body", "Pane", false}));
  EXPECT_EQ(pick({image}), (ChainTarget{std::nullopt, "Image", false}));
  EXPECT_EQ(pick({}), ChainTarget{});
  const auto filler = entry("Group", std::nullopt);
  EXPECT_EQ(pick({image, filler, filler, filler, filler, entry("Edit", "Field", false, false, true)}),
            (ChainTarget{"Field", "Edit", true}));
  EXPECT_EQ(pick({image, filler, filler, filler, filler, button}), (ChainTarget{std::nullopt, "Image", false}));
  const std::vector<PointChainEntry> lacking = {image, plain_button};
  EXPECT_TRUE(lookup_match_is_bare(lacking));
  const std::vector<PointChainEntry> named = {image, button};
  EXPECT_FALSE(lookup_match_is_bare(named));
}

DesktopWindow window(std::string id, std::optional<std::string> legacy, std::optional<std::uint32_t> screen) {
  DesktopWindow w;
  w.window_id = std::move(id);
  w.legacy_window_id = std::move(legacy);
  w.screen_id = screen;
  w.is_minimized_known = true;
  w.is_on_screen = true;
  w.is_app_hidden = false;
  return w;
}

TEST(WindowLookups, FindByIdAndCounts) {
  std::vector<DesktopWindow> windows = {window("1:1", std::string("9:9"), 1u), window("9:9", std::nullopt, 1u),
                                        window("2:2", std::nullopt, 2u)};
  EXPECT_EQ(find_window_by_id(windows, "9:9")->window_id, "1:1") << "the earlier legacy match wins";
  EXPECT_FALSE(find_window_by_id(windows, "3:3"));
  windows.push_back(window("4:4", std::nullopt, std::nullopt));
  auto unknown = window("5:5", std::nullopt, 1u);
  unknown.is_minimized_known = false;
  windows.push_back(unknown);
  auto hidden = window("6:6", std::nullopt, 1u);
  hidden.is_app_hidden.reset();
  windows.push_back(hidden);
  std::vector<app_lib::companion_core::desktop_snapshot::DesktopScreen> screens(3);
  screens[0].id = 1;
  screens[1].id = 2;
  screens[2].id = 3;
  auto counted = screens_with_window_counts(screens, windows);
  ASSERT_EQ(counted.size(), 3u);
  EXPECT_EQ(counted[0]["window_count"], 2);
  EXPECT_EQ(counted[1]["window_count"], 1);
  EXPECT_EQ(counted[2]["window_count"], 0);
  EXPECT_EQ(counted[0].back(), 2) << "window_count comes last";
}

TEST(WindowLookups, FindWindowTextChecks) {
  struct Q {
    std::string text;
    std::optional<std::uint64_t> occurrence;
  };
  const std::string letters(240, 'a');
  auto check = [](std::string id, std::vector<Q> queries) {
    FindWindowTextParams params{std::move(id), {}, std::nullopt};
    for (auto& q : queries) {
      TextQuery query{q.text, std::nullopt, false};
      if (q.occurrence) query.occurrence = Usize(*q.occurrence);
      params.queries.push_back(std::move(query));
    }
    return find_window_text_target(params).value_or("<ok>");
  };
  EXPECT_EQ(check("1:2", {}), "find_window_text takes 1 to 4 queries");
  EXPECT_EQ(check("1:2", {{"a"}, {"b"}, {"c"}, {"d"}, {"e"}}), "find_window_text takes 1 to 4 queries");
  EXPECT_EQ(check("1:2", {{"   "}}), "a text query is 1 to 240 visible characters");
  EXPECT_EQ(check("1:2", {{letters + "   "}}), "<ok>");
  EXPECT_EQ(check("1:2", {{letters + "a"}}), "a text query is 1 to 240 visible characters");
  std::string accents;
  for (int i = 0; i < 240; ++i) accents += "\xC3\xA9";
  EXPECT_EQ(check("1:2", {{accents}}), "<ok>") << "characters, not bytes";
  EXPECT_EQ(check("1:2", {{"a", 0}}), "occurrence is 1 to 50");
  EXPECT_EQ(check("1:2", {{"a", 51}, {""}}), "occurrence is 1 to 50") << "the first query's occurrence comes first";
  EXPECT_EQ(check("browser:x", {}), "find_window_text needs a native window_id, not a browser tab");
  EXPECT_EQ(check("browser", {}), "find_window_text takes 1 to 4 queries");
}

TEST(KeyChords, Batches) {
  const std::vector<std::uint16_t> shift = {kVkShift}, control = {kVkControl};
  const std::uint16_t c = 'C';
  EXPECT_EQ(key_chord_batch(shift, control, c),
            (std::vector<KeyEvent>{{kVkShift, true, false},
                                   {kVkControl, false, false},
                                   {c, false, false},
                                   {c, true, false},
                                   {kVkControl, true, false},
                                   {kVkShift, false, false}}));
  const std::uint16_t del = 46;
  auto with_delete = key_chord_batch({}, std::vector<std::uint16_t>{kVkAlt, kVkLeftWin}, del);
  EXPECT_EQ(with_delete, (std::vector<KeyEvent>{{kVkAlt, false, false},
                                                {kVkLeftWin, false, true},
                                                {del, false, true},
                                                {del, true, true},
                                                {kVkLeftWin, true, true},
                                                {kVkAlt, true, false}}));
  EXPECT_EQ(key_chord_release_batch(shift, control, c),
            (std::vector<KeyEvent>{{c, true, false}, {kVkControl, true, false}, {kVkShift, false, false}}));
  for (std::uint16_t vk : std::vector<std::uint16_t>{33, 40, 45, 46, 91, 92}) EXPECT_TRUE(is_extended_key(vk)) << vk;
  for (std::uint16_t vk : std::vector<std::uint16_t>{32, 41, 44, 47, 90, 93, kVkShift, kVkControl, kVkAlt}) EXPECT_FALSE(is_extended_key(vk)) << vk;
}

}  // namespace
