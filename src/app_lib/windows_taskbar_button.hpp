#pragma once
// Choosing the program's own button among the buttons of the taskbars: the lookup names are
// matched exactly or as a grouped button ("<name> - <digit>..."), the best score wins, and a
// hint picks the nearest of equals. Pure; any thread. (The desktops of this platform do not
// expose their task lists, so no buttons are read here; the tray icon's own place is used.)
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace app_lib::windows_taskbar_button {

struct TaskbarButton {
  std::string name;
  std::int32_t x = 0, y = 0;
  std::uint32_t width = 0, height = 0;
  bool operator==(const TaskbarButton&) const = default;
};

struct Point {
  std::int32_t x = 0, y = 0;
};

// The index of the first name the button's name starts with followed by " - " and a digit;
// else the number of names plus the index of the first name equal to it; none for neither.
std::optional<std::size_t> score(std::string_view button_name, const std::vector<std::string>& names);

// The best-scoring button of non-zero size: without a hint the first, with one the nearest to it
// by its centre (the earlier on a tie). None when no button matches.
std::optional<TaskbarButton> choose_button(const std::vector<TaskbarButton>& buttons,
                                           const std::vector<std::string>& names, std::optional<Point> hint);

}  // namespace app_lib::windows_taskbar_button
