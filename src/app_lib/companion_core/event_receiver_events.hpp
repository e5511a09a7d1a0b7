#pragma once
// DOM events that the local event receiver's side of presentation delivery dispatches in pages.
#include <cstdint>
#include <optional>
#include <string>

#include "shell/app.hpp"

namespace app_lib::companion_core::event_receiver_events {

inline constexpr std::string_view kDeliveryFailedEvent = "korvel:presentation-delivery-failed";

// Dispatches "korvel:presentation-delivery-failed" with the detail {executionId, outcome,
// playbackAttempt (or null), presentationId} in every open webview; a window that cannot take
// it is passed over.
void dispatch_delivery_failed_event(shell::App& app, const std::string& presentation_id,
                                    const std::string& execution_id, std::optional<std::uint64_t> playback_attempt,
                                    const std::string& outcome);

}  // namespace app_lib::companion_core::event_receiver_events
