#include "app_lib/companion_core/presentation_delivery/delivery_error.hpp"

namespace app_lib::companion_core::presentation_delivery {

namespace {

struct Row {
  std::string_view message;
  unsigned status;
  std::string_view kind;
};

constexpr std::string_view kFirstPaintMessage =
    "first visual acknowledgement timed out; retry according to the target: standalone drawings need no "
    "screenshot; inspect fresh screen evidence for content-dependent targets or native actions. Missing "
    "acknowledgement does not prove that nothing was drawn or acted on";

Row row_of(PresentationDeliveryError::Kind kind) {
  using K = PresentationDeliveryError::Kind;
  constexpr std::string_view rejected = "presentation_ack_rejected";
  switch (kind) {
    case K::Cancelled: return {"presentation delivery was cancelled", 409, "presentation_cancelled"};
    case K::AlreadyRecorded: return {"presentation acknowledgement was already recorded", 409, "presentation_duplicate"};
    case K::InvalidRequest: return {"presentation delivery request is invalid", 400, rejected};
    case K::PaintFailed: return {"", 422, "presentation_paint_failed"};
    case K::StaleOwnerEpoch: return {"presentation acknowledgement has a stale owner epoch", 400, rejected};
    case K::FirstPaintTimeout: return {kFirstPaintMessage, 504, "presentation_first_paint_timeout"};
    case K::AckTimeout: return {"presentation acknowledgement timed out", 504, "presentation_ack_timeout"};
    case K::NotPending: return {"presentation acknowledgement is not pending", 400, rejected};
    case K::WrongDisplay: return {"presentation acknowledgement came from the wrong display", 400, rejected};
    case K::ForegroundAlreadyClaimed: return {"foreground action was already claimed", 400, rejected};
    case K::ForegroundNotRendered: return {"foreground action was not rendered on this display", 400, rejected};
    case K::ForegroundStepMismatch:
      return {"foreground action does not match the pending presentation step", 400, rejected};
    case K::ForegroundParametersMismatch:
      return {"foreground action parameters do not match the rendered step", 400, rejected};
    case K::NotFinalStep: return {"completed acknowledgement is not for the final step", 400, rejected};
  }
  return {"presentation delivery request is invalid", 400, rejected};
}

}  // namespace

std::string PresentationDeliveryError::text() const {
  if (kind == Kind::PaintFailed) return "presentation step " + step_id + " failed to paint: " + reason;
  return std::string(row_of(kind).message);
}

unsigned PresentationDeliveryError::http_status() const { return row_of(kind).status; }
std::string_view PresentationDeliveryError::receiver_kind() const { return row_of(kind).kind; }

namespace commands {

std::optional<std::string> acknowledgement_result(const std::optional<PresentationDeliveryError>& outcome) {
  if (!outcome || outcome->kind == PresentationDeliveryError::Kind::AlreadyRecorded) return std::nullopt;
  return outcome->text();
}

}  // namespace commands

}  // namespace app_lib::companion_core::presentation_delivery
