#pragma once
// The receiver's fixed replies for presentation deliveries, forwards and capture refusals, and
// the DOM notice that tells every page a presentation delivery failed.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "shell/app.hpp"
#include "app_lib/companion_core/presentation_delivery/delivery_error.hpp"

namespace app_lib::companion_core::ws_client::sender {
struct WsSendError;
}
namespace app_lib::companion_core::capture_registry {
struct CaptureRegistryError;
}

namespace app_lib::companion_core::event_receiver_events {

inline constexpr std::string_view kLogTarget = "app_lib::companion_core::event_receiver_events";
inline constexpr std::string_view kDeliveryFailedEvent = "korvel:presentation-delivery-failed";

using Reply = std::pair<unsigned, nlohmann::json>;

using PresentationDeliveryError = presentation_delivery::PresentationDeliveryError;

// The variant's message ("presentation step {step} failed to paint: {reason}" for PaintFailed).
std::string delivery_error_text(const PresentationDeliveryError& error);
// {error, failure (PaintFailed: {reason, step_id}, else null), kind, retriable: false}.
Reply ack_rejected_reply(const PresentationDeliveryError& error);
// 503 {error: "failed to forward event", kind: transport_*, retriable: true}.
Reply forward_error_reply(const ws_client::sender::WsSendError& error);
// With a refusal: 400 {error: message, kind: capture_*, retriable: false}; without: 503
// {error: message, kind: "capture_registry_unavailable", retriable: true}.
Reply capture_rejection_reply(const capture_registry::CaptureRegistryError* refusal, std::string_view message);

// Sets `delivery_id` in `data`.
void delivery_id_field(const std::string& delivery_id, nlohmann::json& data);

// Dispatches "korvel:presentation-delivery-failed" with the detail {executionId, outcome,
// playbackAttempt (or null), presentationId} in every open webview; a window that cannot take
// it is passed over.
void dispatch_delivery_failed_event(shell::App& app, const std::string& presentation_id,
                                    const std::string& execution_id, std::optional<std::uint64_t> playback_attempt,
                                    const std::string& outcome);

}  // namespace app_lib::companion_core::event_receiver_events
