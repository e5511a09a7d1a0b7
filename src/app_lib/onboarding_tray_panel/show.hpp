#pragma once
// Opening the onboarding tray panel: the overlay of the tray icon's display is asked to draw the
// panel ("tray-panel-open" to every page) and the call waits, at most 3 s, for that panel's own
// acknowledgement ("onboarding-tray-panel-ready" with this request's id and display).
//
// Any thread may call these. Each call owns its listener and waiter; an acknowledgement that
// comes after the call ended finds no listener.
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "app_lib/installer_handoff/tray_anchor.hpp"
#include "shell/app.hpp"

namespace base::async {
class Clock;
}

namespace app_lib::onboarding_tray_panel {

inline constexpr std::string_view kOpenEvent = "tray-panel-open";
inline constexpr std::string_view kReadyEvent = "onboarding-tray-panel-ready";
inline constexpr std::chrono::seconds kConfirmWithin{3};

inline constexpr std::string_view kNotADisplayWindow =
    "Only a registered display window can open the onboarding tray panel.";
inline constexpr std::string_view kNoAnchor = "Korvel\u2019s tray panel anchor is not available.";
inline constexpr std::string_view kNoDisplayWindow = "The tray panel\u2019s display window is not available.";
inline constexpr std::string_view kInterrupted = "Korvel\u2019s tray panel acknowledgement was interrupted.";
inline constexpr std::string_view kNotConfirmed = "Korvel\u2019s tray panel did not confirm opening. Please try again.";
inline constexpr std::string_view kInvalidCueToken = "Invalid setup tray cue token";

// Managed by tests to drive the 3 s wait on a manual clock; absent: the real clock.
struct TrayPanelSettings {
  base::async::Clock* clock = nullptr;
};

// Where the panel opens: the tray icon's last reported place when the desktop's tray host has
// reported one, else the corner box of the primary work area (a StatusNotifierItem host reports
// the icon's place only with a click). None without displays or overlays.
std::optional<installer_handoff::TrayAnchor> panel_anchor(const shell::App& app);

// show_onboarding_tray_panel from `window`, which must be an existing "display-<n>" overlay.
boost::asio::awaitable<std::expected<installer_handoff::TrayAnchor, std::string>> show_tray_panel(shell::App app,
                                                                                                 std::string window);

// The blink cues: a token of 1 to 128 bytes is accepted (the icon is not changed), any other
// is refused with "Invalid setup tray cue token".
std::expected<void, std::string> check_cue_token(std::string_view token);

}  // namespace app_lib::onboarding_tray_panel
