#include "app_lib/companion_core/presentation_delivery/interactions.hpp"

#include "app_lib/companion_core/event_receiver_foreground.hpp"

namespace app_lib::companion_core::presentation_delivery::interactions {

using Kind = PresentationDeliveryError::Kind;
using event_receiver_foreground::interaction_needs_no_point;

// The checks every report of a pending step passes.
std::optional<PresentationDeliveryError> step_checks(const PendingStep& step, std::uint64_t owner_epoch,
                                                     std::uint32_t display_id, bool owner) {
  if (owner_epoch != step.presentation->owner_epoch) return PresentationDeliveryError{Kind::StaleOwnerEpoch};
  if (step.target_display_id && *step.target_display_id != display_id) return PresentationDeliveryError{Kind::WrongDisplay};
  if (step.owner_window_only && !owner) return PresentationDeliveryError{Kind::WrongDisplay};
  return std::nullopt;
}

// The acknowledgement of a rendered step with a native action belongs to that step and action.
std::expected<TargetCheck, std::string> check_target_interaction(const PresentationDeliveryRegistry& registry,
                                                                 const PresentationAcknowledgement& ack, bool owner) {
  auto step = find_step_entry(registry, ack.presentation_id, ack.execution_id, ack.step_id);
  if (!step) return std::unexpected(step.error().text());
  if (auto refused = step_checks(*step, ack.owner_epoch, ack.display_id, owner)) return std::unexpected(refused->text());
  if (!step->foreground) return std::unexpected(PresentationDeliveryError{Kind::ForegroundStepMismatch}.text());
  bool needs_point = false;
  {
    std::lock_guard lock(step->foreground->mutex);
    ForegroundOperation& op = *step->foreground;
    if (op.action != *ack.interaction_action)
      return std::unexpected(PresentationDeliveryError{Kind::ForegroundStepMismatch}.text());
    if (op.rendered_display_id) {
      // JSON equality keeps 10 and 10.0 apart: the same parameters in the same representation.
      if (*op.rendered_display_id == ack.display_id && op.rendered_params &&
          same_json(*op.rendered_params, *ack.interaction_params))
        return TargetCheck{};
      return std::unexpected(PresentationDeliveryError{Kind::ForegroundParametersMismatch}.text());
    }
    needs_point = op.action != "press_ui_element" && !interaction_needs_no_point(op.action, *ack.interaction_params);
  }
  if (!needs_point) return TargetCheck{};
  // A drag is hit-tested where it starts.
  auto points = desktop_element_at_point::parse_foreground_interaction(*ack.interaction_action, *ack.interaction_params);
  if (!points) return std::unexpected(std::move(points.error()));
  auto first = desktop_element_at_point::require_interaction_point(
      points->empty() ? std::nullopt : std::optional(points->front()));
  if (!first) return std::unexpected(std::move(first.error()));
  return TargetCheck{*first};
}

// Records a rendered native action on the step's foreground operation (the part before progress).
std::optional<PresentationDeliveryError> record_interaction(const PendingStep& step,
                                                            const PresentationAcknowledgement& ack,
                                                            const std::optional<std::pair<std::int64_t, std::uint64_t>>& visible) {
  if (ack.state == DeliveryState::completed) return std::nullopt;
  if (!step.foreground) {
    if (ack.interaction_action || ack.interaction_params) return PresentationDeliveryError{Kind::ForegroundStepMismatch};
    return std::nullopt;
  }
  if (!ack.interaction_action || !ack.interaction_params) return PresentationDeliveryError{Kind::ForegroundParametersMismatch};
  std::lock_guard lock(step.foreground->mutex);
  ForegroundOperation& op = *step.foreground;
  if (op.action != *ack.interaction_action) return PresentationDeliveryError{Kind::ForegroundStepMismatch};
  if (op.rendered_display_id) return PresentationDeliveryError{Kind::AlreadyRecorded};
  if (visible) {
    if (op.expected_window && *op.expected_window != *visible) return PresentationDeliveryError{Kind::ForegroundParametersMismatch};
    op.expected_window = *visible;
  } else if (op.expected_window && op.action != "press_ui_element" &&
             !interaction_needs_no_point(op.action, *ack.interaction_params)) {
    return PresentationDeliveryError{Kind::ForegroundParametersMismatch};
  }
  op.rendered_params = *ack.interaction_params;
  op.rendered_display_id = ack.display_id;
  return std::nullopt;
}

}  // namespace app_lib::companion_core::presentation_delivery::interactions
