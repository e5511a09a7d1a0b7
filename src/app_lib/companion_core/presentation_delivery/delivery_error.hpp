#pragma once
// The ways a presentation delivery ends badly, shared by the receiver, the receipts and the
// commands of the overlay pages: each variant's text, and the receiver's status and kind for it.
#include <optional>
#include <string>
#include <string_view>

namespace app_lib::companion_core::presentation_delivery {

struct PresentationDeliveryError {
  enum class Kind {
    Cancelled,
    AlreadyRecorded,
    InvalidRequest,
    PaintFailed,
    StaleOwnerEpoch,
    FirstPaintTimeout,
    AckTimeout,
    NotPending,
    WrongDisplay,
    ForegroundAlreadyClaimed,
    ForegroundNotRendered,
    ForegroundStepMismatch,
    ForegroundParametersMismatch,
    NotFinalStep,
  };
  PresentationDeliveryError(Kind kind = Kind::InvalidRequest, std::string step_id = {}, std::string reason = {})
      : kind(kind), step_id(std::move(step_id)), reason(std::move(reason)) {}

  Kind kind;
  std::string step_id;  // PaintFailed
  std::string reason;   // PaintFailed

  static PresentationDeliveryError paint_failed(std::string step_id, std::string reason) {
    return PresentationDeliveryError{Kind::PaintFailed, std::move(step_id), std::move(reason)};
  }
  // "presentation step {step_id} failed to paint: {reason}" for PaintFailed.
  std::string text() const;
  // The receiver's reply status and `kind` for the error.
  unsigned http_status() const;
  std::string_view receiver_kind() const;
};

using DeliveryError = PresentationDeliveryError;

namespace commands {
// What the page is answered for a recording's outcome: nothing for success and for
// AlreadyRecorded (a repeated report succeeds), the error's text otherwise.
std::optional<std::string> acknowledgement_result(const std::optional<PresentationDeliveryError>& outcome);
}  // namespace commands

}  // namespace app_lib::companion_core::presentation_delivery
