#pragma once
// The presentation part of POST /events: receipt mode (status, wait, resume, duplicates and
// conflicts, the first receipt), the registration of a delivery that asks to be acknowledged, the
// wait for the overlay's acknowledgement with its two deadlines, and the replies.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "app_lib/companion_core/event_receiver/presentation_steps.hpp"
#include "app_lib/companion_core/presentation_delivery/registry.hpp"

namespace app_lib::companion_core::event_receiver {

struct EventReceiverState;

namespace presentations {

using Reply = std::pair<unsigned, nlohmann::json>;
using presentation_delivery::PendingDelivery;
using presentation_delivery::PresentationDeliveryRegistry;

inline constexpr std::string_view kWaiterTarget = "app_lib::companion_core::presentation_delivery::waiter";
inline constexpr std::uint64_t kRetentionMs = 60000;

// What one request's presentation flow knows of itself.
struct Flow {
  std::string execution_id;  // routed
  std::string presentation_id;  // "" when the event has none
  std::string fingerprint;      // of the event as received
  bool query = false;
  bool receipt_mode = false;
  bool resumed = false;  // a failed receipt played again
  bool cancelled = false;  // the execution is among the recently cancelled
};

Flow flow_of(const nlohmann::json& event, std::string execution_id, bool cancelled);

Reply inspect_playback_reply(const std::string& presentation_id, const std::string& execution_id);
Reply respect_stop_reply(const nlohmann::json& event, const std::string& execution_id);

// Receipt mode before validation. A reply ends the call; none goes on with the delivery path
// (`event` rewritten for a resumed playback).
boost::asio::awaitable<std::optional<Reply>> receipt_phase(EventReceiverState& state, nlohmann::json& event, Flow& flow);
// The first receipt of a new receipt-mode sequence; a reply ends the call.
boost::asio::awaitable<std::optional<Reply>> first_receipt(EventReceiverState& state, const nlohmann::json& event,
                                                          const Flow& flow);

struct Registration {
  std::shared_ptr<PendingDelivery> entry;
  std::chrono::milliseconds completion_timeout{0};
  std::chrono::milliseconds first_paint_timeout{0};
};
// Registers the plan's delivery (after retention of deliveries whose receipt ended a minute ago).
boost::asio::awaitable<std::expected<Registration, presentation_delivery::PresentationDeliveryError>> register_delivery(
    EventReceiverState& state, const AcknowledgementPlan& plan, const nlohmann::json& event, const Flow& flow,
    std::optional<std::string> scope_id);

// The acknowledgement wait of a registered delivery, its release and its reply.
boost::asio::awaitable<Reply> acknowledgement_wait(EventReceiverState& state, const Registration& registration,
                                                   const nlohmann::json& event, const Flow& flow,
                                                   std::chrono::steady_clock::time_point request_start);

// A receipt (or result) as the agent gets it: with the post-interaction capture when it needs one.
boost::asio::awaitable<Reply> playback_result(EventReceiverState& state, nlohmann::json receipt);
bool receipt_needs_post_capture(const nlohmann::json& receipt);

// The owner epoch of the application (0 without an owner state).
std::uint64_t current_owner_epoch(const EventReceiverState& state);

}  // namespace presentations
}  // namespace app_lib::companion_core::event_receiver
