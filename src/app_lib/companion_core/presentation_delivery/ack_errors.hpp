#pragma once
// Why presentation delivery refuses an acknowledgement, a failure or progress report, or a claim
// of a foreground action; each refusal's text, and the receiver's kind and status for it.
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace app_lib::companion_core::presentation_delivery {

struct PresentationAckError {
  enum class Kind {
    Cancelled, AlreadyRecorded, InvalidRequest, PaintFailed, StaleOwnerEpoch, FirstVisualTimeout, AckTimeout,
    NotPending, WrongDisplay, ForegroundAlreadyClaimed, ForegroundNotRendered, ForegroundStepMismatch,
    ForegroundParamsMismatch, CompletedNotFinal,
  };
  Kind kind = Kind::InvalidRequest;
  std::string step;    // PaintFailed only
  std::string reason;  // PaintFailed only

  static PresentationAckError paint_failed(std::string step, std::string reason) {
    return PresentationAckError{Kind::PaintFailed, std::move(step), std::move(reason)};
  }
  std::string text() const;
  // The local event receiver's `kind` code and HTTP status for the refusal.
  std::string_view receiver_kind() const;
  int http_status() const;
};

namespace commands {
// No text for success and for AlreadyRecorded; the refusal's text otherwise.
std::optional<std::string> render_ack_result(std::variant<std::monostate, PresentationAckError> outcome);
}  // namespace commands

}  // namespace app_lib::companion_core::presentation_delivery
