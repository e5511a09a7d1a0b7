#pragma once
// Finding windows by id and bringing them to the front: the foreground wait every raise confirms
// with, the four outcomes of an activation, focus and minimise by id, and the refusal to take the
// foreground while the user is typing or clicking. Every operation blocks its caller (waits
// included; on a simulated desktop they run in its virtual time).
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "app_lib/windows_desktop_windows.hpp"

namespace app_lib::windows_desktop_control {

using platform::desktop::Desktop;
using platform::desktop::WindowHandle;
using windows_desktop_windows::ListedWindow;

// "malformed window id: " and the text when it is not pid:number (decimal, each fitting 32 bits,
// each with at most one leading "+").
std::expected<std::pair<std::uint32_t, std::uint32_t>, std::string> parse_window_id(std::string_view text);
// The listed window with that id; the parse error, the listing error, or "window ID is no longer open".
std::expected<ListedWindow, std::string> find_window_by_id(Desktop& desktop, std::string_view id);
// The id of the first listed window with this handle; none when none (or the listing fails).
std::optional<std::string> window_id_of_handle(Desktop& desktop, WindowHandle window);
std::string window_id_text(const ListedWindow& window);

struct WindowFrame {
  double x = 0, y = 0, width = 0, height = 0;
  bool not_minimized = false;
  friend bool operator==(const WindowFrame&, const WindowFrame&) = default;
};
std::expected<std::optional<WindowFrame>, std::string> window_frame_by_id(Desktop& desktop, std::string_view id);
// The listed window's frame: its rectangle widened to doubles.
WindowFrame frame_of(const ListedWindow& window);

inline constexpr std::string_view kOwnWindowRefusal = "that window belongs to Korvel and cannot be controlled";
inline constexpr std::string_view kOwnCaptureRefusal = "capture_window_korvel: Korvel windows cannot be captured";
std::optional<std::string> refuse_own_window(const ListedWindow& window);
std::optional<std::string> refuse_own_capture(std::uint32_t pid, std::optional<std::string_view> app_name);

// ---- activation ----
struct Activated {
  friend bool operator==(const Activated&, const Activated&) = default;
};
struct Renumbered {
  std::optional<std::string> current_id;
  bool came_to_front = false;
  friend bool operator==(const Renumbered&, const Renumbered&) = default;
};
struct NotActivated {
  std::string message;
  friend bool operator==(const NotActivated&, const NotActivated&) = default;
};
struct Refused {
  std::string message;
  friend bool operator==(const Refused&, const Refused&) = default;
};
using ActivationOutcome = std::variant<Activated, Renumbered, NotActivated, Refused>;

// One attempt to make the window the foreground window (X11: the window manager's
// _NET_ACTIVE_WINDOW request).
bool force_foreground(Desktop& desktop, WindowHandle window);
// Deadline 1.2 s; a check every 40 ms; once the window is in front, a second check 50 ms later.
bool foreground_wait(Desktop& desktop, WindowHandle window);
bool wait_until_foreground(Desktop& desktop, WindowHandle window);
std::expected<void, std::string> restore_previous_foreground(Desktop& desktop, WindowHandle window);
ActivationOutcome activate_window(Desktop& desktop, std::string_view id, WindowHandle window);
ActivationOutcome raise_dialog(Desktop& desktop, std::string_view id, WindowHandle main_window, WindowHandle dialog);
ActivationOutcome classify_failed_activation(Desktop& desktop, std::string_view id, WindowHandle window,
                                             std::string message);

// The focus_window and minimize_window actions: the window's current id, or an error text.
std::expected<std::string, std::string> focus_window_by_id(Desktop& desktop, std::string_view id);
std::expected<std::string, std::string> minimize_window_by_id(Desktop& desktop, std::string_view id);
// The frame actions' move: the window found and checked as above, brought back from minimised,
// then moved and sized so that its frame covers `rect` (whole pixels), without activating it;
// its current id, or "could not move the window: ..." / "window <id> was moved but can no longer
// be identified".
std::expected<std::string, std::string> move_window_by_id(Desktop& desktop, std::string_view id,
                                                          platform::desktop::Rect rect);
// Shows a minimised window again without activating it; false when it is still minimised after 500 ms.
bool restore_without_activating(Desktop& desktop, WindowHandle window);

// The foreground window's program is the coding app's executable; the wait runs the foreground
// wait's loop with this test.
bool app_in_front(Desktop& desktop, const windows_desktop_windows::AppExecutableSpec& spec);
bool wait_for_app_in_front(Desktop& desktop, const windows_desktop_windows::AppExecutableSpec& spec);

// ---- the user's input ----
enum class Situation { NoForeground, OwnWindowInFront, OtherProgramInFront };
bool user_is_idle(Desktop& desktop, Situation situation);
std::optional<std::string> refuse_while_user_busy(Desktop& desktop, std::string_view id, WindowHandle window);

}  // namespace app_lib::windows_desktop_control
