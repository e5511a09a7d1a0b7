#pragma once
// Presentation receipts: the agent's durable view of a presentation (its status, each step's
// components, the advice what to do next). The reports of the overlay pages change them by the
// step report rule; a lookup marks receipts whose playback was never acknowledged.
//
// Every operation takes the registry's receipt lock for its own run only.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "app_lib/companion_core/presentation_delivery/registry.hpp"

namespace app_lib::companion_core::presentation_delivery::receipts {

inline constexpr std::string_view kLogTarget = "app_lib::companion_core::presentation_delivery::receipts";
inline constexpr std::uint64_t kReceiptWaitMs = 25000;
inline constexpr std::uint64_t kPlaybackAttemptLimit = 3;

using Outcome = std::optional<PresentationDeliveryError>;  // none: success

std::string receipt_key(std::string_view presentation_id, std::string_view execution_id);

nlohmann::json initial_step_receipts(const nlohmann::json& steps);
nlohmann::json initial_receipt(const std::string& presentation_id, const std::string& execution_id,
                               const nlohmann::json& request);
// The record of a new receipt-mode presentation (an "operate" request is stored as its mode only).
Record initial_record(const std::string& presentation_id, const std::string& execution_id, const nlohmann::json& request,
                      std::string fingerprint, std::uint64_t now_ms);

bool is_terminal_status(std::string_view status);
bool is_display_only(const nlohmann::json& request);
bool retryable_reason(const std::optional<std::string>& reason);
std::string failure_reason_or_default(const std::optional<std::string>& reason);
bool all_steps_finished(const nlohmann::json& steps);
bool any_user_action_waiting(const nlohmann::json& steps);

// The current receipt (a copy with `duplicate` = the flag), or none.
boost::asio::awaitable<std::optional<nlohmann::json>> lookup_receipt(PresentationDeliveryRegistry& registry,
                                                                    std::string presentation_id,
                                                                    std::string execution_id, bool duplicate);
// The receipt once it has settled, or as it stands after min(wait_ms, 25 s); polls every 50 ms.
boost::asio::awaitable<std::optional<nlohmann::json>> wait_for_receipt(PresentationDeliveryRegistry& registry,
                                                                      std::string presentation_id,
                                                                      std::string execution_id, std::uint64_t wait_ms,
                                                                      bool wait_through_user);
// One step report (component, state, reason) applied to the stored receipt and persisted.
boost::asio::awaitable<Outcome> build_step_receipt(PresentationDeliveryRegistry& registry, std::string presentation_id,
                                                   std::string execution_id, std::string step_id,
                                                   std::string component, std::string state,
                                                   std::optional<std::string> reason);
// The step failed; a store failure is logged.
boost::asio::awaitable<void> record_failure(PresentationDeliveryRegistry& registry, std::string presentation_id,
                                            std::string execution_id, std::string step_id, std::string reason);
// The presentation failed at its first step (the receiver's hand-over and registration failures).
boost::asio::awaitable<void> record_presentation_failure(PresentationDeliveryRegistry& registry,
                                                         std::string presentation_id, std::string execution_id,
                                                         std::optional<std::string> reason);
// The cancellation receipt (a completed receipt stays completed).
boost::asio::awaitable<void> persist_cancellation(PresentationDeliveryRegistry& registry, std::string presentation_id,
                                                  std::string execution_id);
// StaleOwnerEpoch when a stored receipt belongs to another playback attempt.
boost::asio::awaitable<Outcome> step_playback_attempt(PresentationDeliveryRegistry& registry,
                                                      std::string presentation_id, std::string execution_id,
                                                      std::uint64_t playback_attempt);
// Sets one top-level field of a stored receipt and persists it.
boost::asio::awaitable<Outcome> store_receipt(PresentationDeliveryRegistry& registry, std::string presentation_id,
                                              std::string execution_id, std::string field, nlohmann::json value);

// Ends the cursor-control request of an execution whose presentation ended.
void release_foreground_operation(const std::string& execution_id);

}  // namespace app_lib::companion_core::presentation_delivery::receipts
