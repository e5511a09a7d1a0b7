// The parameter readers of the desktop actions over agent-sent params: each reader answers its
// record or its own error text, never anything else, and the checks that follow a successful
// read accept or refuse without fault.
#include <cmath>
#include <string>

#include <nlohmann/json.hpp>

#include "app_lib/companion_core/desktop_actions/action_classes.hpp"
#include "app_lib/companion_core/desktop_actions/browser_tabs.hpp"
#include "app_lib/companion_core/desktop_actions/key_press.hpp"
#include "app_lib/companion_core/desktop_actions/media_params.hpp"
#include "app_lib/companion_core/desktop_actions/outcome.hpp"
#include "app_lib/companion_core/desktop_actions/path_params.hpp"
#include "app_lib/companion_core/desktop_actions/pointer_params.hpp"
#include "app_lib/companion_core/desktop_actions/result_records.hpp"
#include "app_lib/companion_core/desktop_actions/screenshot_params.hpp"
#include "app_lib/companion_core/desktop_actions/window_params.hpp"
#include "base/json/text.hpp"
#include "fuzz_support.hpp"

namespace {

using namespace app_lib::companion_core::desktop_actions;

template <class R>
void wrapped(const R& result, std::string_view prefix, const char* what) {
  if (!result) fuzz::check(result.error().starts_with(prefix), what);
}

void tool(const auto& result, const char* what) { wrapped(result, kParamsPrefix, what); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto parsed = base::json::parse(fuzz::text(data, size));
  if (!parsed) return 0;
  const nlohmann::json& params = *parsed;

  tool(parse_scroll_at_params(params), "scroll_at");
  if (auto click = parse_click_point_params(params)) (void)validate_click_count(click->click_count);
  else tool(click, "click_point");
  tool(parse_hover_point_params(params), "hover_point");
  if (auto drag = parse_drag_path_params(params)) (void)validate_drag_path(*drag);
  else tool(drag, "drag_path");
  tool(parse_paste_text_params(params), "paste_text_at_point");
  tool(parse_press_ui_element_params(params), "press_ui_element");
  wrapped(parse_select_text_params(params), "select_text_refused: ", "select_text");

  tool(parse_window_id_params(params), "window_id");
  tool(parse_arrange_params(params), "arrange_window");
  tool(parse_set_frame_params(params), "set_window_frame");
  tool(parse_move_to_screen_params(params), "move_window_to_screen");
  tool(parse_open_url_params(params), "open_url");
  if (auto app = parse_open_app_params(params)) (void)open_app_target(*app);
  else tool(app, "open_app");
  if (auto apps = parse_find_apps_params(params)) {
    fuzz::check(find_apps_limit(apps->limit) >= 1 && find_apps_limit(apps->limit) <= 20, "find_apps limit");
  } else {
    tool(apps, "find_apps");
  }
  tool(parse_app_windows_params(params), "app_windows");
  if (auto page = parse_open_page_params(params); !page) {
    fuzz::check(page.error() == "Invalid Korvel page request.", "open_korvel_page");
  }

  tool(parse_search_files_params(params), "search_files");
  tool(parse_move_path_params(params), "move_path");
  tool(parse_rename_path_params(params), "rename_path");
  tool(parse_path_params(params), "reveal_path");
  tool(parse_open_path_params(params), "open_path");
  tool(parse_permission_status_params(params), "get_permission_status");
  (void)parse_file_item_params(params);

  tool(parse_outcome(params), "route_outcome");
  if (auto media = parse_media_control_params(params)) (void)check_media_control(*media, "spotify");
  else tool(media, "media_control");
  tool(parse_media_status_params(params), "media_status");
  tool(parse_get_browser_tabs_params(params), "get_browser_tabs");
  tool(parse_activate_tab_params(params), "activate_browser_tab");
  tool(parse_open_pane_params(params), "system_settings_open_pane");
  wrapped(parse_focus_context_params(params), "invalid focus_context params: ", "focus_context");
  (void)parse_extension_setup_params(params);
  (void)parse_extension_cancel_params(params);

  if (auto key = parse_press_key_params(params)) {
    (void)key_press_target(*key, KeyCombination{true, false, false, false, LetterKey{'Q'}});
  } else {
    wrapped(key, "invalid key parameters: ", "press_key");
  }

  if (auto area = parse_screenshot_area_params(params)) (void)screenshot_area_capture(*area);
  else tool(area, "screenshot_area");
  tool(parse_screenshot_capture_params(params), "screenshot_cursor_screen");
  tool(parse_korvel_ui_params(params), "screenshot_korvel_ui");
  if (auto point = parse_element_at_point_params(params)) {
    if (auto global = point_target(*point, std::nullopt)) {
      fuzz::check(std::isfinite(global->x) && std::isfinite(global->y), "a global point that is not finite");
    }
  } else {
    tool(point, "element_at_point");
  }
  wrapped(parse_capture_point(params), "invalid capture_point: ", "capture_point");
  if (auto screens = read_prompt_screens(params)) {
    for (const auto& s : *screens) (void)image_point_to_global(s, 1, 1);
  }
  (void)check_browser_connection_params(params);

  for (const auto& line : read_window_text_result(params).lines) {
    fuzz::check(std::isfinite(line.x) && std::isfinite(line.width), "a text line that is not finite");
  }
  nlohmann::json result = params;
  action_outcome_fields("click_point", result);
  fuzz::check(result.is_object() == params.is_object(), "the labels changed the result's type");
  return 0;
}
