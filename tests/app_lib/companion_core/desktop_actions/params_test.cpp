// Reading the desktop actions' parameter records: their forms, defaults, refusals and the exact
// error texts each action reports.
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app_lib/companion_core/desktop_actions/key_press.hpp"
#include "app_lib/companion_core/desktop_actions/media_params.hpp"
#include "app_lib/companion_core/desktop_actions/outcome.hpp"
#include "app_lib/companion_core/desktop_actions/path_params.hpp"
#include "app_lib/companion_core/desktop_actions/pointer_params.hpp"
#include "app_lib/companion_core/desktop_actions/screenshot_params.hpp"
#include "app_lib/companion_core/desktop_actions/window_params.hpp"
#include "base/json/text.hpp"

namespace {

using namespace app_lib::companion_core::desktop_actions;
using Json = nlohmann::json;

Json value(std::string_view text) {
  if (text.empty()) return Json();  // an absent params member reads as null
  auto parsed = base::json::parse(text);
  EXPECT_TRUE(parsed.has_value()) << text;
  return parsed ? *parsed : Json();
}

// A reader as the table sees it: nothing on success, the error text otherwise.
using Reader = std::function<std::optional<std::string>(const Json&)>;
template <class F>
Reader reader(F parse) {
  return [parse](const Json& params) -> std::optional<std::string> {
    auto out = parse(params);
    if (out) return std::nullopt;
    return out.error();
  };
}

struct Case {
  const char* reader;
  const char* params;
  const char* error;  // nullptr: reads
};

const std::map<std::string, Reader>& readers() {
  static const std::map<std::string, Reader> table = {
      {"scroll_at", reader(parse_scroll_at_params)},
      {"click_point", reader(parse_click_point_params)},
      {"hover_point", reader(parse_hover_point_params)},
      {"drag_path", reader(parse_drag_path_params)},
      {"paste_text", reader(parse_paste_text_params)},
      {"press_ui_element", reader(parse_press_ui_element_params)},
      {"select_text", reader(parse_select_text_params)},
      {"window_id", reader(parse_window_id_params)},
      {"arrange", reader(parse_arrange_params)},
      {"set_frame", reader(parse_set_frame_params)},
      {"move_to_screen", reader(parse_move_to_screen_params)},
      {"open_url", reader(parse_open_url_params)},
      {"open_app", reader(parse_open_app_params)},
      {"find_apps", reader(parse_find_apps_params)},
      {"app_windows", reader(parse_app_windows_params)},
      {"open_page", reader(parse_open_page_params)},
      {"search_files", reader(parse_search_files_params)},
      {"move_path", reader(parse_move_path_params)},
      {"rename_path", reader(parse_rename_path_params)},
      {"path", reader(parse_path_params)},
      {"open_path", reader(parse_open_path_params)},
      {"file_item", reader(parse_file_item_params)},
      {"permission_status", reader(parse_permission_status_params)},
      {"outcome", reader(parse_outcome)},
      {"media_status", reader(parse_media_status_params)},
      {"media_control", reader(parse_media_control_params)},
      {"browser_tabs", reader(parse_get_browser_tabs_params)},
      {"activate_tab", reader(parse_activate_tab_params)},
      {"open_pane", reader(parse_open_pane_params)},
      {"focus_context", reader(parse_focus_context_params)},
      {"extension_setup", reader(parse_extension_setup_params)},
      {"extension_cancel", reader(parse_extension_cancel_params)},
      {"press_key", reader(parse_press_key_params)},
      {"screenshot_area", reader(parse_screenshot_area_params)},
      {"screenshot_capture", reader(parse_screenshot_capture_params)},
      {"korvel_ui", reader(parse_korvel_ui_params)},
      {"element_at_point", reader(parse_element_at_point_params)},
      {"capture_point", reader(parse_capture_point)},
  };
  return table;
}

constexpr const char* kTarget = R"({"snapshot_id":"s","element_id":"e","window_id":"w"})";

void run(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    std::string params = c.params;
    if (auto at = params.find("TARGET"); at != std::string::npos) params.replace(at, 6, kTarget);
    auto error = readers().at(c.reader)(value(params));
    if (c.error == nullptr) {
      EXPECT_FALSE(error.has_value()) << c.reader << " " << params << ": " << error.value_or("");
    } else {
      EXPECT_EQ(error.value_or("<read>"), c.error) << c.reader << " " << params;
    }
  }
}

TEST(DesktopActionParams, SharedForms) {
  run({
      {"scroll_at", "", "invalid desktop tool parameters: invalid type: null, expected struct ScrollAtParams"},
      {"scroll_at", "true", "invalid desktop tool parameters: invalid type: boolean `true`, expected struct ScrollAtParams"},
      {"scroll_at", R"("x")", "invalid desktop tool parameters: invalid type: string \"x\", expected struct ScrollAtParams"},
      {"drag_path", R"({"path":[{"x":1,"y":2,"z":3}]})",
       "invalid desktop tool parameters: unknown field `z`, expected `x` or `y`"},
      {"drag_path", R"({"path":[{"x":"1","y":2}]})",
       "invalid desktop tool parameters: invalid type: string \"1\", expected f64"},
      {"drag_path", R"({"path":{"x":1,"y":2}})", "invalid desktop tool parameters: invalid type: map, expected a sequence"},
  });
}

TEST(DesktopActionParams, PointerAndTextRecords) {
  run({
      {"scroll_at", R"({"x":1,"y":2,"amount":5})", nullptr},
      {"scroll_at", R"({"x":1,"y":2,"delta_y":1.5})",
       "invalid desktop tool parameters: invalid type: floating point `1.5`, expected i32"},
      {"scroll_at", "[1]", "invalid desktop tool parameters: invalid length 1, expected struct ScrollAtParams with 4 elements"},
      {"click_point", "{}", nullptr},
      {"click_point", "[]", nullptr},
      {"click_point", R"({"button":"middle"})",
       "invalid desktop tool parameters: unknown variant `middle`, expected `left` or `right`"},
      {"click_point", R"({"button":{"right":null}})", nullptr},
      {"click_point", R"({"button":{"right":1}})",
       "invalid desktop tool parameters: invalid type: integer `1`, expected unit"},
      {"click_point", R"({"button":{"left":null,"right":null}})",
       "invalid desktop tool parameters: invalid value: map, expected map with a single key"},
      {"click_point", R"({"button":null})",
       "invalid desktop tool parameters: invalid type: null, expected string or map"},
      {"click_point", R"({"click_count":3})", nullptr},
      {"click_point", R"({"click_count":300})",
       "invalid desktop tool parameters: invalid value: integer `300`, expected u8"},
      {"hover_point", R"({"x":1,"y":2,"dwell_ms":null})", nullptr},
      {"hover_point", R"({"x":1,"y":2,"dwell_ms":-5})",
       "invalid desktop tool parameters: invalid value: integer `-5`, expected u64"},
      {"drag_path", R"({"path":[[0,0],[1,1]],"speed":2})",
       "invalid desktop tool parameters: unknown field `speed`, expected `path` or `duration_ms`"},
      // The point is needed only where the paste clicks: aimed at neither a window nor an element.
      {"paste_text", R"({"text":"a","y":2,"semantic_target":TARGET})", nullptr},
      {"paste_text", R"({"text":"a","window_id":"12:1"})", nullptr},
      {"paste_text", R"({"text":"a","y":2})",
       "invalid desktop tool parameters: a paste at a point takes x and y; one aimed at a window (window_id) or an "
       "element (semantic_target) needs neither"},
      {"paste_text", R"(["a"])",
       "invalid desktop tool parameters: a paste at a point takes x and y; one aimed at a window (window_id) or an "
       "element (semantic_target) needs neither"},
      {"paste_text", R"({"text":"a","x":1,"y":2,"replace":null})",
       "invalid desktop tool parameters: invalid type: null, expected a boolean"},
      {"paste_text", R"({"text":"a","x":1,"y":2,"extra":0})",
       "invalid desktop tool parameters: unknown field `extra`, expected one of `text`, `x`, `y`, `semantic_target`, "
       "`replace`, `window_id`"},
      {"paste_text", R"(["a",1,2])", nullptr},
      {"press_ui_element", R"({"snapshot_id":"s","element_id":"e","window_id":"w"})",
       "invalid desktop tool parameters: unknown field `window_id`, expected `snapshot_id` or `element_id`"},
      {"select_text", R"({"semantic_target":TARGET,"text":"t","edit_mode":"paragraphs","field_format":null})",
       "select_text_refused: edit_mode forbids field_format; nothing was written"},
      {"select_text", R"({"semantic_target":TARGET,"text":"t","edit_mode":"paragraphs"})", nullptr},
      {"select_text", R"({"semantic_target":TARGET,"text":"t","field_format":null})", nullptr},
      {"select_text", R"({"semantic_target":TARGET,"text":"t","edit_mode":null})",
       "select_text_refused: invalid selection request: invalid type: null, expected string or map"},
      {"select_text", R"({"semantic_target":TARGET})",
       "select_text_refused: invalid selection request: missing field `text`"},
  });
}

TEST(DesktopActionParams, PointerDefaults) {
  auto scroll = parse_scroll_at_params(value(R"({"x":1,"y":2})"));
  ASSERT_TRUE(scroll);
  EXPECT_EQ(*scroll, (ScrollAtParams{1, 2, 0, 0}));
  auto click = parse_click_point_params(value("{}"));
  ASSERT_TRUE(click);
  EXPECT_EQ(*click, ClickPointParams{});
  auto drag = parse_drag_path_params(value(R"({"path":[]})"));
  ASSERT_TRUE(drag);
  EXPECT_EQ(drag->duration_ms, 600u);
  auto select = parse_select_text_params(value(R"({"semantic_target":["s","e","w"],"text":"t","edit_mode":"paragraphs"})"));
  ASSERT_TRUE(select);
  EXPECT_EQ(select->edit_mode, EditMode::paragraphs);
  EXPECT_FALSE(select->field_format);
  EXPECT_EQ(select->semantic_target, (SemanticTargetParams{"s", "e", "w"}));
}

TEST(DesktopActionParams, WindowAndAppRecords) {
  run({
      {"arrange", R"({"window_id":"1:2","preset":"center","screen_id":null})", nullptr},
      {"arrange", R"(["1:2","center"])", nullptr},
      {"arrange", R"(["1:2"])",
       "invalid desktop tool parameters: invalid length 1, expected struct ArrangeParams with 3 elements"},
      {"move_to_screen", R"({"window_id":"1:2","screen_id":null})",
       "invalid desktop tool parameters: invalid type: null, expected u32"},
      {"move_to_screen", R"({"window_id":"1:2","screen_id":2})", nullptr},
      {"set_frame", R"({"window_id":"w","x":10,"y":20.5,"width":50})",
       "invalid desktop tool parameters: missing field `height`"},
      {"set_frame", R"(["w",null,1,2,3,4])", nullptr},
      {"set_frame", R"(["w"])",
       "invalid desktop tool parameters: invalid length 1, expected struct SetFrameParams with 6 elements"},
      {"open_url", R"({"url":"https://x","width":800.0})",
       "invalid desktop tool parameters: invalid type: floating point `800.0`, expected u32"},
      {"open_url", R"({"url":"https://x","page_steps":null})",
       "invalid desktop tool parameters: invalid type: null, expected a boolean"},
      {"open_url", R"({"url":"https://x","screen_id":-1})",
       "invalid desktop tool parameters: invalid value: integer `-1`, expected u32"},
      {"open_url", "[]", "invalid desktop tool parameters: invalid length 0, expected struct OpenUrlParams with 7 elements"},
      {"open_app", "{}", nullptr},
      {"open_app", "[]", nullptr},
      {"find_apps", R"({"query":"x","limit":-1})",
       "invalid desktop tool parameters: invalid value: integer `-1`, expected usize"},
      {"app_windows", R"({"app_id":"a","id":"b"})",
       "invalid desktop tool parameters: unknown field `id`, expected `app_id`"},
      {"app_windows", R"({"id":"b"})", "invalid desktop tool parameters: unknown field `id`, expected `app_id`"},
      {"window_id", "[]", "invalid desktop tool parameters: invalid length 0, expected struct WindowIdParams with 1 element"},
      {"open_page", R"({"page":"home","browser":null})", nullptr},
      {"open_page", R"({"browser":"x"})", "Invalid Korvel page request."},
  });
}

TEST(DesktopActionParams, WindowRecordValues) {
  auto frame = parse_set_frame_params(value(R"({"window_id":"w","x":10,"y":20.5,"width":50,"height":50})"));
  ASSERT_TRUE(frame);
  EXPECT_EQ(*frame, (SetFrameParams{"w", std::nullopt, 10.0, 20.5, 50.0, 50.0}));
  auto url = parse_open_url_params(value(R"({"url":"https://x"})"));
  ASSERT_TRUE(url);
  EXPECT_EQ(*url, OpenUrlParams{"https://x"});
  EXPECT_FALSE(open_url_makes_frame(*url));
  auto apps = parse_find_apps_params(value(R"({"query":"x"})"));
  ASSERT_TRUE(apps);
  EXPECT_EQ(apps->limit, 10u);
  auto move = parse_move_to_screen_params(value(R"({"window_id":"w","screen_id":2})"));
  ASSERT_TRUE(move);
  EXPECT_EQ(move_placement(*move), "center");
}

TEST(DesktopActionParams, FileAndPathRecords) {
  run({
      {"search_files", R"({"query":"x","limit":-1})",
       "invalid desktop tool parameters: invalid value: integer `-1`, expected u64"},
      {"search_files", R"({"query":"x","limit":2.5})",
       "invalid desktop tool parameters: invalid type: floating point `2.5`, expected u64"},
      {"search_files", "[]", "invalid desktop tool parameters: invalid length 0, expected struct SearchFilesParams with 4 elements"},
      {"move_path", R"({"path":"/a","destination_dir":"/b","allow_overwrite":null})",
       "invalid desktop tool parameters: invalid type: null, expected a boolean"},
      {"move_path", R"({"path":"/a","destination_dir":"/b","new_name":null})", nullptr},
      {"rename_path", R"({"path":"/a","new_name":null})",
       "invalid desktop tool parameters: invalid type: null, expected a string"},
      {"rename_path", R"(["/a"])",
       "invalid desktop tool parameters: invalid length 1, expected struct RenamePathParams with 3 elements"},
      {"path", "[]", "invalid desktop tool parameters: invalid length 0, expected struct PathParams with 1 element"},
      {"open_path", R"({"path":"/a","approval_token":"t","other":1})", nullptr},
      {"file_item", "", "invalid type: null, expected struct FileItemParams"},
      {"permission_status", "[]", nullptr},
      {"permission_status", R"({"target_apps":["Mail"]})", nullptr},
  });
  EXPECT_EQ(file_item_params_error("file_item_risk", "missing field `window_id`"),
            "invalid file_item_risk params: missing field `window_id`");
}

TEST(DesktopActionParams, Outcomes) {
  run({
      {"outcome", R"({"outcome":"insert_text","target":TARGET})", "invalid desktop tool parameters: missing field `text`"},
      {"outcome", R"({"outcome":"scroll","target":TARGET,"direction":"down"})",
       "invalid desktop tool parameters: missing field `amount`"},
      {"outcome", R"({"outcome":"scroll","target":TARGET,"direction":"Up","amount":"line"})",
       "invalid desktop tool parameters: unknown variant `Up`, expected one of `up`, `down`, `left`, `right`"},
      {"outcome", R"({"outcome":"scroll","target":TARGET,"direction":"up","amount":"far"})",
       "invalid desktop tool parameters: unknown variant `far`, expected one of `line`, `page`, `edge`, `into_view`"},
      {"outcome", R"({"outcome":"Scroll","target":TARGET})",
       "invalid desktop tool parameters: unknown variant `Scroll`, expected one of `press_control`, `show_menu`, "
       "`insert_text`, `scroll`"},
      {"outcome", R"({"target":TARGET})", "invalid desktop tool parameters: missing field `outcome`"},
      {"outcome", R"({"outcome":"press_control","target":TARGET,"text":"x"})",
       "invalid desktop tool parameters: unknown field `text`, expected `target` or `background`"},
      {"outcome", R"({"outcome":"press_control","target":{"snapshot_id":"s","element_id":"e","window_id":"w","x":1}})",
       "invalid desktop tool parameters: unknown field `x`, expected one of `snapshot_id`, `element_id`, `window_id`"},
      {"outcome", R"({"outcome":"press_control","target":{"snapshot_id":"s","element_id":"e"}})",
       "invalid desktop tool parameters: missing field `window_id`"},
      {"outcome", R"("press_control")",
       "invalid desktop tool parameters: invalid type: string \"press_control\", expected internally tagged enum Outcome"},
      {"outcome", "3", "invalid desktop tool parameters: invalid type: integer `3`, expected internally tagged enum Outcome"},
      {"outcome", "", "invalid desktop tool parameters: invalid type: null, expected internally tagged enum Outcome"},
      {"outcome", R"(["scroll",TARGET,"up"])",
       "invalid desktop tool parameters: invalid length 2, expected struct variant Outcome::Scroll with 4 elements"},
  });
  auto press = parse_outcome(value(std::string(R"({"outcome":"press_control","target":)") + kTarget + "}"));
  ASSERT_TRUE(press) << press.error();
  EXPECT_EQ(*press, Outcome(PressControl{Target{"s", "e", "w"}, false}));
  auto insert = parse_outcome(value(std::string(R"({"outcome":"insert_text","text":"abc","target":)") + kTarget + "}"));
  ASSERT_TRUE(insert) << insert.error();
  EXPECT_EQ(*insert, Outcome(InsertText{Target{"s", "e", "w"}, "abc", false, false}));
  auto scroll = parse_outcome(
      value(std::string(R"({"outcome":"scroll","direction":"down","amount":"into_view","target":)") + kTarget + "}"));
  ASSERT_TRUE(scroll) << scroll.error();
  EXPECT_EQ(*scroll, Outcome(Scroll{Target{"s", "e", "w"}, Direction::down, ScrollAmount::into_view, false}));
  auto menu = parse_outcome(value(std::string(R"(["show_menu",)") + kTarget + "]"));
  ASSERT_TRUE(menu) << menu.error();
  EXPECT_EQ(*menu, Outcome(ShowMenu{Target{"s", "e", "w"}, false}));
}

TEST(DesktopActionParams, MediaTabPaneAndSetupRecords) {
  run({
      {"media_control", R"({"bundle_id":"com.spotify.client","command":"set_volume","volume":256})",
       "invalid desktop tool parameters: invalid value: integer `256`, expected u8"},
      {"media_control", R"(["com.spotify.client","play"])", nullptr},
      {"media_control", R"({"bundle_id":"b","command":"play","device":"x"})", nullptr},
      {"activate_tab", R"({"id":"x"})", "invalid desktop tool parameters: unknown field `id`, expected `tab_id`"},
      {"open_pane", R"({"pane":{}})", "invalid desktop tool parameters: invalid type: map, expected a string"},
      {"focus_context", "", "invalid focus_context params: invalid type: null, expected struct FocusContextParams"},
      {"extension_setup", R"({"browser":"Chromium"})", "Invalid browser extension setup request."},
      {"extension_setup", R"({"browser":"Chromium","setup_id":"s","x":1})", nullptr},
      {"extension_cancel", "[]", "Invalid browser extension setup request."},
      {"browser_tabs", "{}", nullptr},
      {"media_status", R"({"bundle_id":1})", "invalid desktop tool parameters: invalid type: integer `1`, expected a string"},
  });
  auto media = parse_media_control_params(value(R"({"bundle_id":"b","command":"set_repeat","enabled":null})"));
  ASSERT_TRUE(media);
  EXPECT_FALSE(media->enabled);
}

TEST(DesktopActionParams, KeyPressRecord) {
  run({
      // x and y are not used by a key, so they are not asked for.
      {"press_key", R"({"keys":"Ctrl+S"})", nullptr},
      {"press_key", R"({"keys":"Ctrl+S","window_id":"12:1"})", nullptr},
      {"press_key", R"({"keys":"A","x":0,"y":0,"repeat":256})",
       "invalid key parameters: invalid value: integer `256`, expected u8"},
      {"press_key", R"({"keys":"A","x":0,"y":0,"scope":"System"})",
       "invalid key parameters: unknown variant `System`, expected `system`"},
      {"press_key", R"({"keys":"A","x":0,"y":0,"scope":null})", nullptr},
      {"press_key", R"({"keys":"A","x":0,"y":0,"speed":1})",
       "invalid key parameters: unknown field `speed`, expected one of `keys`, `repeat`, `x`, `y`, `semantic_target`, "
       "`window_id`, `scope`"},
      {"press_key", R"(["A"])", nullptr},
  });
  auto keys = parse_press_key_params(value(R"({"keys":"A","x":0,"y":0})"));
  ASSERT_TRUE(keys);
  EXPECT_EQ(keys->repeat, 1);
}

TEST(DesktopActionParams, ScreenshotAndPointRecords) {
  run({
      {"screenshot_area", "{}", nullptr},
      {"screenshot_area", "[]", nullptr},
      {"screenshot_area", R"({"ocr":"Fast"})",
       "invalid desktop tool parameters: unknown variant `Fast`, expected `fast` or `accurate`"},
      {"screenshot_capture", "[]", nullptr},
      {"korvel_ui", "[]", nullptr},
      {"korvel_ui", "[1]", "invalid desktop tool parameters: invalid type: integer `1`, expected a string"},
      {"element_at_point", R"({"global_point":{"x":1,"y":2,"z":3}})", nullptr},
      {"element_at_point", R"({"screenshot_point":[1,2]})",
       "invalid desktop tool parameters: invalid length 2, expected struct ScreenshotPoint with 3 elements"},
      {"capture_point", R"({"x":1,"y":2})", "invalid capture_point: missing field `capture_id`"},
  });
  auto area = parse_screenshot_area_params(value(R"({"settle":false,"x":10})"));
  ASSERT_TRUE(area);
  EXPECT_EQ(area->settle, Json(false));
  EXPECT_EQ(area->x, 10.0);
  auto no_settle = parse_screenshot_area_params(value(R"({"settle":null})"));
  ASSERT_TRUE(no_settle);
  EXPECT_FALSE(no_settle->settle);
}

}  // namespace
