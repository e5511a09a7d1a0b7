#pragma once
// Acting on one element of a semantic snapshot through its accessibility actions. Before anything
// is done the target is checked, in this order: the action's cancel flag, the snapshot registry
// (the snapshot is live and the acting execution's, the element is in it), the window id the
// agent gave (for the actions that carry one), the live window (still open, same process, not
// this program's, restored when minimised), then inside the worker the walk along the element's
// recorded path in the live tree, the window's and the element's identity, the action's own
// preconditions and the cancel flag once more. The first failing check is the action's error.
//
// Entry points, each blocking its caller (the executor runs them on the blocking pool):
//   run_action            press_ui_element (invoke, toggle, select, expand/collapse, else focus)
//   paste_into_combo_box  paste_text_at_point aimed at a combo box: choose the option it names
//   read_field_checked    get_field_text's worker
//   select_text_checked   select_text's worker
// Semantic scrolling and focus are in desktop_semantic_actions_uia_scroll and
// desktop_semantic_focus_uia.
//
// Threads: every function may be called from any thread; one action's accessibility calls all run
// on the thread that called it.
#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "app_lib/companion_core/desktop_actions/params.hpp"
#include "app_lib/companion_core/desktop_actions/pointer_params.hpp"
#include "app_lib/companion_core/desktop_select_text_range.hpp"
#include "app_lib/companion_core/desktop_semantic_registry.hpp"
#include "app_lib/windows_desktop_windows.hpp"
#include "app_lib/windows_ui_tree.hpp"

namespace app_lib::companion_core::desktop_semantic_actions_uia {

using CheckedSemanticTarget = desktop_semantic_registry::ResolvedTarget;
using desktop_actions::SemanticTargetParams;
using SemanticOwner = desktop_semantic_registry::Owner;
using CancelFlag = std::shared_ptr<std::atomic<bool>>;
using UiaElementState = windows_ui_tree::UiTreeNode;
using platform::desktop::Desktop;
using platform::desktop::WindowHandle;
using windows_desktop_windows::ListedWindow;

// One timeout bounds every accessibility call of a semantic action and its walk to the element.
inline constexpr std::uint32_t kTimeoutMs = 1500;

inline constexpr std::string_view kCancelled = "this action was cancelled before it ran";
inline constexpr std::string_view kPasswordRefusal =
    "this is a password field, and Korvel does not fill password fields: leave it empty, carry on with the rest, and "
    "tell the user to type it themselves";

// What every semantic action works with: the desktop and the snapshot registry.
struct SemanticContext {
  Desktop& desktop;
  desktop_semantic_registry::SemanticSnapshotRegistry& registry;
};

bool is_cancelled(const CancelFlag& cancel);

// ---- the target check ----
// The cancel flag, then the registry check.
std::expected<CheckedSemanticTarget, std::string> check_registry(const SemanticContext& context,
                                                                 std::string_view snapshot_id,
                                                                 std::string_view element_id, const SemanticOwner& owner,
                                                                 const CancelFlag& cancel);
std::expected<void, std::string> check_window_id(const SemanticTargetParams& params, const CheckedSemanticTarget& target);
// The live window record the worker acts in.
std::expected<ListedWindow, std::string> validate_window(Desktop& desktop, const CheckedSemanticTarget& target);
struct CheckedWindow {
  CheckedSemanticTarget target;
  ListedWindow window;
};
// Cancel flag, registry, window id, live window.
std::expected<CheckedWindow, std::string> check_target(const SemanticContext& context,
                                                       const SemanticTargetParams& params,
                                                       const SemanticOwner& owner, const CancelFlag& cancel);

// The element found again in the live tree, with the reader that found it.
struct Relocated {
  std::unique_ptr<platform::desktop::AccessibilityReader> reader;
  platform::desktop::FetchedElement root;
  platform::desktop::FetchedElement element;
  UiaElementState root_state;
  UiaElementState state;
  WindowHandle element_window = 0;  // the top-level window the element is drawn in
  std::uint8_t depth = 0;
};
// Walks the recorded path from the window's root (bounded by `timeout_ms`) and compares the
// window's and the element's identity with the snapshot's.
std::expected<Relocated, std::string> relocate(Desktop& desktop, WindowHandle window, const CheckedSemanticTarget& target,
                                               std::uint32_t timeout_ms);
// The same window: both readable, equal role, class name, automation id and secure flag.
bool same_window_identity(const desktop_semantic_registry::IdentityRecord& stored,
                          const desktop_semantic_registry::IdentityRecord& live);
// The same element: the windows' identity, the bounds test, equal role, class name, automation
// id, title, description and secure flag.
bool same_element_identity(const CheckedSemanticTarget& target, const desktop_semantic_registry::IdentityRecord& live_root,
                           const desktop_semantic_registry::IdentityRecord& live);

// ---- preconditions of an action on the element ----
// The refusal (secret field, disabled, not on screen), or the name of another program whose
// window covers the element's centre (none when nothing does).
std::expected<std::optional<std::string>, std::string> check_preconditions(Desktop& desktop,
                                                                           const CheckedSemanticTarget& target,
                                                                           const UiaElementState& state);
// A text that says "use a visual click", completed with the point to click when the element is
// on screen with an area.
std::string visual_click_hint(std::string_view text, const UiaElementState& state);

// ---- press_ui_element ----
struct PressResult {
  std::string action;  // invoke, toggle, select, collapse, expand, focus
  std::optional<std::string> toggle_state, expand_state;  // read just before the press
  std::optional<UiaElementState> after;
  std::optional<std::string> covered_by;
};
// The element's patterns in order (invoke, toggle, select, expand/collapse); when it offers none
// or the application refuses, the keyboard focus for a focusable element.
std::expected<PressResult, std::string> apply_pattern(Desktop& desktop, WindowHandle window,
                                                      const CheckedSemanticTarget& target, std::uint32_t timeout_ms,
                                                      const CancelFlag& cancel);
// {"status": "ok", "action", "action_note", "method": "ui_automation", ..., "before", "after",
// "covered_by"}, keys in byte order.
std::expected<nlohmann::json, std::string> run_action(const SemanticContext& context,
                                                      const desktop_actions::PressUiElementParams& params,
                                                      const SemanticOwner& owner, const CancelFlag& cancel);
bool is_keyboard_focusable(platform::desktop::AccessibilityReader& reader, std::uint64_t element);

// ---- paste_text_at_point aimed at a combo box ----
// Handled (the result object), not handled (none: the paste goes on as text), or failed.
using ComboPaste = std::expected<std::optional<nlohmann::json>, std::string>;
ComboPaste paste_into_combo_box(const SemanticContext& context, const SemanticTargetParams& params, std::string_view text,
                                const SemanticOwner& owner, const CancelFlag& cancel);
ComboPaste action_with_verification(Desktop& desktop, const CheckedSemanticTarget& target, WindowHandle window,
                                    const CancelFlag& cancel, std::string_view text);

// ---- get_field_text and select_text workers ----
struct FieldText {
  std::string role;
  std::string text;
};
std::expected<FieldText, std::string> read_field_checked(const SemanticContext& context, const SemanticTargetParams& params,
                                                         const SemanticOwner& owner, const CancelFlag& cancel);
// The selection as the application reads it back.
std::expected<std::string, std::string> select_text_checked(const SemanticContext& context,
                                                            const SemanticTargetParams& params,
                                                            const desktop_select_text_range::SelectionTarget& selection,
                                                            const SemanticOwner& owner, const CancelFlag& cancel);

}  // namespace app_lib::companion_core::desktop_semantic_actions_uia
