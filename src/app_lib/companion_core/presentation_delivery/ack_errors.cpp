#include "app_lib/companion_core/presentation_delivery/ack_errors.hpp"

namespace app_lib::companion_core::presentation_delivery {

std::string PresentationAckError::text() const {
  switch (kind) {
    case Kind::Cancelled: return "presentation delivery was cancelled";
    case Kind::AlreadyRecorded: return "presentation acknowledgement was already recorded";
    case Kind::InvalidRequest: return "presentation delivery request is invalid";
    case Kind::PaintFailed: return "presentation step " + step + " failed to paint: " + reason;
    case Kind::StaleOwnerEpoch: return "presentation acknowledgement has a stale owner epoch";
    case Kind::FirstVisualTimeout:
      return "first visual acknowledgement timed out; retry according to the target: standalone drawings need no "
             "screenshot; inspect fresh screen evidence for content-dependent targets or native actions. Missing "
             "acknowledgement does not prove that nothing was drawn or acted on";
    case Kind::AckTimeout: return "presentation acknowledgement timed out";
    case Kind::NotPending: return "presentation acknowledgement is not pending";
    case Kind::WrongDisplay: return "presentation acknowledgement came from the wrong display";
    case Kind::ForegroundAlreadyClaimed: return "foreground action was already claimed";
    case Kind::ForegroundNotRendered: return "foreground action was not rendered on this display";
    case Kind::ForegroundStepMismatch: return "foreground action does not match the pending presentation step";
    case Kind::ForegroundParamsMismatch: return "foreground action parameters do not match the rendered step";
    case Kind::CompletedNotFinal: return "completed acknowledgement is not for the final step";
  }
  return {};
}

std::string_view PresentationAckError::receiver_kind() const {
  switch (kind) {
    case Kind::Cancelled: return "presentation_cancelled";
    case Kind::AlreadyRecorded: return "presentation_duplicate";
    case Kind::PaintFailed: return "presentation_paint_failed";
    case Kind::FirstVisualTimeout: return "presentation_first_paint_timeout";
    case Kind::AckTimeout: return "presentation_ack_timeout";
    default: return "presentation_ack_rejected";
  }
}

int PresentationAckError::http_status() const {
  switch (kind) {
    case Kind::Cancelled: case Kind::AlreadyRecorded: return 409;
    case Kind::PaintFailed: return 422;
    case Kind::FirstVisualTimeout: case Kind::AckTimeout: return 504;
    default: return 400;
  }
}

namespace commands {

std::optional<std::string> render_ack_result(std::variant<std::monostate, PresentationAckError> outcome) {
  auto* error = std::get_if<PresentationAckError>(&outcome);
  if (error == nullptr || error->kind == PresentationAckError::Kind::AlreadyRecorded) return std::nullopt;
  return error->text();
}

}  // namespace commands

}  // namespace app_lib::companion_core::presentation_delivery
