#pragma once
// Proving, before an action, that a semantic target still stands where its snapshot says: the
// snapshot is registered for the asking execution, the window exists and belongs to the same
// process (restored when minimised), the element is still at the same place in the live tree
// and is still the same element with usable bounds; and, for pointer actions, dealing with
// another application's window over the element: the target window is raised, and when the
// element's centre still lies on another process's window the action is refused.
//
// Threads: every operation blocks its caller (a blocking worker of the desktop actions).
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "app_lib/companion_core/desktop_actions/params.hpp"
#include "app_lib/companion_core/desktop_semantic_registry.hpp"
#include "app_lib/windows_desktop_control.hpp"
#include "app_lib/windows_ui_tree.hpp"

namespace app_lib::companion_core::desktop_semantics_uia_bounds {

using desktop_semantic_registry::IdentityRecord;
using desktop_semantic_registry::ResolvedTarget;
using platform::desktop::Desktop;
using windows_desktop_windows::ListedWindow;

struct LocatedElement {
  double x = 0, y = 0, width = 0, height = 0;
  std::optional<bool> enabled;
};

struct ValidTarget {
  ResolvedTarget target;
  ListedWindow window;
};

// The identity record of a node (its value clipped to 240 characters, none for secrets).
IdentityRecord element_record(const windows_ui_tree::UiTreeNode& node);
// Not the same when either is marked no-compare or secure; else equal roles and identifying texts.
bool same_element(const IdentityRecord& stored, const IdentityRecord& live);

std::expected<ValidTarget, std::string> validate_target_window(Desktop& desktop,
                                                               desktop_semantic_registry::SemanticSnapshotRegistry& registry,
                                                               const desktop_actions::SemanticTargetParams& target,
                                                               const desktop_semantic_registry::Owner& owner);
std::expected<LocatedElement, std::string> locate_element(Desktop& desktop, platform::desktop::WindowHandle window,
                                                          const ResolvedTarget& target);
// The process whose window holds the element's centre; none when the centre is not finite or
// no window (or a window of process 0) is there.
std::optional<std::uint32_t> centre_process(Desktop& desktop, const LocatedElement& element);
// A display name of the process owning a covering window: its application name, or
// "another window".
std::string blocker_name(Desktop& desktop, std::uint32_t pid);
std::string covered_refusal(std::string_view blocker);
std::expected<LocatedElement, std::string> uncover_target(Desktop& desktop, const ListedWindow& window,
                                                          const ResolvedTarget& target, std::string_view blocker);
std::expected<LocatedElement, std::string> log_covered(bool may_proceed, LocatedElement element, std::string refusal,
                                                       std::string_view window_id, std::string_view blocker);

}  // namespace app_lib::companion_core::desktop_semantics_uia_bounds
