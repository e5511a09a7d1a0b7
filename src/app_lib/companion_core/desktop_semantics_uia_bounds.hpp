#pragma once
// Proving, before an action, that a semantic target still stands where its snapshot says: the
// snapshot is registered for the asking execution, the window exists and belongs to the same
// process (restored when minimised), the element is still at the same place in the live tree
// and is still the same element with usable bounds; and, for pointer actions, dealing with
// another application's window over the element: the target window is raised (never the
// desktop), and when the element's centre still lies on another process's window the action is
// refused.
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
// Whether the live element is still the stored one, given both windows' root records: never when
// either element is marked no-compare or secure, or either root is; else equal root roles and
// first texts, the element's place kept within 2 pixels relative to its window (when the live
// element has usable bounds), and equal roles,
// identifying texts, titles and descriptions.
// The element kept its place and size relative to its window (2 pixels of tolerance; a window
// that changed size on an axis may keep the element's near edge, far edge or centre).
bool bounds_kept(const IdentityRecord& stored, const IdentityRecord& live, const IdentityRecord& stored_window,
                 const IdentityRecord& live_window);
bool same_element(const IdentityRecord& stored, const IdentityRecord& live, const IdentityRecord& stored_window,
                  const IdentityRecord& live_window);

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
std::string desktop_covered_refusal(std::string_view blocker);
std::expected<LocatedElement, std::string> uncover_target(Desktop& desktop, const ListedWindow& window,
                                                          const ResolvedTarget& target, std::string_view blocker);
// A minimised window is shown again without taking the focus and listed afresh; others as they are.
std::expected<ListedWindow, std::string> restore_minimized_window(Desktop& desktop, ListedWindow window,
                                                                  std::string_view window_id);

struct WindowAndProcess {
  platform::desktop::WindowHandle window = 0;
  std::uint32_t pid = 0;
};
std::expected<WindowAndProcess, std::string> window_handle_for_id(Desktop& desktop, std::string_view window_id);
// The window's process when the screen point lies on that window; otherwise a mismatch text.
std::expected<std::uint32_t, std::string> check_point_on_window(Desktop& desktop, std::string_view window_id,
                                                                std::int32_t x, std::int32_t y);
std::expected<windows_desktop_control::WindowFrame, std::string> window_frame_for_id(Desktop& desktop,
                                                                                     std::string_view window_id);

// Before a foreground pointer action on a semantic target: the window is still there and the
// same process's, the element is still there and enabled, and the window at its centre belongs
// to the target's process (another program's window there is named, and the agent is told to ask
// the user). The element's rectangle, the process id and the window to aim at.
struct VisibleTarget {
  double x = 0, y = 0, width = 0, height = 0;
  std::uint32_t pid = 0;
  std::uint32_t window = 0;
};
std::expected<VisibleTarget, std::string> verify_target_visible(Desktop& desktop, ListedWindow window,
                                                                ResolvedTarget target);
// The semantic pointer worker: the target checked for its execution (registry, window id, live
// window) and then visible at its centre, its window raised (uncover_target) when another
// application's window covers it. The element's live rectangle to aim at, or the first refusal.
std::expected<VisibleTarget, std::string> semantic_pointer_target(Desktop& desktop,
                                                                  desktop_semantic_registry::SemanticSnapshotRegistry& registry,
                                                                  const desktop_actions::SemanticTargetParams& target,
                                                                  const desktop_semantic_registry::Owner& owner);

// The window that must be in front for the target window to take keys.
platform::desktop::WindowHandle activation_window(Desktop& desktop, platform::desktop::WindowHandle target);
enum class RaiseOutcome { InFront, NotRaised };
std::expected<RaiseOutcome, std::string> focus_semantic_window(Desktop& desktop, std::string_view window_id,
                                                               platform::desktop::WindowHandle target,
                                                               platform::desktop::WindowHandle activation);
// Brings the named window forward for keys; the window that was activated.
std::expected<platform::desktop::WindowHandle, std::string> focus_window(Desktop& desktop, std::string_view window_id);

std::expected<LocatedElement, std::string> log_covered(bool may_proceed, LocatedElement element, std::string refusal,
                                                       std::string_view window_id, std::string_view blocker);

}  // namespace app_lib::companion_core::desktop_semantics_uia_bounds
