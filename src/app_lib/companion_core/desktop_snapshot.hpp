#pragma once
// Displays, the pointer and windows in the words agents get: each display's placement words (left,
// top-right, only) and ordinals, the label of one display, the get_cursor answer, and the window
// records read from the window listing text.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/desktop/desktop.hpp"

namespace app_lib::companion_core::desktop_snapshot {

struct Rect {
  double x = 0, y = 0, width = 0, height = 0;
  friend bool operator==(const Rect&, const Rect&) = default;
};

struct DesktopScreen {
  std::uint32_t id = 0;
  std::uint32_t screen_id = 0;
  std::string name;
  bool is_primary = false;
  std::string position_label = "only";
  std::string horizontal_position = "only";
  std::string vertical_position = "only";
  std::uint64_t ordinal_from_left = 1;
  std::uint64_t ordinal_from_top = 1;
  double scale_factor = 1.0;
  std::string units = "physical_pixels";
  Rect frame;
  Rect work_area;
};

struct DesktopWindow {
  std::string window_id;
  std::optional<std::string> legacy_window_id;
  std::uint64_t pid = 0;
  std::string app_name;
  std::string title;
  std::optional<std::uint32_t> screen_id;
  Rect frame;
  bool is_focused = false;
  bool is_minimized = false;
  bool is_minimized_known = false;
  std::optional<bool> is_on_screen;
  std::optional<bool> is_app_hidden;
  bool is_auxiliary = false;
  bool is_main = false;
  bool on_other_space = false;
};

std::vector<DesktopScreen> screens_from_displays(const std::vector<platform::desktop::Monitor>& monitors);
void describe_display_placement(std::vector<DesktopScreen>& screens);
// Per screen index: its 1-based group along the axis; and the number of groups. `pairs` are
// (screen index, coordinate) sorted along the axis.
std::pair<std::vector<std::uint64_t>, std::uint64_t> group_ordinals(const std::vector<std::pair<std::size_t, double>>& pairs,
                                                                    std::size_t count);
std::string display_label(const std::vector<DesktopScreen>& screens, std::size_t count, std::uint32_t display_id);
// The screens of the desktop's displays with their placement words.
std::vector<DesktopScreen> current_screens(platform::desktop::Desktop& desktop);
// {"cursor": {"screen_id", "screen_x", "screen_y", "x", "y"}}
nlohmann::json cursor_snapshot(platform::desktop::Desktop& desktop);
std::optional<DesktopWindow> read_window_line(std::string_view line, const std::vector<DesktopScreen>& screens);
// Blocking: the desktop's windows as agents see them (own windows and windows of 20 pixels or less
// left out), or the listing's error text.
std::expected<std::vector<DesktopWindow>, std::string> list_desktop_windows(platform::desktop::Desktop& desktop);

nlohmann::ordered_json serialize_screen(const DesktopScreen& screen);
nlohmann::ordered_json serialize_window(const DesktopWindow& window);

}  // namespace app_lib::companion_core::desktop_snapshot
