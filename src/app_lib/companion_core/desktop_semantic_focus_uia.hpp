#pragma once
// Giving a snapshot element the keyboard focus before keys or text are sent to it: the target
// check, the right window brought to the front (the target window, or the dialog it shows), the
// application asked to focus the element, and the focus confirmed (the element reports it, and
// the window that holds the keyboard is the one brought forward).
//
// Threads: every function blocks its caller (a blocking worker of the desktop actions); the
// focus wait polls the element for about a second on the desktop's clock.
#include <expected>
#include <string>
#include <string_view>
#include <variant>

#include "app_lib/companion_core/desktop_semantic_actions_uia.hpp"

namespace app_lib::companion_core::desktop_semantic_focus_uia {

using desktop_semantic_actions_uia::CancelFlag;
using desktop_semantic_actions_uia::CheckedSemanticTarget;
using desktop_semantic_actions_uia::SemanticContext;
using desktop_semantic_actions_uia::SemanticOwner;
using desktop_semantic_actions_uia::UiaElementState;
using platform::desktop::AccessibilityReader;
using platform::desktop::Desktop;
using platform::desktop::WindowHandle;

struct Focused {
  WindowHandle window = 0;  // the top-level window that holds the keyboard now
  friend bool operator==(const Focused&, const Focused&) = default;
};
struct NotFocused {
  friend bool operator==(const NotFocused&, const NotFocused&) = default;
};
using FocusOutcome = std::variant<Focused, NotFocused>;

// The whole focus of press_key, paste_text_at_point and select_text aimed at an element.
std::expected<FocusOutcome, std::string> focus_element(const SemanticContext& context,
                                                       const desktop_actions::SemanticTargetParams& params,
                                                       const SemanticOwner& owner, const CancelFlag& cancel);

struct WindowFocus {
  bool focused = false;
  WindowHandle activation = 0;
};
// In the live tree: relocate, refuse secret and disabled fields, raise the element's window and
// ask for the focus.
std::expected<WindowFocus, std::string> focus_in_window(Desktop& desktop, WindowHandle window,
                                                        const CheckedSemanticTarget& target, std::uint32_t timeout_ms,
                                                        const CancelFlag& cancel);

// Window A belongs to B: A is B, or B is up A's owner chain within eight steps.
bool is_owned_by(Desktop& desktop, WindowHandle window, WindowHandle owner);
// The window that must be in front for the target to take keys: a window of the target's that is
// already in front (a dialog), else the target itself.
WindowHandle activation_window(Desktop& desktop, WindowHandle target);
// The element's window is the target's or one of its dialogs (a pop-up of the same program that
// is not an application window counts as the target's): the window to bring forward.
std::expected<WindowHandle, std::string> check_element_window(Desktop& desktop, std::string_view window_id,
                                                              WindowHandle target, WindowHandle element_window);
// "the application refused the focus: {}" when the application refuses.
std::expected<void, std::string> set_focus(AccessibilityReader& reader, std::uint64_t element);
// The element reports the keyboard focus within about a second (polled 20, 40, 80, 160, 160 ms...).
bool wait_for_keyboard_focus(Desktop& desktop, AccessibilityReader& reader, std::uint64_t element, std::uint8_t depth);
// The element's live state read afresh.
std::expected<UiaElementState, std::string> reread_element(AccessibilityReader& reader, std::uint64_t element,
                                                           std::uint8_t depth);

}  // namespace app_lib::companion_core::desktop_semantic_focus_uia
