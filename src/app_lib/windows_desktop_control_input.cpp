#include "app_lib/windows_desktop_control_input.hpp"

#include <fmt/format.h>

namespace app_lib::windows_desktop_control {

std::expected<void, std::string> send_input(platform::desktop::Desktop& desktop,
                                            std::span<const platform::desktop::InputEvent> events) {
  const auto accepted = events.empty() ? 0 : desktop.send_input(events);
  if (accepted == events.size()) return {};
  return std::unexpected(fmt::format(
      "the system accepted {} of {} input events; the session may be locked or a secure-desktop prompt may be up",
      accepted, events.size()));
}

}  // namespace app_lib::windows_desktop_control
