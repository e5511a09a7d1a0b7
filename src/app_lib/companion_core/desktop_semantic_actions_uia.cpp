#include "app_lib/companion_core/desktop_semantic_actions_uia.hpp"

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "app_lib/companion_core/desktop_semantics_uia.hpp"
#include "app_lib/companion_core/desktop_semantics_uia_bounds.hpp"
#include "app_lib/windows_desktop_control.hpp"

namespace app_lib::companion_core::desktop_semantic_actions_uia {

using desktop_semantic_registry::IdentityRecord;

bool is_cancelled(const CancelFlag& cancel) { return cancel && cancel->load(); }

std::expected<CheckedSemanticTarget, std::string> check_registry(const SemanticContext& context,
                                                                 std::string_view snapshot_id,
                                                                 std::string_view element_id, const SemanticOwner& owner,
                                                                 const CancelFlag& cancel) {
  if (is_cancelled(cancel)) return std::unexpected(std::string(kCancelled));
  return context.registry.check_snapshot(std::string(snapshot_id), std::string(element_id), owner);
}

std::expected<void, std::string> check_window_id(const SemanticTargetParams& params, const CheckedSemanticTarget& target) {
  if (params.window_id != target.window_id) {
    return std::unexpected(std::string("semantic target window does not match its snapshot"));
  }
  return {};
}

std::expected<ListedWindow, std::string> validate_window(Desktop& desktop, const CheckedSemanticTarget& target) {
  // The desktop's own icon view has no listed window here, so "desktop" is never found.
  auto window = target.window_id == "desktop" ? std::expected<ListedWindow, std::string>(std::unexpected(std::string()))
                                              : windows_desktop_control::find_window_by_id(desktop, target.window_id);
  if (!window) return std::unexpected(std::string("semantic target window has closed; refresh the UI tree"));
  if (window->pid != target.pid) return std::unexpected(std::string("semantic target window belongs to another process now"));
  if (auto refusal = windows_desktop_control::refuse_own_window(*window)) return std::unexpected(*refusal);
  return desktop_semantics_uia_bounds::restore_minimized_window(desktop, std::move(*window), target.window_id);
}

std::expected<CheckedWindow, std::string> check_target(const SemanticContext& context, const SemanticTargetParams& params,
                                                       const SemanticOwner& owner, const CancelFlag& cancel) {
  auto target = check_registry(context, params.snapshot_id, params.element_id, owner, cancel);
  if (!target) return std::unexpected(target.error());
  if (auto same = check_window_id(params, *target); !same) return std::unexpected(same.error());
  auto window = validate_window(context.desktop, *target);
  if (!window) return std::unexpected(window.error());
  return CheckedWindow{std::move(*target), std::move(*window)};
}

bool same_window_identity(const IdentityRecord& stored, const IdentityRecord& live) {
  if (stored.no_compare || live.no_compare) return false;
  return stored.role == live.role && stored.class_name == live.class_name && stored.first_text == live.first_text &&
         stored.secure == live.secure;
}

bool same_element_identity(const CheckedSemanticTarget& target, const IdentityRecord& live_root, const IdentityRecord& live) {
  const auto& root = target.window;
  const auto& element = target.element;
  if (root.no_compare || live_root.no_compare || root.secure || live_root.secure) return false;
  if (root.role != live_root.role || root.class_name != live_root.class_name || root.first_text != live_root.first_text) {
    return false;
  }
  if (!desktop_semantics_uia_bounds::bounds_kept(element, live, root, live_root)) return false;
  if (element.no_compare || live.no_compare) return false;
  return element.role == live.role && element.class_name == live.class_name && element.first_text == live.first_text &&
         element.title == live.title && element.description == live.description && element.secure == live.secure;
}

std::expected<Relocated, std::string> relocate(Desktop& desktop, WindowHandle window, const CheckedSemanticTarget& target,
                                               std::uint32_t timeout_ms) {
  const auto started = desktop.now();
  auto reader = windows_ui_tree::create_automation(desktop, timeout_ms);
  if (!reader) return std::unexpected(reader.error());
  auto root = (*reader)->window_element(window);
  if (!root) return std::unexpected("this window is not available to UI Automation: " + root.error().text);
  Relocated out;
  out.root_state = windows_ui_tree::element_actions_and_states(root->properties, std::nullopt, 0, {});
  WindowHandle current_window = window;
  platform::desktop::FetchedElement current = *root;
  for (auto step : target.path) {
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(desktop.now() - started).count();
    if (elapsed >= static_cast<std::int64_t>(timeout_ms)) return std::unexpected(std::string("this window took too long to answer"));
    auto children = (*reader)->children(current.ref);
    if (!children) {
      return std::unexpected(std::string("the element is no longer reachable in this window; refresh the UI tree"));
    }
    const auto index = std::min<std::uint64_t>(step, std::numeric_limits<std::int32_t>::max());
    if (index >= children->size() || !(*children)[index]) {
      return std::unexpected(fmt::format("no element at position {} of its parent any more; refresh the UI tree", step));
    }
    current = std::move(*(*children)[index]);
    if (current.properties.native_window.value_or(0) != 0) current_window = *current.properties.native_window;
  }
  out.depth = static_cast<std::uint8_t>(std::min<std::size_t>(target.path.size(), 255));
  out.state = windows_ui_tree::element_actions_and_states(current.properties, std::nullopt, out.depth, {});
  out.element_window = current_window;
  const auto live_root = desktop_semantics_uia_bounds::element_record(out.root_state);
  if (!same_window_identity(target.window, live_root)) {
    return std::unexpected(std::string("that window changed since it was inspected; refresh the UI tree"));
  }
  if (!same_element_identity(target, live_root, desktop_semantics_uia_bounds::element_record(out.state))) {
    return std::unexpected(std::string("that element changed since it was inspected; refresh the UI tree"));
  }
  out.reader = std::move(*reader);
  out.root = std::move(*root);
  out.element = std::move(current);
  return out;
}

std::expected<std::optional<std::string>, std::string> check_preconditions(Desktop& desktop,
                                                                           const CheckedSemanticTarget& target,
                                                                           const UiaElementState& state) {
  if (desktop_semantics_uia::is_secret_node(state)) return std::unexpected(std::string(kPasswordRefusal));
  if (state.enabled != true) return std::unexpected(std::string("that control is disabled"));
  if (state.offscreen || !state.bounds) {
    return std::unexpected(std::string("that control is not on screen right now; reveal it and inspect again"));
  }
  const auto& b = *state.bounds;
  return windows_desktop_windows::covering_app_at(desktop, target.pid, b.x, b.y, b.width, b.height);
}

std::string visual_click_hint(std::string_view text, const UiaElementState& state) {
  if (text.find("use a visual click") == std::string_view::npos || !state.bounds || state.offscreen) return std::string(text);
  const auto& b = *state.bounds;
  const bool field = std::ranges::find(state.actions, "setvalue") != state.actions.end() && b.height > 48;
  if (field) {
    return fmt::format(
        "{} at global_point x={} y={}, which is the FIRST LINE of this field - not its centre, which in a field that "
        "already holds text is in the middle of that text. Use these coordinates rather than reading a position off a "
        "screenshot",
        text, std::llround(b.x + 12), std::llround(b.y + 12));
  }
  return fmt::format(
      "{} at global_point x={} y={}, which is the centre of this element - use those coordinates rather than reading a "
      "position off a screenshot",
      text, std::llround(b.x + b.width / 2), std::llround(b.y + b.height / 2));
}

}  // namespace app_lib::companion_core::desktop_semantic_actions_uia
