#pragma once
// route_outcome: one semantic outcome (press, context menu, insert text, scroll) prepared as a
// ready foreground step with its point on screen and its route, without any input and without
// asking the application anything (the snapshot's record of the element is the evidence); the
// route records themselves; and the notice that the agent's view moved after a foreground step.
//
// Threads: prepare_outcome runs on the caller's thread and takes, one after the other, the
// cursor-control lock, the registry lock and the latency table's lock, each for its own lookup.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app_lib/companion_core/desktop_actions/outcome.hpp"
#include "app_lib/companion_core/desktop_semantic_registry.hpp"
#include "app_lib/cursor_control/cursor_control.hpp"
#include "platform/desktop/desktop.hpp"
#include "shell/app.hpp"

namespace app_lib::companion_core::desktop_outcome_prepare_windows {

inline constexpr std::string_view kAgentViewMovedEvent = "korvel://agent-view-moved";

// How a route acts: through the element's accessibility actions or with the system pointer.
struct Lane {
  std::string_view method;
  std::string_view lane;
  std::uint8_t rank = 0;
  bool moves_system_cursor = false;
};
inline constexpr Lane kAccessibilityLane{"ui_automation", "accessibility", 2, false};
inline constexpr Lane kPointerLane{"physical_pointer", "physical_pointer", 4, true};

// The route record of an outcome kind on a lane.
nlohmann::json outcome_labels(std::string_view kind, const Lane& lane);

std::string_view direction_word(desktop_actions::Direction direction);
std::string_view amount_word(desktop_actions::ScrollAmount amount);
nlohmann::json semantic_target_json(const desktop_actions::Target& target);

struct OutcomeTarget {
  double x = 0, y = 0, width = 0, height = 0;
  Lane lane;
};
std::expected<OutcomeTarget, std::string> validate_outcome_target(
    desktop_semantic_registry::SemanticSnapshotRegistry& registry, std::string_view kind,
    const desktop_actions::Target& target, const desktop_semantic_registry::Owner& owner);

struct PrepareContext {
  cursor_control::CursorControlState& cursor_control;
  desktop_semantic_registry::SemanticSnapshotRegistry& registry;
  platform::desktop::Desktop& desktop;  // its display list
};
// {"status": "ready", "step", "route", "requires_foreground": true}, or the first refusal.
std::expected<nlohmann::json, std::string> prepare_outcome(const PrepareContext& context,
                                                           const desktop_semantic_registry::Owner& owner,
                                                           const desktop_actions::Outcome& outcome);

// Emits "korvel://agent-view-moved" ({"executionId", "displayId" (null without one), "since"}) to
// the web UI; a failed emit is dropped.
void emit_agent_view_moved(shell::App& app, std::string_view execution_id, std::optional<std::uint32_t> display_id,
                           std::uint64_t since_ms);

}  // namespace app_lib::companion_core::desktop_outcome_prepare_windows
