#include "app_lib/companion_core/desktop_outcome_router.hpp"

#include "app_lib/companion_core/desktop_outcome_prepare_windows.hpp"

namespace app_lib::companion_core::desktop_outcome_router {

nlohmann::json outcome_capabilities() {
  using namespace desktop_outcome_prepare_windows;
  nlohmann::json list = nlohmann::json::array();
  for (auto kind : {"press_control", "insert_text", "scroll"}) {
    auto route = outcome_labels(kind, kAccessibilityLane);
    route["preconditions"] = {"fresh execution-owned UI Automation target", "unchanged window and element identity",
                              "enabled non-password control; admitted visible desktop_interact presentation"};
    list.push_back(std::move(route));
  }
  for (auto kind : {"press_control", "insert_text", "scroll", "show_menu"}) list.push_back(outcome_labels(kind, kPointerLane));
  return {{"capabilities", std::move(list)},
          {"ranking", "stable capability preference; not a measured latency guarantee"},
          {"fallback_policy", "unsupported_before_mutation_only"}};
}

}  // namespace app_lib::companion_core::desktop_outcome_router
