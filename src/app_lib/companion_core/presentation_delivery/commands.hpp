#pragma once
// What the overlay pages report about the presentations they play: a step was rendered or the
// presentation completed (acknowledge), a step could not be painted (fail), a step's part made
// progress (progress), the page stops the presentation (cancel). Each report must come from the
// overlay of the display it names, under the current owner epoch and playback attempt.
#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/json/read.hpp"
#include "shell/app.hpp"
#include "app_lib/lib/first_run_records.hpp"
#include "app_lib/owner/stale_presentations.hpp"
#include "app_lib/companion_core/presentation_delivery/acknowledgement_display.hpp"
#include "app_lib/companion_core/presentation_delivery/registry.hpp"

namespace app_lib::companion_core::presentation_delivery {

inline constexpr std::string_view kCommandsTarget = "app_lib::companion_core::presentation_delivery::commands";

enum class DeliveryState { rendered, completed };

// The acknowledgement's diagnostic paint geometry (the first run's record of the same form).
using PaintGeometry = lib::PaintGeometry;

struct PresentationAcknowledgement {
  std::uint64_t playback_attempt = 1;
  std::string presentation_id;
  std::string execution_id;
  std::string step_id;
  std::uint32_t display_id = 0;
  DeliveryState state = DeliveryState::rendered;
  std::uint64_t owner_epoch = 0;
  std::optional<std::string> interaction_action;
  std::optional<nlohmann::json> interaction_params;
  std::optional<PaintGeometry> paint_geometry;
};

struct PresentationFailure {
  std::uint64_t playback_attempt = 1;
  std::string presentation_id;
  std::string execution_id;
  std::string step_id;
  std::uint32_t display_id = 0;
  std::uint64_t owner_epoch = 0;
  std::string reason;
};

struct StepProgress {
  std::string presentation_id;
  std::string execution_id;
  std::string step_id;
  std::uint32_t display_id = 0;
  std::uint64_t owner_epoch = 0;
  std::uint64_t playback_attempt = 1;
  std::string component;
  std::string state;
  std::optional<std::string> reason;
};

void json_read(const base::json::Node& node, DeliveryState& out);
void json_read(const base::json::Node& node, PresentationAcknowledgement& out);
void json_read(const base::json::Node& node, PresentationFailure& out);
void json_read(const base::json::Node& node, StepProgress& out);

// What the hit test of a rendered step aimed at a point gives: the window the step is seen over
// (process id, window) and the time its window test took (an element read not counted).
struct VisibleTarget {
  std::pair<std::int64_t, std::uint64_t> window;
  Clock::Duration hit_test_time{0};
};
// The hit test of the acknowledgement of a rendered step aimed at (x, y), or the refusal's text;
// `registry` and `acknowledgement` outlive the awaitable. Installed with the desktop services;
// without one, a step aimed at a point cannot be acknowledged as rendered.
using HitTest = std::function<boost::asio::awaitable<std::expected<VisibleTarget, std::string>>(
    const PresentationDeliveryRegistry& registry, const PresentationAcknowledgement& acknowledgement, double x,
    double y)>;
void install_hit_test(HitTest hit_test);

namespace commands {

// acknowledge_presentation_delivery: null, or the refusal's text.
boost::asio::awaitable<std::expected<void, std::string>> acknowledge(shell::App app, std::string window_label,
                                                                     std::shared_ptr<PresentationDeliveryRegistry> registry,
                                                                     PresentationAcknowledgement acknowledgement);
// fail_presentation_delivery.
boost::asio::awaitable<std::expected<void, std::string>> fail(shell::App app, std::string window_label,
                                                              std::shared_ptr<PresentationDeliveryRegistry> registry,
                                                              PresentationFailure failure);
// cancel_presentation_delivery: without a reason a cancellation, with one a failure.
boost::asio::awaitable<std::expected<void, std::string>> cancel(shell::App app, std::string window_label,
                                                                std::shared_ptr<PresentationDeliveryRegistry> registry,
                                                                std::string presentation_id, std::string execution_id,
                                                                std::uint64_t owner_epoch,
                                                                std::optional<std::string> reason);
// report_presentation_step_progress.
boost::asio::awaitable<std::expected<void, std::string>> report_progress(
    shell::App app, std::string window_label, std::shared_ptr<PresentationDeliveryRegistry> registry,
    StepProgress progress);

}  // namespace commands

// The program's registry (shared by the receiver of every companion run and the commands).
std::shared_ptr<PresentationDeliveryRegistry> process_registry();
// What an owner change needs of the registry: the pending presentations and their cancellation.
std::shared_ptr<owner::PresentationDelivery> owner_change_delivery(std::shared_ptr<PresentationDeliveryRegistry> registry);

}  // namespace app_lib::companion_core::presentation_delivery
