#pragma once
// The executor's text actions (get_focused_text_target, paste_text_at_point, copy_selection) and
// its semantic press (press_ui_element): their gates and checks here, the platform work (the
// focused-element read, the text delivery, the clipboard and the keystroke, the press) on the
// blocking pool.
#include <cstddef>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "app_lib/companion_core/desktop_actions/executor_calls.hpp"

namespace app_lib::companion_core::desktop_actions {

struct PasteTextParams;

// None, or "global x and y must be finite" when either is NaN or infinite.
std::optional<std::string> validate_global_point(double x, double y);
// None, or the refusal of a paste aimed at both an element and a window's caret.
std::optional<std::string> validate_paste_target(const PasteTextParams& params);

// copy_selection reads the focused element's selection through the application, at most this
// many characters of each selected range, and sends no keystroke.
inline constexpr std::size_t kCopyMaxChars = 1'000'000;
inline constexpr std::string_view kCopyUnverifiedReason =
    "no selected text could be read through the application: either nothing is selected, or the application does "
    "not expose its selection. No keystroke was sent; to copy with the keyboard, press ctrl+c as a visible step "
    "(never in a terminal, where it interrupts the running program)";
inline constexpr std::string_view kCopyPasswordRefusal = "the focused field is a password field: its text is never read";

// The answer of get_focused_text_target, paste_text_at_point, copy_selection or
// press_ui_element; none for any other action.
boost::asio::awaitable<std::optional<ActionResult>> text_action(const Call& call);

// The text of a paste_text_at_point aimed at a window's caret or an element, delivered through
// the application without a click: its answer, an error text, or none when nothing took the
// keyboard that way. The caller has made the paste's checks.
boost::asio::awaitable<std::expected<std::optional<nlohmann::json>, std::string>> deliver_through_application(
    const Call& call);

}  // namespace app_lib::companion_core::desktop_actions
