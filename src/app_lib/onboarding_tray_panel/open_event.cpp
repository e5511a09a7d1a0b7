#include "app_lib/onboarding_tray_panel/open_event.hpp"

#include <nlohmann/json.hpp>

namespace app_lib::onboarding_tray_panel {

std::pair<std::string, std::string> build_tray_panel_open_event(std::string_view event_name,
                                                                const TrayPanelOpenPayload& payload) {
  nlohmann::ordered_json body{{"displayId", payload.anchor.displayId}, {"x", payload.anchor.x},
                              {"y", payload.anchor.y},                 {"width", payload.anchor.width},
                              {"height", payload.anchor.height},       {"forceOpen", payload.forceOpen},
                              {"requestId", payload.requestId}};
  return {std::string(event_name), body.dump()};
}

}  // namespace app_lib::onboarding_tray_panel
