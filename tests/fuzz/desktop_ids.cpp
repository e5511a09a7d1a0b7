// Window ids sent by agents and window listing lines: a parsed id prints back to a text that
// parses to the same pair; a listing line that reads gives a window whose id names its fields.
#include <string>

#include "app_lib/companion_core/desktop_snapshot.hpp"
#include "app_lib/windows_desktop_control.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto input = fuzz::text(data, size);
  auto id = app_lib::windows_desktop_control::parse_window_id(input);
  if (id) {
    auto again = std::to_string(id->first) + ":" + std::to_string(id->second);
    fuzz::check(app_lib::windows_desktop_control::parse_window_id(again) == id, "a window id reads back otherwise");
  } else {
    fuzz::check(id.error() == "malformed window id: " + std::string(input), "the refusal does not quote the id");
  }
  using namespace app_lib::companion_core::desktop_snapshot;
  std::vector<DesktopScreen> screens(1);
  screens[0].id = 1;
  screens[0].frame = Rect{0, 0, 1920, 1080};
  if (auto window = read_window_line(input, screens)) {
    fuzz::check(window->window_id.starts_with(std::to_string(window->pid) + ":"), "the window id does not begin with its pid");
    (void)serialize_window(*window).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  }
  return 0;
}
