#pragma once
// The answer to the installer: once the web UI shows its hand-off surface (or the tray panel), the
// installer that started this program is told on its loopback port that the program runs and is
// visible, with a POST to "/ready/<nonce>".
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "app_lib/installer_handoff/installer_handoff.hpp"
#include "app_lib/installer_handoff/tray_anchor.hpp"

namespace base::async {
class Clock;
}
namespace shell {
class App;
}

namespace app_lib::installer_handoff {

inline constexpr std::string_view kSignInFirst = "Sign in before opening the installer handoff panel";
inline constexpr std::string_view kPanelDisplayUnavailable = "The installer handoff panel display is unavailable";
inline constexpr std::string_view kPanelNotVisible = "The installer handoff panel is not visible";
inline constexpr std::string_view kNoReceiptClient = "Could not create installer receipt client";
inline constexpr std::string_view kNotDelivered = "Installer readiness receipt could not be delivered";

// A rectangle a page drew, in logical pixels relative to its window's client area.
struct RenderedRect {
  double x = 0, y = 0, width = 0, height = 0;
};
// An object {x, y, width, height} or an array of exactly four numbers.
std::expected<RenderedRect, std::string> read_rendered_rect(const nlohmann::json& value);

// What the hand-off runs on; registered as managed state by tests, else the defaults.
struct ReceiptSettings {
  base::async::Clock* clock = nullptr;  // the hand-off's expiry and the pauses; null: the real clock
  std::chrono::milliseconds connect_timeout{500};
  std::chrono::milliseconds request_timeout{1'000};
  std::chrono::milliseconds pause{150};
  int attempts = 3;
  // Opens the tray panel for the calling window and yields the anchor it used (the tray panel's
  // own opening, as `show_onboarding_tray_panel` does it); none set: that opener.
  std::function<boost::asio::awaitable<std::expected<TrayAnchor, std::string>>(shell::App, std::string window)>
      open_tray_panel;
};

// "display-<n>" with n written back exactly, visible, among the known displays and the preferred.
bool matches_display_window(std::string_view label, bool visible, const std::vector<std::uint32_t>& known,
                            std::uint32_t preferred);
bool is_reveal_window(const shell::App& app, std::string_view label);
bool is_surface_window(const shell::App& app, std::string_view label);
bool surface_rect_visible(const shell::App& app, std::string_view label, const std::optional<RenderedRect>& rect);

// Up to three POSTs, 150 ms apart; any 2xx delivers.
boost::asio::awaitable<std::expected<void, std::string>> send_ready_receipt(const InstallerHandoffContext& context,
                                                                            const ReceiptSettings& settings);

// installer_handoff_ready: true once delivered; false for a window that may not answer, a surface
// not visible or nothing to claim; else the failure's text (the hand-off stays pending).
boost::asio::awaitable<std::expected<bool, std::string>> installer_handoff_ready(shell::App app, std::string window,
                                                                                 std::optional<RenderedRect> rect,
                                                                                 bool reveal_panel);

// installer_handoff_pending: true while a hand-off is recorded and its expiry is still ahead on the
// hand-off's clock, asked from a window that may host the hand-off or its panel; any other window
// is told false without the state being looked at. Nothing is claimed or changed.
bool handoff_pending(const shell::App& app, std::string_view window, InstallerHandoff& state);

// A 24 x 24 square just outside display n's overlay, on its taskbar side.
std::optional<TrayAnchor> overlay_edge_anchor(const shell::App& app, std::uint32_t display_id);

}  // namespace app_lib::installer_handoff
