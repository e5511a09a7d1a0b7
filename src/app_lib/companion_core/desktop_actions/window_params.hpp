#pragma once
// Parameters of the window, screen and app actions (focus_window, minimize_window,
// arrange_window, set_window_frame, move_window_to_screen, open_url, open_app, find_apps,
// app_windows, open_korvel_page) and the rules the actions apply to what the reader leaves open.
// Every record skips unknown keys except AppWindowsParams.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app_lib/companion_core/desktop_actions/params.hpp"

namespace app_lib::companion_core::desktop_actions {

struct WindowIdParams {
  std::string window_id;
  bool operator==(const WindowIdParams&) const = default;
};

struct ArrangeParams {
  std::string window_id;
  std::string preset;  // an arrange preset name, matched exactly when the action runs
  std::optional<std::uint32_t> screen_id;
  bool operator==(const ArrangeParams&) const = default;
};

// With screen_id, x and y are offsets from that screen's work area; without, desktop coordinates.
struct SetFrameParams {
  std::string window_id;
  std::optional<std::uint32_t> screen_id;
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  bool operator==(const SetFrameParams&) const = default;
};

// screen_id is required (null refused); no placement means "center".
struct MoveToScreenParams {
  std::string window_id;
  std::uint32_t screen_id = 0;
  std::optional<std::string> placement;
  bool operator==(const MoveToScreenParams&) const = default;
};

struct OpenUrlParams {
  std::string url;
  std::optional<std::uint32_t> width;
  std::optional<std::uint32_t> height;
  std::optional<std::uint32_t> screen_id;
  std::optional<std::string> placement;
  std::optional<std::string> browser;
  bool page_steps = false;
  bool operator==(const OpenUrlParams&) const = default;
};

struct OpenAppParams {
  std::optional<std::string> bundle_id;
  std::optional<std::string> app_name;
  std::optional<std::string> path;
  bool page_steps = false;
  bool operator==(const OpenAppParams&) const = default;
};

struct FindAppsParams {
  std::string query;
  std::uint64_t limit = 10;  // read as "usize"
  bool operator==(const FindAppsParams&) const = default;
};

// Refuses keys that are not `app_id`.
struct AppWindowsParams {
  std::string app_id;
  bool operator==(const AppWindowsParams&) const = default;
};

// open_korvel_page's record.
struct OpenPageParams {
  std::string page;
  std::optional<std::string> browser;
  bool operator==(const OpenPageParams&) const = default;
};

base::json::Result<WindowIdParams> parse_window_id_params(const base::json::Value& params);
base::json::Result<ArrangeParams> parse_arrange_params(const base::json::Value& params);
base::json::Result<SetFrameParams> parse_set_frame_params(const base::json::Value& params);
base::json::Result<MoveToScreenParams> parse_move_to_screen_params(const base::json::Value& params);
base::json::Result<OpenUrlParams> parse_open_url_params(const base::json::Value& params);
base::json::Result<OpenAppParams> parse_open_app_params(const base::json::Value& params);
base::json::Result<FindAppsParams> parse_find_apps_params(const base::json::Value& params);
base::json::Result<AppWindowsParams> parse_app_windows_params(const base::json::Value& params);
// The page action's own reading: any failure is "Invalid Korvel page request.".
base::json::Result<OpenPageParams> parse_open_page_params(const base::json::Value& params);

// What open_app opens: `path` when given, else `bundle_id`, trimmed, when something remains;
// otherwise `app_name`, trimmed, looked up by name. A blank path does not fall back to the
// bundle id. Error: "bundle_id, app_name, or path is required".
struct OpenAppTarget {
  enum class By : std::uint8_t { identifier, name };
  By by = By::identifier;
  std::string text;
  bool operator==(const OpenAppTarget&) const = default;
};
base::json::Result<OpenAppTarget> open_app_target(const OpenAppParams& params);

// find_apps: the trimmed query ("query must not be empty") and the limit raised to 1, capped at 20.
base::json::Result<std::string> find_apps_query(std::string_view query);
std::uint64_t find_apps_limit(std::uint64_t limit);

// move_window_to_screen's placement: none is "center".
std::string move_placement(const MoveToScreenParams& params);

// open_url makes a frame only when placement, width or height is given; absent sizes are 550 by
// 850 then.
bool open_url_makes_frame(const OpenUrlParams& params);
inline constexpr std::uint32_t kOpenUrlDefaultWidth = 550;
inline constexpr std::uint32_t kOpenUrlDefaultHeight = 850;

}  // namespace app_lib::companion_core::desktop_actions
