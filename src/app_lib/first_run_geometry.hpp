#pragma once
// First-run geometry: the windows that currently host a first-run card, and the card-window
// operations of the setup page. A window is a card host exactly when its label is a key of the
// host table; each entry keeps the window's physical rectangle from before it became a host.
// The operations run on the shell's main thread; the table's lock is held only for a lookup,
// an insertion, a removal or a copy, never across a window request or an emission.
#include <cstdint>
#include <expected>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/app.hpp"

namespace app_lib::first_run_geometry {

inline constexpr std::string_view kCardWindowEvent = "korvel://first-run-card-window";
inline constexpr double kCardMargin = 12;

class FirstRunGeometry {
 public:
  bool is_host(std::string_view label) const;
  std::optional<shell::Rect> prior(std::string_view label) const;
  void insert(std::string_view label, shell::Rect prior);
  bool remove(std::string_view label);
  std::vector<std::string> labels() const;

 private:
  mutable std::mutex m_;
  std::map<std::string, shell::Rect, std::less<>> hosts_;
};

// A rectangle from the setup page, in logical pixels relative to the page's top-left corner.
struct CardRect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  bool operator==(const CardRect&) const = default;
};

struct CardWindow {
  bool bounded = false;
  std::optional<std::uint32_t> display_id;
  CardRect card;
  double viewport_x = 0;
  double viewport_y = 0;
  double viewport_width = 0;
  double viewport_height = 0;
};

struct LogicalPosition {
  double x = 0;
  double y = 0;
  bool operator==(const LogicalPosition&) const = default;
};

// The card of a window of logical rectangle `viewport`: moved in by 12 on both axes, width and
// height reduced by 24 and at least 1.
CardRect card_of(double x, double y, double width, double height);

// The window's outer position and size in physical pixels, or the shell's error text.
std::expected<shell::Rect, std::string> window_rect(const shell::App& app, std::string_view label);
// The window's scale factor; "Invalid setup scale" when it is not positive and finite.
std::expected<double, std::string> window_scale(const shell::App& app, std::string_view label);
// The id of the window's current display; none when it lies on no display.
std::optional<std::uint32_t> current_display_id(const shell::App& app, std::string_view label);

// Prepares, acquires or releases the card geometry of a window (main thread). Failures:
// "Setup window is not active", "Invalid setup card bounds" or the shell's error text.
std::expected<CardWindow, std::string> set_card_window(shell::App& app, std::string_view label,
                                                       const std::optional<CardRect>& card, bool prepare_only);
// A card host's position divided by its scale factor; none for a window that is not a host.
std::expected<std::optional<LogicalPosition>, std::string> card_window_origin(const shell::App& app,
                                                                              std::string_view label);
// Nudges a card host by (dx, dy) logical pixels, or centres it on its display's work area for
// (0, 0); the size is kept and the new place is not clamped. "Setup window is not movable" for a
// window that is not a card host, else the shell's error text.
std::expected<void, std::string> move_card_window(shell::App& app, std::string_view label, double dx, double dy);
// The display numbers of the card hosts labelled "display-<n>"; empty when the state is missing.
std::vector<std::uint32_t> card_hosts(const shell::App& app);
// Removes the label from the host table and announces the hosts.
void release_card_host(shell::App& app, std::string_view label);

}  // namespace app_lib::first_run_geometry
