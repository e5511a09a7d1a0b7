#include "app_lib/companion_core/desktop_semantic_focus_uia.hpp"

#include <fmt/format.h>

#include "app_lib/companion_core/desktop_semantics_uia.hpp"
#include "app_lib/companion_core/desktop_semantics_uia_bounds.hpp"
#include "base/log.hpp"

namespace app_lib::companion_core::desktop_semantic_focus_uia {
namespace {

constexpr std::string_view kTarget = "app_lib::companion_core::desktop_semantic_actions_uia::focus";

// An application window of the window list: shown, unowned, neither a helper nor a shell window,
// with a title.
bool is_application_window(const platform::desktop::WindowFacts& facts) {
  return facts.visible && !facts.tool_window && !facts.no_activate && !facts.owned && !facts.owner && !facts.shell &&
         !facts.title.empty();
}

std::optional<WindowHandle> foreground_root(Desktop& desktop) { return desktop.foreground_window(); }

}  // namespace

bool is_owned_by(Desktop& desktop, WindowHandle window, WindowHandle owner) {
  WindowHandle current = window;
  for (int step = 0; step <= 8; ++step) {
    if (current == owner) return true;
    auto facts = desktop.window_facts(current);
    if (!facts || !facts->owner || *facts->owner == 0) return false;
    current = *facts->owner;
  }
  return false;
}

WindowHandle activation_window(Desktop& desktop, WindowHandle target) {
  // The desktop has no disabled state for a window behind a modal dialog, so a dialog is chosen
  // only when it is already in front.
  if (auto front = foreground_root(desktop); front && is_owned_by(desktop, *front, target)) return *front;
  return target;
}

std::expected<WindowHandle, std::string> check_element_window(Desktop& desktop, std::string_view window_id,
                                                              WindowHandle target, WindowHandle element_window) {
  if (is_owned_by(desktop, element_window, target)) return element_window;
  auto element = desktop.window_facts(element_window);
  auto window = desktop.window_facts(target);
  if (element && window && element->pid != 0 && element->pid == window->pid) {
    if (!is_application_window(*element) || element->cloaked == true) return target;
  }
  return std::unexpected(fmt::format(
      "that element is drawn in a window that is not window {} or one of its dialogs; read the UI tree again", window_id));
}

std::expected<void, std::string> set_focus(AccessibilityReader& reader, std::uint64_t element) {
  if (auto done = reader.set_focus(element); !done) {
    return std::unexpected("the application refused the focus: " + done.error().text);
  }
  return {};
}

std::expected<UiaElementState, std::string> reread_element(AccessibilityReader& reader, std::uint64_t element,
                                                           std::uint8_t depth) {
  auto live = reader.refresh(element);
  if (!live) return std::unexpected("the application stopped answering after the action: " + live.error().text);
  return windows_ui_tree::element_actions_and_states(*live, std::nullopt, depth, {});
}

bool wait_for_keyboard_focus(Desktop& desktop, AccessibilityReader& reader, std::uint64_t element, std::uint8_t depth) {
  const auto started = desktop.now();
  std::chrono::milliseconds pause(20);
  for (;;) {
    auto state = reread_element(reader, element, depth);
    if (state && state->focused == true) return true;
    if (desktop.now() - started > std::chrono::milliseconds(999)) return false;
    desktop.sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(160));
  }
}

std::expected<WindowFocus, std::string> focus_in_window(Desktop& desktop, WindowHandle window,
                                                        const CheckedSemanticTarget& target, std::uint32_t timeout_ms,
                                                        const CancelFlag& cancel) {
  auto found = desktop_semantic_actions_uia::relocate(desktop, window, target, timeout_ms);
  if (!found) return std::unexpected(found.error());
  if (desktop_semantics_uia::is_secret_node(found->state)) {
    return std::unexpected(std::string(desktop_semantic_actions_uia::kPasswordRefusal));
  }
  if (found->state.enabled != true) return std::unexpected(std::string("that field is disabled"));
  auto activation = check_element_window(desktop, target.window_id, window, found->element_window);
  if (!activation) return std::unexpected(activation.error());
  auto raised = desktop_semantics_uia_bounds::focus_semantic_window(desktop, target.window_id, window, *activation);
  if (!raised) return std::unexpected(raised.error());
  if (*raised == desktop_semantics_uia_bounds::RaiseOutcome::NotRaised) return WindowFocus{false, *activation};
  if (desktop_semantic_actions_uia::is_cancelled(cancel)) {
    return std::unexpected(std::string(desktop_semantic_actions_uia::kCancelled));
  }
  if (auto focused = set_focus(*found->reader, found->element.ref); !focused) {
    base::log::info(kTarget, "semantic_focus_refused_by_provider: {}", focused.error());
    return WindowFocus{false, *activation};
  }
  return WindowFocus{wait_for_keyboard_focus(desktop, *found->reader, found->element.ref, found->depth), *activation};
}

std::expected<FocusOutcome, std::string> focus_element(const SemanticContext& context,
                                                       const desktop_actions::SemanticTargetParams& params,
                                                       const SemanticOwner& owner, const CancelFlag& cancel) {
  auto checked = desktop_semantic_actions_uia::check_target(context, params, owner, cancel);
  if (!checked) return std::unexpected(checked.error());
  const WindowHandle window = checked->window.hwnd;
  const WindowHandle activation = activation_window(context.desktop, window);
  auto raised = desktop_semantics_uia_bounds::focus_semantic_window(context.desktop, checked->target.window_id, window,
                                                                    activation);
  if (!raised) return std::unexpected(raised.error());
  if (*raised == desktop_semantics_uia_bounds::RaiseOutcome::NotRaised) return NotFocused{};
  auto focus = focus_in_window(context.desktop, window, checked->target, desktop_semantic_actions_uia::kTimeoutMs, cancel);
  if (!focus) return std::unexpected(focus.error());
  if (focus->focused && foreground_root(context.desktop) == focus->activation) return Focused{focus->activation};
  return NotFocused{};
}

}  // namespace app_lib::companion_core::desktop_semantic_focus_uia
