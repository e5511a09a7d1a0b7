#pragma once
// The transparent overlay window of one display ("display-<n>") and its start-up script.
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "shell/app.hpp"

namespace app_lib::windows_overlay_window {

inline constexpr std::string_view kDisplayMetricsChangedEvent = "korvel://display-metrics-changed";
inline constexpr std::string_view kOverlayPage = "index-desktop.html";

// A display as the overlays see it: the work area in physical pixels.
struct OverlayDisplay {
  std::uint32_t id = 0;
  bool is_main = false;
  double scale_factor = 1;
  std::int32_t work_left = 0;
  std::int32_t work_top = 0;
  std::uint32_t work_width = 0;
  std::uint32_t work_height = 0;
  shell::Rect bounds;  // where the overlay window goes
};

OverlayDisplay overlay_display(const shell::Display& display);
std::string overlay_label(std::uint32_t display_id);  // "display-<id>"

// The overlay's start-up script: owner flag, display id and flags, owner label and epoch, the
// work area divided by the scale factor, then the context-menu script.
std::string overlay_startup_script(const OverlayDisplay& display, bool is_owner,
                                   const std::optional<std::string>& owner_label, std::uint64_t owner_epoch);

// Moves and sizes the display's overlay onto the physical work area.
std::expected<void, std::string> place_overlay(shell::App& app, const OverlayDisplay& display);

// Creates the overlay window of the display loading "index-desktop.html" with its start-up script.
std::expected<shell::WindowRecord, std::string> build_overlay_window(shell::App& app, const OverlayDisplay& display,
                                                                     bool is_owner,
                                                                     const std::optional<std::string>& owner_label,
                                                                     std::uint64_t owner_epoch);

// The script that renews the work area's top edge and height after a change of display metrics.
std::string restamp_script(const OverlayDisplay& display);
// Evaluates the restamp script in the display's overlay, then emits
// "korvel://display-metrics-changed"; a failed evaluation is logged and nothing is emitted.
void restamp_display_metrics(shell::App& app, const OverlayDisplay& display);

// The waiter of the tray panel's opener: signalled by the first matching acknowledgement only.
struct PanelReadySlot {
  std::mutex mutex;
  std::function<void()> waiter;
};

// The listener for "onboarding-tray-panel-ready": a payload {requestId, displayId, rect} with the
// expected request and display, and a rect of four finite numbers with a positive width and
// height, takes the waiter out of the slot and signals it; a payload that
// does not parse, another request or display, and any later acknowledgement change nothing.
std::function<void(const nlohmann::json& payload)> match_tray_panel_ready(std::string request_id,
                                                                          std::uint32_t display_id,
                                                                          std::shared_ptr<PanelReadySlot> slot);

}  // namespace app_lib::windows_overlay_window
