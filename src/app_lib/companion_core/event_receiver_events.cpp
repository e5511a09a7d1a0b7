#include "app_lib/companion_core/event_receiver_events.hpp"

#include <fmt/format.h>

#include "app_lib/companion_core/event_receiver/captures.hpp"
#include "app_lib/companion_core/ws_client/sender.hpp"

namespace app_lib::companion_core::event_receiver_events {

using nlohmann::json;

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

std::string delivery_error_text(const PresentationDeliveryError& error) {
  if (error.kind == PresentationDeliveryError::Kind::PaintFailed)
    return fmt::format("presentation step {} failed to paint: {}", error.step_id, error.reason);
  return std::string(row_of(error.kind).message);
}

Reply ack_rejected_reply(const PresentationDeliveryError& error) {
  const Row row = row_of(error.kind);
  json failure = nullptr;
  if (error.kind == PresentationDeliveryError::Kind::PaintFailed)
    failure = {{"reason", error.reason}, {"step_id", error.step_id}};
  return {row.status,
          {{"error", delivery_error_text(error)}, {"failure", failure}, {"kind", row.kind}, {"retriable", false}}};
}

Reply forward_error_reply(const ws_client::sender::WsSendError& error) {
  using K = ws_client::sender::WsSendError::Kind;
  std::string_view kind = "transport_disconnected";
  if (error.kind == K::WriteFailed) kind = "transport_write_failed";
  if (error.kind == K::TimedOut) kind = "transport_write_timeout";
  return {503, {{"error", "failed to forward event"}, {"kind", kind}, {"retriable", true}}};
}

Reply capture_rejection_reply(const capture_registry::CaptureRefusal* refusal, std::string_view message) {
  if (!refusal) return {503, {{"error", message}, {"kind", "capture_registry_unavailable"}, {"retriable", true}}};
  using K = capture_registry::CaptureRefusal::Kind;
  std::string_view kind = "capture_unknown";
  if (refusal->kind == K::ExecutionMismatch) kind = "capture_execution_mismatch";
  if (refusal->kind == K::SessionMismatch) kind = "capture_session_mismatch";
  if (refusal->kind == K::MetadataInvalid) kind = "capture_metadata_invalid";
  return {400, {{"error", message}, {"kind", kind}, {"retriable", false}}};
}

void delivery_id_field(const std::string& delivery_id, json& data) { data["delivery_id"] = delivery_id; }

void dispatch_delivery_failed_event(shell::App& app, const std::string& presentation_id,
                                    const std::string& execution_id, std::optional<std::uint64_t> playback_attempt,
                                    const std::string& outcome) {
  // A generic value: its keys in ascending byte order.
  nlohmann::ordered_json detail = {
      {"executionId", execution_id},
      {"outcome", outcome},
      {"playbackAttempt", playback_attempt ? nlohmann::ordered_json(*playback_attempt) : nlohmann::ordered_json(nullptr)},
      {"presentationId", presentation_id},
  };
  for (const auto& label : app.window_labels()) (void)app.dispatch_dom_event(label, kDeliveryFailedEvent, detail);
}

}  // namespace app_lib::companion_core::event_receiver_events
