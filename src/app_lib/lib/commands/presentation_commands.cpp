// The overlay pages' presentation reports: acknowledgements, paint failures, step progress and
// cancellation, and the page's wait for a step to finish.
#include "app_lib/companion_core/event_receiver_foreground.hpp"
#include "app_lib/companion_core/presentation_delivery/commands.hpp"
#include "app_lib/companion_core/presentation_delivery/waiter.hpp"
#include "app_lib/lib/argument_records.hpp"
#include "app_lib/lib/commands/define.hpp"
#include "app_lib/lib/commands/define_async.hpp"
#include "app_lib/lib/commands/modules.hpp"

namespace app_lib::lib::commands {

namespace {

namespace pdel = companion_core::presentation_delivery;
using DeliveryRegistry = pdel::PresentationDeliveryRegistry;
using PresentationAnswer = std::expected<void, std::string>;

boost::asio::awaitable<PresentationAnswer> acknowledge(CallingWindow window, std::shared_ptr<DeliveryRegistry> registry,
                                           pdel::PresentationAcknowledgement acknowledgement) {
  auto running = pdel::commands::acknowledge(window.app, window.label, std::move(registry), std::move(acknowledgement));
  co_return co_await std::move(running);
}

boost::asio::awaitable<PresentationAnswer> fail(CallingWindow window, std::shared_ptr<DeliveryRegistry> registry, pdel::PresentationFailure failure) {
  auto running = pdel::commands::fail(window.app, window.label, std::move(registry), std::move(failure));
  co_return co_await std::move(running);
}

boost::asio::awaitable<PresentationAnswer> cancel(CallingWindow window, std::shared_ptr<DeliveryRegistry> registry,
                                      std::string presentation_id, std::string execution_id, std::uint64_t owner_epoch,
                                      std::optional<std::string> reason) {
  auto running = pdel::commands::cancel(window.app, window.label, std::move(registry), std::move(presentation_id),
                                      std::move(execution_id), owner_epoch, std::move(reason));
  co_return co_await std::move(running);
}

boost::asio::awaitable<PresentationAnswer> progress(CallingWindow window, std::shared_ptr<DeliveryRegistry> registry, pdel::StepProgress report) {
  auto running = pdel::commands::report_progress(window.app, window.label, std::move(registry), std::move(report));
  co_return co_await std::move(running);
}

boost::asio::awaitable<std::expected<bool, std::string>> await_step(CallingWindow window,
                                                                  std::shared_ptr<DeliveryRegistry> registry,
                                                                  lib::StepWait wait) {
  auto running = pdel::commands::await_step(window.app, window.label, std::move(registry), std::move(wait));
  co_return co_await std::move(running);
}

boost::asio::awaitable<std::expected<nlohmann::json, std::string>> foreground_action(
    CallingWindow window, std::shared_ptr<DeliveryRegistry> registry, lib::ForegroundInteraction interaction) {
  auto running = companion_core::event_receiver_foreground::run_foreground_action(window.app, window.label,
                                                                                 std::move(registry), std::move(interaction));
  co_return co_await std::move(running);
}

}  // namespace

void register_presentation_commands(CommandTable& table) {
  const nlohmann::json ack_example = {{"presentationId", "p"}, {"executionId", "e"}, {"stepId", "s"},
                                      {"displayId", 1},        {"state", "rendered"}, {"ownerEpoch", 0}};
  table.add(async("acknowledge_presentation_delivery", &acknowledge, Window{}, State<DeliveryRegistry>{"registry"},
                  Json<pdel::PresentationAcknowledgement>{"acknowledgement", "PresentationAcknowledgement", ack_example}));
  const nlohmann::json failure_example = {{"presentationId", "p"}, {"executionId", "e"}, {"stepId", "s"},
                                          {"displayId", 1},        {"ownerEpoch", 0},     {"reason", "r"}};
  table.add(async("fail_presentation_delivery", &fail, Window{}, State<DeliveryRegistry>{"registry"},
                  Json<pdel::PresentationFailure>{"failure", "PresentationFailure", failure_example}));
  table.add(async("cancel_presentation_delivery", &cancel, Window{}, State<DeliveryRegistry>{"registry"},
                  Json<std::string>{"presentationId"}, Json<std::string>{"executionId"},
                  Json<std::uint64_t>{"ownerEpoch"}, Json<std::optional<std::string>>{"reason"}));
  const nlohmann::json progress_example = {{"presentationId", "p"}, {"executionId", "e"}, {"stepId", "s"},
                                           {"displayId", 1},        {"ownerEpoch", 0},     {"component", "step"},
                                           {"state", "started"}};
  table.add(async("report_presentation_step_progress", &progress, Window{}, State<DeliveryRegistry>{"registry"},
                  Json<pdel::StepProgress>{"progress", "StepProgress", progress_example}));
  const nlohmann::json wait_example = {{"presentationId", "p"}, {"executionId", "e"}, {"stepId", "s"},
                                       {"displayId", 1},        {"ownerEpoch", 0}};
  table.add(async("await_presentation_step", &await_step, Window{}, State<DeliveryRegistry>{"registry"},
                  Json<lib::StepWait>{"progress", "StepWait", wait_example}));
  const nlohmann::json interaction_example = {{"presentationId", "p"}, {"executionId", "e"}, {"stepId", "s"},
                                              {"displayId", 1},        {"ownerEpoch", 0},     {"action", "press_key"},
                                              {"params", nullptr}};
  table.add(async("desktop_foreground_action", &foreground_action, Window{}, State<DeliveryRegistry>{"registry"},
                  Json<lib::ForegroundInteraction>{"interaction", "ForegroundInteraction", interaction_example}));
}

}  // namespace app_lib::lib::commands
