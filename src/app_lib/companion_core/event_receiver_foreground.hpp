#pragma once
// The native action of a presentation step, asked for by the overlay page once it has drawn and
// acknowledged the step (desktop_foreground_action): the step is claimed so its action runs at
// most once, foreground input is serialised behind one lock, the action goes to the desktop
// actions, and its result is recorded where the waiting /events request and the receipt find it.
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "shell/app.hpp"
#include "app_lib/companion_core/presentation_delivery/registry.hpp"

namespace app_lib::lib {
struct ForegroundInteraction;
}

namespace app_lib::companion_core::event_receiver_foreground {

inline constexpr std::string_view kLogTarget = "app_lib::companion_core::event_receiver_foreground";
using presentation_delivery::PresentationDeliveryError;
using presentation_delivery::PresentationDeliveryRegistry;

// What a successful claim hands the run.
struct ForegroundClaim {
  std::shared_ptr<std::atomic<bool>> cancel_flag;
  std::optional<std::string> scope_id;
  std::optional<std::chrono::steady_clock::time_point> capture_deadline;
  std::optional<std::pair<std::int64_t, std::uint64_t>> expected_native_target;
};

// Actions whose target is an element, a command or a window rather than a visible point.
bool interaction_needs_no_point(std::string_view action, const nlohmann::json& params);
// Actions addressed without the visible point: the window test before input is skipped.
bool addressed_without_visible_point(std::string_view action, const nlohmann::json& params);

// The step is the one the overlay drew for this action, still valid, and not claimed before.
boost::asio::awaitable<std::expected<ForegroundClaim, PresentationDeliveryError>> claim_foreground_step(
    PresentationDeliveryRegistry& registry, const lib::ForegroundInteraction& interaction, bool sender_matches);
// Records the action's report on the presentation and its receipt.
boost::asio::awaitable<std::optional<PresentationDeliveryError>> record_native_interaction_result(
    PresentationDeliveryRegistry& registry, const lib::ForegroundInteraction& interaction, nlohmann::json report);

// The compact report of an action's result that the step records (scalars of the listed keys,
// strings of at most 160 bytes, and three small nested objects).
nlohmann::json action_report(const nlohmann::json& result);
// "<target_paste_verification>/<target_paste_readback or ->", or "-".
std::string paste_log_summary(const nlohmann::json& result);

// The parameters as one log line: texts replaced by their UTF-16 length, expectations by a
// mark, at most 300 characters.
std::string summarize_params_for_log(const nlohmann::json& params);

// The body of desktop_foreground_action: the action's result, or the refusal's text.
boost::asio::awaitable<std::expected<nlohmann::json, std::string>> run_foreground_action(
    shell::App app, std::string window_label, std::shared_ptr<PresentationDeliveryRegistry> registry,
    lib::ForegroundInteraction interaction);

}  // namespace app_lib::companion_core::event_receiver_foreground
