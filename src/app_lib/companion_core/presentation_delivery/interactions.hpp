#pragma once
// The foreground action of a pending step as its acknowledgements see it: the check that a
// rendered acknowledgement belongs to the step and its action (and, for an action aimed at a
// point not yet rendered, which point to hit-test), and the recording of the rendering on the
// step's foreground operation. Each takes the locks it needs for a few comparisons and holds none
// afterwards; any thread.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>

#include "app_lib/companion_core/desktop_element_at_point.hpp"
#include "app_lib/companion_core/presentation_delivery/commands.hpp"
#include "app_lib/companion_core/presentation_delivery/registry.hpp"

namespace app_lib::companion_core::presentation_delivery::interactions {

// The checks every report of a pending step passes: its owner epoch, its display, and for a step
// bound to no display the owner window.
std::optional<PresentationDeliveryError> step_checks(const PendingStep& step, std::uint64_t owner_epoch,
                                                     std::uint32_t display_id, bool owner);

// A rendered acknowledgement that carries an action and its parameters: the refusal, or the
// acceptance with the point to hit-test (none: no hit test; a drag's is its first point).
struct TargetCheck {
  std::optional<desktop_element_at_point::Point> point;
};
std::expected<TargetCheck, std::string> check_target_interaction(const PresentationDeliveryRegistry& registry,
                                                                 const PresentationAcknowledgement& ack, bool owner);

// Records a rendered action on the step's foreground operation (its parameters, its display and
// the window the hit test saw), before the acknowledgement enters the progress.
std::optional<PresentationDeliveryError> record_interaction(
    const PendingStep& step, const PresentationAcknowledgement& ack,
    const std::optional<std::pair<std::int64_t, std::uint64_t>>& visible);

}  // namespace app_lib::companion_core::presentation_delivery::interactions
