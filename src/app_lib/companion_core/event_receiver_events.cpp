#include "app_lib/companion_core/event_receiver_events.hpp"

#include <nlohmann/json.hpp>

namespace app_lib::companion_core::event_receiver_events {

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
