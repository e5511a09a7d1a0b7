#include "app_lib/companion_core/desktop_working_window.hpp"

namespace app_lib::companion_core::desktop_working_window {

nlohmann::json working_window(const std::vector<desktop_snapshot::DesktopWindow>& windows) {
  auto eligible = [](const desktop_snapshot::DesktopWindow& w) {
    return !w.is_minimized && w.is_on_screen != false && w.is_app_hidden != true;
  };
  const desktop_snapshot::DesktopWindow* winner = nullptr;
  for (const auto& w : windows) {
    if (eligible(w) && w.is_focused) {
      winner = &w;
      break;
    }
  }
  for (std::size_t i = 0; winner == nullptr && i < windows.size(); ++i) {
    const auto& id = windows[i].window_id;
    for (const auto& w : windows) {
      if (eligible(w) && (w.window_id == id || w.legacy_window_id == id)) {
        winner = &w;
        break;
      }
    }
  }
  if (winner == nullptr) return nullptr;
  return nlohmann::json{{"source", "frontmost"}, {"window", nlohmann::json(desktop_snapshot::serialize_window(*winner))}};
}

}  // namespace app_lib::companion_core::desktop_working_window
