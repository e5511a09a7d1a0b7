#include "app_lib/companion_core/desktop_actions/action_classes.hpp"

#include <algorithm>
#include <array>

#include <nlohmann/json.hpp>

namespace app_lib::companion_core::desktop_actions {

namespace {

constexpr std::array<std::string_view, 11> kForeground = {
    "drag_path",       "scroll_at",        "key_press",        "type_text",         "press_key",          "click_point",
    "hover_point",     "menu_ui_element",  "press_ui_element", "press_app_command", "paste_text_at_point"};

// copy_selection is not among them: it reads the selection and sends no input.
constexpr std::array<std::string_view, 27> kMutating = {
    "open_url",           "open_app",              "open_path",             "move_path",
    "page_media",         "reveal_path",           "rename_path",           "select_text",
    "focus_window",       "route_outcome",         "music_control",         "media_control",
    "arrange_window",     "notes_new_note",        "mail_new_draft",
    "minimize_window",    "mail_send_reply",       "set_window_frame",      "close_browser_tab",
    "activate_browser_tab", "move_window_to_screen", "calendar_create_event", "calendar_update_event",
    "textedit_new_document", "messages_send_message", "reminders_new_reminder", "system_settings_open_pane"};

constexpr std::array<std::string_view, 10> kFrontWindow = {
    "open_app",        "open_url",         "open_path",           "reveal_path",  "focus_window",
    "arrange_window",  "minimize_window",  "set_window_frame",    "activate_browser_tab", "move_window_to_screen"};

template <std::size_t N>
bool among(const std::array<std::string_view, N>& names, std::string_view action) {
  return std::ranges::find(names, action) != names.end();
}

struct Route {
  std::string_view action;
  std::string_view physical;  // the cursor moved
  std::string_view other;
};
constexpr std::array<Route, 8> kRoutes = {
    Route{"scroll_at", "physical.scroll", "accessibility.scroll"},
    Route{"click_point", "physical.click", "accessibility.press"},
    Route{"press_ui_element", "physical.click", "accessibility.press"},
    Route{"menu_ui_element", "physical.click", "accessibility.menu"},
    Route{"paste_text_at_point", "physical.paste", "accessibility.insert_text"},
    Route{"hover_point", "physical.hover", "physical.hover"},
    Route{"search_files", "files.find", "files.find"},
    Route{"activate_browser_tab", "browser.activate_tab", "browser.activate_tab"},
};

void set_absent(nlohmann::json& result, const char* key, nlohmann::json value) {
  if (!result.contains(key)) result[key] = std::move(value);
}

}  // namespace

bool is_foreground_action(std::string_view action) { return among(kForeground, action); }

bool is_mutating_action(std::string_view action) { return is_foreground_action(action) || among(kMutating, action); }

bool may_change_front_window(std::string_view action) { return among(kFrontWindow, action); }

void action_outcome_fields(std::string_view action, nlohmann::json& result) {
  if (!result.is_object()) return;
  const auto cursor_it = result.find("moves_system_cursor");
  const bool cursor = cursor_it != result.end() && cursor_it->is_boolean() && cursor_it->get<bool>();
  bool accessibility = false;
  if (action == "get_ui_tree") {
    accessibility = true;
  } else if (auto method = result.find("method"); method != result.end() && method->is_string()) {
    accessibility = method->get_ref<const std::string&>().starts_with("accessibility");
  }
  const bool own_lane = action == "press_ui_element" || action == "get_focused_text_target" || action == "get_ui_tree";
  const bool file_lane = action == "rename_path" || action == "search_files" || action == "move_path";
  std::string_view lane;
  if (cursor) {
    lane = "physical_pointer";
  } else if (accessibility || own_lane) {
    lane = "accessibility";
  } else {
    lane = file_lane ? "cli_or_api" : "app_native";
  }
  set_absent(result, "lane", std::string(lane));
  for (const Route& route : kRoutes) {
    if (route.action == action) result["route_id"] = std::string(cursor ? route.physical : route.other);
  }
  set_absent(result, "moves_system_cursor", false);
  set_absent(result, "focus_changed", false);
  std::string_view level;
  if (action == "get_ui_tree" || action == "get_focused_text_target") {
    level = "direct";
  } else {
    level = (cursor || accessibility || action == "press_ui_element") ? "visual" : "direct";
  }
  set_absent(result, "verification_level", std::string(level));
  if (!result.contains("clipboard_used")) {
    // copy_selection reads the selection through the application: the clipboard is not used.
    auto staged = result.find("clipboard_staged");
    result["clipboard_used"] = staged != result.end() && staged->is_boolean() && staged->get<bool>();
  }
}

}  // namespace app_lib::companion_core::desktop_actions
