#include "app_lib/companion_core/desktop_semantics_uia_bounds.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "app_lib/companion_core/desktop_semantic_actions_uia.hpp"
#include "app_lib/companion_core/desktop_semantics_uia.hpp"
#include "base/log.hpp"

namespace app_lib::companion_core::desktop_semantics_uia_bounds {

namespace {
constexpr std::string_view kTarget = "app_lib::companion_core::desktop_semantics_uia_bounds";
constexpr std::string_view kUncoverTarget = "app_lib::companion_core::desktop_semantics_uia_bounds::uncover";
}  // namespace

IdentityRecord element_record(const windows_ui_tree::UiTreeNode& node) {
  IdentityRecord r;
  if (node.bounds) r.bounds = std::array<double, 4>{node.bounds->x, node.bounds->y, node.bounds->width, node.bounds->height};
  r.role = node.control_type;
  r.actions = node.actions;
  std::ranges::sort(r.actions);
  r.first_text = node.automation_id;
  r.class_name = node.class_name;
  r.secure = desktop_semantics_uia::is_secret_node(node);
  if (!r.secure && node.value) r.second_text = desktop_semantics_uia::clip_text(*node.value, 240);
  r.title = desktop_semantics_uia::display_name(node);
  if (node.help_text) r.description = desktop_semantics_uia::clip_text(*node.help_text, 240);
  r.enabled = node.enabled;
  return r;
}

namespace {

bool near(double a, double b) { return std::abs(a - b) <= 2; }

bool valid_root_box(const std::array<double, 4>& b) {
  return std::isfinite(b[0]) && std::isfinite(b[1]) && std::isfinite(b[2]) && std::isfinite(b[3]) && b[2] > 0 && b[3] > 0;
}
bool valid_element_box(const std::array<double, 4>& b) {
  return std::isfinite(b[0]) && std::isfinite(b[1]) && std::isfinite(b[2]) && std::isfinite(b[3]) && b[2] >= 0 && b[3] >= 0;
}

// One axis: p, s the element's position and size, P, S the window's; primed the live ones.
bool axis_kept(double p, double s, double P, double S, double p2, double s2, double P2, double S2) {
  const double n = p - P, n2 = p2 - P2;
  const double f = (P + S) - (p + s), f2 = (P2 + S2) - (p2 + s2);
  const double c = (p + s / 2) - (P + S / 2), c2 = (p2 + s2 / 2) - (P2 + S2 / 2);
  if (near(S, S2)) return near(s, s2) && near(n, n2);
  if (near(s, s2)) return near(n, n2) || near(f, f2) || near(c, c2);
  return near(n, n2) && near(f, f2);
}

}  // namespace

bool bounds_kept(const IdentityRecord& stored, const IdentityRecord& live, const IdentityRecord& stored_window,
                 const IdentityRecord& live_window) {
  if (!stored_window.bounds) {
    if (live_window.bounds) return false;
    if (!stored.bounds || !live.bounds) return !stored.bounds && !live.bounds;
    for (int i = 0; i < 4; ++i) {
      if (!near((*stored.bounds)[i], (*live.bounds)[i])) return false;
    }
    return true;
  }
  if (!live_window.bounds || !valid_root_box(*stored_window.bounds) || !valid_root_box(*live_window.bounds)) return false;
  if (!stored.bounds) return !live.bounds;
  if (!live.bounds || !valid_element_box(*stored.bounds) || !valid_element_box(*live.bounds)) return false;
  const auto &e = *stored.bounds, &e2 = *live.bounds, &w = *stored_window.bounds, &w2 = *live_window.bounds;
  return axis_kept(e[0], e[2], w[0], w[2], e2[0], e2[2], w2[0], w2[2]) &&
         axis_kept(e[1], e[3], w[1], w[3], e2[1], e2[3], w2[1], w2[3]);
}


bool same_element(const IdentityRecord& stored, const IdentityRecord& live, const IdentityRecord& stored_window,
                  const IdentityRecord& live_window) {
  if (stored.no_compare || live.no_compare || stored.secure || live.secure) return false;
  if (stored_window.no_compare || live_window.no_compare || stored_window.secure || live_window.secure) return false;
  if (stored_window.role != live_window.role || stored_window.first_text != live_window.first_text) return false;
  // A live element without usable bounds is left to the visibility checks that follow, which
  // say what is wrong with it.
  if (live.bounds && valid_root_box(*live.bounds) && !bounds_kept(stored, live, stored_window, live_window)) return false;
  return stored.role == live.role && stored.first_text == live.first_text && stored.second_text == live.second_text &&
         stored.title == live.title && stored.description == live.description;
}

std::expected<ListedWindow, std::string> restore_minimized_window(Desktop& desktop, ListedWindow window,
                                                                  std::string_view window_id) {
  if (!window.is_minimized) return window;
  if (!windows_desktop_control::restore_without_activating(desktop, window.hwnd)) {
    return std::unexpected(fmt::format("{} stayed minimized; it could not be shown without taking focus", window_id));
  }
  base::log::info(kTarget, "semantic_window_restored window={}", window_id);
  return windows_desktop_control::find_window_by_id(desktop, window_id);
}

std::expected<ValidTarget, std::string> validate_target_window(Desktop& desktop,
                                                               desktop_semantic_registry::SemanticSnapshotRegistry& registry,
                                                               const desktop_actions::SemanticTargetParams& target,
                                                               const desktop_semantic_registry::Owner& owner) {
  auto resolved = registry.check_snapshot(target.snapshot_id, target.element_id, owner);
  if (!resolved) return std::unexpected(resolved.error());
  if (target.window_id != resolved->window_id) return std::unexpected(std::string("semantic target window does not match its snapshot"));
  if (target.window_id == "desktop") return std::unexpected(std::string("the desktop icon list is not available"));
  auto window = windows_desktop_control::find_window_by_id(desktop, target.window_id);
  if (!window) return std::unexpected(std::string("semantic target window has closed; refresh the UI tree"));
  if (window->pid != resolved->pid) return std::unexpected(std::string("semantic target window belongs to another process now"));
  if (auto refusal = windows_desktop_control::refuse_own_window(*window)) return std::unexpected(*refusal);
  auto shown = restore_minimized_window(desktop, std::move(*window), target.window_id);
  if (!shown) return std::unexpected(shown.error());
  return ValidTarget{std::move(*resolved), std::move(*shown)};
}

std::expected<LocatedElement, std::string> locate_element(Desktop& desktop, platform::desktop::WindowHandle window,
                                                          const ResolvedTarget& target) {
  const auto started = desktop.now();
  auto reader = windows_ui_tree::create_automation(desktop, 500);
  if (!reader) return std::unexpected(reader.error());
  auto root = (*reader)->window_element(window);
  if (!root) return std::unexpected("this window is not available to UI Automation: " + root.error().text);
  const auto root_node = windows_ui_tree::element_actions_and_states(root->properties, std::nullopt, 0, {});
  platform::desktop::FetchedElement current = std::move(*root);
  for (auto step : target.path) {
    if (std::chrono::duration_cast<std::chrono::milliseconds>(desktop.now() - started).count() > 499) {
      return std::unexpected(std::string("this window took too long to answer"));
    }
    auto kids = (*reader)->children(current.ref);
    if (!kids || kids->empty()) {
      return std::unexpected(std::string("the element is no longer reachable in this window; refresh the UI tree"));
    }
    const auto index = std::min<std::uint64_t>(step, std::numeric_limits<std::int32_t>::max());
    if (index >= kids->size() || !(*kids)[index]) {
      return std::unexpected(fmt::format("the element is no longer at position {} of its parent; refresh the UI tree", index));
    }
    current = std::move(*(*kids)[index]);
  }
  const auto node = windows_ui_tree::element_actions_and_states(
      current.properties, std::nullopt, static_cast<std::uint8_t>(std::min<std::size_t>(target.path.size(), 255)), {});
  if (!desktop_semantic_registry::same_window_record(target.window, element_record(root_node))) {
    return std::unexpected(std::string("semantic target window changed; refresh the UI tree"));
  }
  const auto live_window = element_record(root_node);
  const auto live = element_record(node);
  if (live.secure) {
    return std::unexpected(std::string(
        "this is a password field, and Korvel does not fill password fields: leave it empty, carry on with the rest, and "
        "tell the user to type it themselves"));
  }
  if (!same_element(target.element, live, target.window, live_window)) return std::unexpected(std::string("semantic element changed; refresh the UI tree"));
  if (!node.bounds) {
    // element_actions_and_states keeps only boxes with a positive size: tell an empty box apart.
    if (current.properties.bounds) return std::unexpected(std::string("semantic element bounds are invalid"));
    return std::unexpected(std::string("semantic element is no longer visible on screen"));
  }
  const auto& b = *node.bounds;
  if (!(b.width > 0) || !(b.height > 0) || !std::isfinite(b.x) || !std::isfinite(b.y) || !std::isfinite(b.width) ||
      !std::isfinite(b.height)) {
    return std::unexpected(std::string("semantic element bounds are invalid"));
  }
  return LocatedElement{b.x, b.y, b.width, b.height, node.enabled};
}

std::optional<std::uint32_t> centre_process(Desktop& desktop, const LocatedElement& e) {
  const double cx = e.x + e.width / 2, cy = e.y + e.height / 2;
  if (!std::isfinite(cx) || !std::isfinite(cy)) return std::nullopt;
  auto clamp = [](double v) {
    return static_cast<std::int32_t>(std::clamp(std::round(v), -2147483648.0, 2147483647.0));
  };
  auto window = windows_desktop_windows::window_at(desktop, clamp(cx), clamp(cy));
  if (!window) return std::nullopt;
  auto facts = desktop.window_facts(*window);
  if (!facts || facts->pid == 0) return std::nullopt;
  return facts->pid;
}

std::string blocker_name(Desktop& desktop, std::uint32_t pid) {
  if (!desktop.process_image_path(pid)) return "another window";
  auto name = desktop.process_app_name(pid);
  return name && !name->empty() ? *name : "another window";
}

std::string covered_refusal(std::string_view blocker) {
  return fmt::format(
      "semantic target is behind {0}; do not retry this - ask the user to move or close {0}, and do not fall back to a "
      "screenshot for a control the tree already describes",
      blocker);
}

std::string desktop_covered_refusal(std::string_view blocker) {
  return fmt::format(
      "this desktop icon is behind {0}, and the desktop cannot be brought to the front; ask the user to minimise {0} or "
      "show the desktop, or reach the item another way - do not fall back to a screenshot for something the tree "
      "already describes",
      blocker);
}

std::expected<LocatedElement, std::string> uncover_target(Desktop& desktop, const ListedWindow& window,
                                                          const ResolvedTarget& target, std::string_view blocker) {
  using namespace windows_desktop_control;
  auto outcome = activate_window(desktop, target.window_id, window.hwnd);
  if (auto* renumbered = std::get_if<Renumbered>(&outcome)) {
    base::log::warn(kUncoverTarget, "semantic_target_window_renumbered window={} now={} front={}", target.window_id,
                    renumbered->current_id.value_or(""), renumbered->came_to_front);
    const std::string first = renumbered->came_to_front ? "came to the front, but its window id changed"
                                                        : "could not be brought to the front, and its window id changed";
    const std::string second = renumbered->came_to_front
                                   ? "read the UI tree again and use the new id"
                                   : "another application is holding the foreground; read the UI tree again for the new "
                                     "id, and wait rather than retrying this";
    if (renumbered->current_id) {
      return std::unexpected(fmt::format("semantic target window {}; it is now {} and {} no longer names it - {}", first,
                                         *renumbered->current_id, target.window_id, second));
    }
    return std::unexpected(fmt::format("semantic target window {} and can no longer be identified - {}", first, second));
  }
  const bool raised = std::holds_alternative<Activated>(outcome);
  if (!raised) {
    const std::string reason = std::holds_alternative<NotActivated>(outcome) ? std::get<NotActivated>(outcome).message
                                                                             : std::get<Refused>(outcome).message;
    base::log::warn(kUncoverTarget, "semantic_target_uncovering_failed window={} blocker={} reason={}", target.window_id,
                    blocker, reason);
  }
  auto located = locate_element(desktop, window.hwnd, target);
  if (!located) return located;
  auto pid = centre_process(desktop, *located);
  if (!pid) {
    if (raised) return std::unexpected(std::string("semantic target is not on any visible window"));
    return located;
  }
  if (*pid == target.pid) {
    if (raised) base::log::info(kUncoverTarget, "semantic_target_uncovered window={} blocker={}", target.window_id, blocker);
    return located;
  }
  // Still covered: acting would land on the other application's window.
  const auto now_blocking = blocker_name(desktop, *pid);
  if (raised) {
    base::log::info(kUncoverTarget, "semantic_target_still_covered window={} blocker={}", target.window_id, now_blocking);
  } else {
    base::log::info(kUncoverTarget, "semantic_target_still_covered window={} blocker={} (foreground held)", target.window_id,
                    now_blocking);
  }
  return std::unexpected(covered_refusal(now_blocking));
}

std::expected<VisibleTarget, std::string> verify_target_visible(Desktop& desktop, ListedWindow window,
                                                                ResolvedTarget target) {
  auto facts = desktop.window_facts(window.hwnd);
  if (!facts || !desktop.window_exists(window.hwnd)) {
    return std::unexpected(std::string("semantic target window has closed; refresh the UI tree"));
  }
  if (facts->pid != target.pid) return std::unexpected(std::string("semantic target window belongs to another process now"));
  auto located = locate_element(desktop, window.hwnd, target);
  if (!located) return std::unexpected(located.error());
  if (located->enabled != true) return std::unexpected(std::string("semantic fallback target became disabled"));
  auto pid = centre_process(desktop, *located);
  if (!pid) return std::unexpected(std::string("semantic target is not on any visible window"));
  if (*pid != target.pid) {
    // Another application's window lies over the element: the target window is raised and the
    // element found again; the desktop cannot be raised.
    const auto name = blocker_name(desktop, *pid);
    if (target.window_id == "desktop") {
      auto refused = log_covered(false, *located, desktop_covered_refusal(name), target.window_id, name);
      return std::unexpected(std::move(refused.error()));
    }
    auto uncovered = uncover_target(desktop, window, target, name);
    if (!uncovered) return std::unexpected(std::move(uncovered.error()));
    located = std::move(*uncovered);
    if (located->enabled != true) return std::unexpected(std::string("semantic fallback target became disabled"));
    pid = centre_process(desktop, *located);
    if (!pid || *pid != target.pid) return std::unexpected(std::string("semantic target is not on any visible window"));
  }
  return VisibleTarget{located->x, located->y, located->width, located->height, *pid,
                       static_cast<std::uint32_t>(window.hwnd)};
}

std::expected<VisibleTarget, std::string> semantic_pointer_target(Desktop& desktop,
                                                                  desktop_semantic_registry::SemanticSnapshotRegistry& registry,
                                                                  const desktop_actions::SemanticTargetParams& target,
                                                                  const desktop_semantic_registry::Owner& owner) {
  // The run's own rechecks report a cancellation, so none is checked here.
  auto checked =
      desktop_semantic_actions_uia::check_target(desktop_semantic_actions_uia::SemanticContext{desktop, registry}, target,
                                                 owner, nullptr);
  if (!checked) return std::unexpected(std::move(checked.error()));
  return verify_target_visible(desktop, std::move(checked->window), std::move(checked->target));
}

namespace {

// The last window up the owner chain (the window itself when it has no owner).
platform::desktop::WindowHandle root_owner(Desktop& desktop, platform::desktop::WindowHandle window) {
  for (int step = 0; step < 16; ++step) {
    auto facts = desktop.window_facts(window);
    if (!facts || !facts->owner || *facts->owner == window) break;
    window = *facts->owner;
  }
  return window;
}

}  // namespace

std::expected<WindowAndProcess, std::string> window_handle_for_id(Desktop& desktop, std::string_view window_id) {
  auto window = windows_desktop_control::find_window_by_id(desktop, window_id);
  if (!window) return std::unexpected(fmt::format("{}; refresh with desktop_interact look:{{what:'state'}}", window.error()));
  return WindowAndProcess{window->hwnd, window->pid};
}

std::expected<std::uint32_t, std::string> check_point_on_window(Desktop& desktop, std::string_view window_id,
                                                                std::int32_t x, std::int32_t y) {
  auto named = window_handle_for_id(desktop, window_id);
  if (!named) return std::unexpected(named.error());
  auto under = windows_desktop_windows::process_under_point(desktop, x, y);
  if (!under) return std::unexpected(under.error());
  if (under->pid == named->pid && (under->window == named->window || root_owner(desktop, under->window) == named->window)) {
    return under->pid;
  }
  return std::unexpected(std::string(
      "element_at_point_window_mismatch: The app or window under the visible action changed; capture again and retry"));
}

std::expected<windows_desktop_control::WindowFrame, std::string> window_frame_for_id(Desktop& desktop,
                                                                                     std::string_view window_id) {
  auto window = windows_desktop_control::find_window_by_id(desktop, window_id);
  if (!window) return std::unexpected(window.error());
  if (auto refusal = windows_desktop_control::refuse_own_window(*window)) return std::unexpected(*refusal);
  return windows_desktop_control::frame_of(*window);
}

platform::desktop::WindowHandle activation_window(Desktop& desktop, platform::desktop::WindowHandle target) {
  // The target itself, or its dialog when that is already in front. The desktop has no disabled
  // state for a window with an open modal dialog, so no other dialog is chosen.
  if (auto front = desktop.foreground_window()) {
    if (*front == target) return target;
    auto facts = desktop.window_facts(*front);
    if (facts && facts->owner == target) return *front;
  }
  return target;
}

std::expected<RaiseOutcome, std::string> focus_semantic_window(Desktop& desktop, std::string_view window_id,
                                                               platform::desktop::WindowHandle target,
                                                               platform::desktop::WindowHandle activation) {
  using namespace windows_desktop_control;
  if (desktop.foreground_window() == activation) return RaiseOutcome::InFront;
  const auto outcome = activation == target ? activate_window(desktop, window_id, target)
                                            : raise_dialog(desktop, window_id, target, activation);
  if (std::holds_alternative<Activated>(outcome)) return RaiseOutcome::InFront;
  if (const auto* renumbered = std::get_if<Renumbered>(&outcome)) {
    return std::unexpected(fmt::format("semantic target window came to the front, but its window id changed; it is now {}",
                                       renumbered->current_id.value_or("unnamed")));
  }
  if (const auto* not_raised = std::get_if<NotActivated>(&outcome)) {
    base::log::info(kTarget, "semantic_focus_window_not_raised: {}", not_raised->message);
    return RaiseOutcome::NotRaised;
  }
  return std::unexpected(std::get<Refused>(outcome).message);
}

std::expected<platform::desktop::WindowHandle, std::string> focus_window(Desktop& desktop, std::string_view window_id) {
  auto window = windows_desktop_control::find_window_by_id(desktop, window_id);
  if (!window) return std::unexpected(window.error());
  if (auto refusal = windows_desktop_control::refuse_own_window(*window)) return std::unexpected(*refusal);
  auto shown = restore_minimized_window(desktop, std::move(*window), window_id);
  if (!shown) return std::unexpected(shown.error());
  const auto activation = activation_window(desktop, shown->hwnd);
  auto raised = focus_semantic_window(desktop, window_id, shown->hwnd, activation);
  if (!raised) return std::unexpected(raised.error());
  if (*raised == RaiseOutcome::NotRaised) {
    return std::unexpected(fmt::format(
        "window {} would not come to the front, so no key was pressed; another application is holding the keyboard",
        window_id));
  }
  return activation;
}

std::expected<LocatedElement, std::string> log_covered(bool may_proceed, LocatedElement element, std::string refusal,
                                                       std::string_view window_id, std::string_view blocker) {
  if (!may_proceed) return std::unexpected(std::move(refusal));
  base::log::info(kTarget, "semantic_target_covered_not_raised window={} blocker={}", window_id, blocker);
  return element;
}

}  // namespace app_lib::companion_core::desktop_semantics_uia_bounds
