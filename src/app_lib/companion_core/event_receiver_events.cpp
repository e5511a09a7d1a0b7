#include "app_lib/companion_core/event_receiver_events.hpp"

#include <fmt/format.h>

#include "app_lib/companion_core/capture_registry.hpp"
#include "app_lib/companion_core/ws_client/sender.hpp"

namespace app_lib::companion_core::event_receiver_events {

using nlohmann::json;

std::string delivery_error_text(const PresentationDeliveryError& error) { return error.text(); }

Reply ack_rejected_reply(const PresentationDeliveryError& error) {
  json failure = nullptr;
  if (error.kind == PresentationDeliveryError::Kind::PaintFailed)
    failure = {{"reason", error.reason}, {"step_id", error.step_id}};
  return {error.http_status(),
          {{"error", error.text()}, {"failure", failure}, {"kind", error.receiver_kind()}, {"retriable", false}}};
}

Reply forward_error_reply(const ws_client::sender::WsSendError& error) {
  using K = ws_client::sender::WsSendError::Kind;
  std::string_view kind = "transport_disconnected";
  if (error.kind == K::WriteFailed) kind = "transport_write_failed";
  if (error.kind == K::TimedOut) kind = "transport_write_timeout";
  return {503, {{"error", "failed to forward event"}, {"kind", kind}, {"retriable", true}}};
}

Reply capture_rejection_reply(const capture_registry::CaptureRegistryError* refusal, std::string_view message) {
  if (!refusal) return {503, {{"error", message}, {"kind", "capture_registry_unavailable"}, {"retriable", true}}};
  const std::string_view kind = refusal->code();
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
