#pragma once
// Window roles and the small window operations the workspace and first-run commands are built
// from. Windows are told apart by their labels: "main", "setup", "display-<n>" (the overlay of
// display n) and "pin-<frameId>" (a desktop pin). Every command that moves, stacks or reshapes a
// window checks the caller's role first; first-run card hosts are exempt from click-through and
// workspace placement.
//
// Each operation is a short sequence of requests to the shell's window; a request that fails
// ends the sequence with the shell's error text, and the requests already made stay made.
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "shell/app.hpp"

namespace app_lib::lib {

inline constexpr std::string_view kOverlayRoleRefusal = "Workspace commands require a desktop overlay window";
inline constexpr std::string_view kDesktopReaderRefusal = "This window may not read the desktop";
inline constexpr std::string_view kMouseQueryRefusal = "This window may not ask about the mouse";
inline constexpr std::string_view kNormalSetupStackingRefusal =
    "Only the dedicated setup window may use normal setup stacking";
inline constexpr std::string_view kLegacySetupRefusal =
    "Legacy setup geometry must release before restoring its app host";
inline constexpr std::string_view kSetupLabel = "setup";

// A rectangle in logical pixels (physical pixels divided by the scale factor).
struct LogicalRect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  bool operator==(const LogicalRect&) const = default;
};

// ---- roles ----

// "main", or "display-" followed by 1 or more ASCII digits whose value is at most 4294967295.
bool has_overlay_role(std::string_view label);
// Success, or "Workspace commands require a desktop overlay window".
std::expected<void, std::string> require_overlay_window(std::string_view label);
// A desktop pin's frame id: 1 to 64 characters, each 0-9, a-f or "-".
bool valid_pin_frame_id(std::string_view frame_id);
// "pin-" followed by a valid frame id.
bool has_pin_role(std::string_view label);
// Overlay role or pin role, else the given refusal ("This window may not read the desktop",
// "This window may not ask about the mouse").
std::expected<void, std::string> require_overlay_or_pin(std::string_view label, std::string_view refusal);
// The window currently hosts a first-run card; false when the first-run geometry state is not
// managed.
bool is_first_run_card_host(const shell::App& app, std::string_view label);

// ---- shell requests ----

// One change to the window's record; "window `<label>` not found" when there is no such window.
std::expected<void, std::string> window_request(shell::App& app, std::string_view label,
                                                const std::function<void(shell::WindowRecord&)>& change);
// The display that holds the largest part of the window; none when the window lies on no display.
std::expected<std::optional<shell::Display>, std::string> current_monitor(const shell::App& app,
                                                                          std::string_view label);
// The scale factor of the window's monitor; 1 when the window lies on no display.
std::expected<double, std::string> window_scale_factor(const shell::App& app, std::string_view label);

// ---- operations ----

// Ignore cursor events exactly when `enabled` and the window is not a card host; the request is
// sent in every case, so a card host is always made clickable again.
std::expected<void, std::string> apply_click_through(shell::App& app, std::string_view label, bool enabled);
// Always-on-top for every window except "setup", which gets false.
std::expected<void, std::string> apply_default_stacking(shell::App& app, std::string_view label);
// The stacking of `set_first_run_window` (`normal` = its `active`): "setup" is never on top; an
// overlay may only restore its on-top stacking, and only when it is not a card host.
std::expected<void, std::string> apply_setup_stacking(shell::App& app, std::string_view label, bool normal);
// The work area of the window's monitor in logical pixels; "window is not on any monitor".
std::expected<LogicalRect, std::string> window_monitor(const shell::App& app, std::string_view label);
// Makes the window a workspace window covering `target` (logical pixels). A card host is left
// untouched. A failure to remove the shadow is ignored.
std::expected<void, std::string> place_workspace_window(shell::App& app, std::string_view label,
                                                        const LogicalRect& target, bool interactive);
// The position request with a logical position, nothing else.
std::expected<void, std::string> move_window_logical(shell::App& app, std::string_view label, double x, double y);

// The pointer's buttons as the system reports them. This machine has no pointer of its own: the
// reader defaults to the empty model (no button down, buttons not swapped); tests and a platform
// with a pointer install their own.
struct MouseButtons {
  bool swapped = false;  // left and right buttons swapped in the system settings
  bool left_down = false;
  bool right_down = false;
};
void set_mouse_button_reader(std::function<MouseButtons()> reader);  // empty: back to the default
// Whether the primary button is down now; overlay or pin role required.
std::expected<bool, std::string> is_primary_button_down(std::string_view label);

// "\\.\DISPLAY12" -> "Display 12"; any other name unchanged.
std::string display_label(std::string_view device_name);

// Runs `body` on the shell's main thread and answers the call with its result; when the job is
// lost (the loop ended before it ran) the call is answered with `interrupted`.
void answer_on_main(shell::App& app, const shell::Responder& responder, std::string interrupted,
                    std::function<shell::InvokeResult()> body);

// ---- commands ----

// "set_click_through" {enabled: boolean} -> null.
void set_click_through(shell::Invoke call);
// "set_first_run_window" {active: boolean} -> null. "setup", or an overlay with `active` false.
void set_first_run_window(shell::Invoke call);
// "desktop_pin_primary_button_down" {} -> boolean.
void desktop_pin_primary_button_down(shell::Invoke call);

// A required boolean argument, with the bridge's invalid-arguments text.
std::expected<bool, std::string> required_bool_arg(const shell::InvokeBody& body, std::string_view command,
                                                   std::string_view key);

}  // namespace app_lib::lib
