#pragma once
// The target normalisation of a presentation sequence before it is handed on: every step aimed at
// a UI element of a snapshot, and every key or paste step aimed at a window or at the system, is
// placed in global geometry on a known display, so the overlay draws it where the action lands.
// Semantic targets first (failures of kind "stale_semantic_target"), then keyboard targets
// ("window_target_unusable"). The first failure ends the normalisation; the request is then not
// delivered.
//
// Threads: one task of the receiver. The lookups block and run on the blocking pool, one at a
// time; the element cache belongs to one call.
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "app_lib/companion_core/desktop_actions/params.hpp"
#include "app_lib/companion_core/event_receiver/presentation_steps.hpp"

namespace app_lib::companion_core::event_receiver {

struct TargetDisplay {
  std::uint32_t id = 0;
  Bounds frame;
};

// What the normalisation asks of the desktop; each call blocks its caller.
struct TargetLookups {
  // The displays in the system's order.
  std::function<std::vector<TargetDisplay>()> displays;
  // The element's current bounds (background option, single-window and foreground-sequence
  // notes passed along), or the lookup's refusal.
  std::function<std::expected<Bounds, std::string>(const desktop_actions::SemanticTargetParams& target,
                                                   std::optional<bool> background, bool single_window, bool foreground)>
      element_bounds;
  // The window's bounds, or the query's refusal.
  std::function<std::expected<Bounds, std::string>(const std::string& window_id)> window_bounds;
};

struct TargetFailure {
  std::string message;
  std::string kind;  // "stale_semantic_target" or "window_target_unusable"
};

inline constexpr std::size_t kSemanticTargetLimit = 20;

boost::asio::awaitable<std::expected<void, TargetFailure>> normalise_presentation_targets(nlohmann::json& request,
                                                                                          const TargetLookups& lookups);

// The program's lookups: the system desktop, the process's snapshot registry, the request's owner
// (execution and CLI session) for the snapshot checks.
TargetLookups desktop_target_lookups(std::string execution_id, std::optional<std::string> cli_session_id);

}  // namespace app_lib::companion_core::event_receiver
