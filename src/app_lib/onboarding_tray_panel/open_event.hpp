#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace app_lib::onboarding_tray_panel {

struct TrayPanelAnchor {
  std::uint32_t displayId = 0;
  double x = 0, y = 0, width = 0, height = 0;
};

struct TrayPanelOpenPayload {
  TrayPanelAnchor anchor;
  bool forceOpen = false;
  std::string requestId;
};

// The event name and the payload's JSON text: displayId, x, y, width, height, forceOpen,
// requestId, without blanks; a non-finite number is written as null.
std::pair<std::string, std::string> build_tray_panel_open_event(std::string_view event_name,
                                                                const TrayPanelOpenPayload& payload);

}  // namespace app_lib::onboarding_tray_panel
