#include "app_lib/companion_core/presentation_delivery/waiter.hpp"

#include <atomic>
#include <fmt/format.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/async/race.hpp"
#include "base/async/runtime.hpp"
#include "app_lib/companion_core/presentation_delivery/acknowledgement_display.hpp"
#include "app_lib/companion_core/presentation_delivery/receipts.hpp"

namespace app_lib::companion_core::presentation_delivery {

using boost::asio::awaitable;
using nlohmann::json;

namespace {

// The executor still runs tasks: its io_context has not been stopped.
bool runtime_running(const boost::asio::any_io_executor& executor) {
  if (!executor) return false;
  const auto* io = executor.target<boost::asio::io_context::executor_type>();
  return io && !io->context().stopped();
}

awaitable<void> wait_either(std::shared_ptr<base::async::Event> a, std::shared_ptr<base::async::Event> b) {
  auto first = a->wait();
  auto second = b->wait();
  (void)co_await base::async::detail::race(std::move(first), std::move(second));
}

// The receipt decides: true (finished), false (ended otherwise or another attempt), none (wait on).
std::optional<bool> step_outcome(const json& receipt, const lib::StepWait& wait) {
  // A whole non-negative number, however the JSON stores it.
  const auto attempt = receipt.find("playback_attempt");
  if (attempt == receipt.end() || !attempt->is_number_integer() ||
      (!attempt->is_number_unsigned() && attempt->get<std::int64_t>() < 0) ||
      attempt->get<std::uint64_t>() != wait.playback_attempt)
    return false;
  const auto status = receipt.find("status");
  if (status != receipt.end() && status->is_string()) {
    const auto& s = status->get_ref<const std::string&>();
    if (s == "cancelled" || s == "unknown" || s == "failed") return false;
  }
  const auto steps = receipt.find("steps");
  if (steps != receipt.end() && steps->is_array()) {
    for (const auto& step : *steps) {
      if (!step.is_object()) continue;
      const auto id = step.find("step_id");
      const auto state = step.find("step");
      if (id != step.end() && id->is_string() && *id == wait.step_id && state != step.end() && state->is_string() &&
          *state == "finished")
        return true;
    }
  }
  return std::nullopt;
}

std::string next_waiter_key(const lib::StepWait& wait) {
  static std::atomic<std::uint64_t> sequence{0};
  return fmt::format("step-wait\x1f{}\x1f{}\x1f{}\x1f{}", wait.presentation_id, wait.execution_id, wait.step_id,
                     sequence.fetch_add(1) + 1);
}

}  // namespace

PendingEntryGuard::PendingEntryGuard(boost::asio::any_io_executor executor,
                                     std::shared_ptr<PresentationDeliveryRegistry> registry,
                                     std::shared_ptr<PendingDelivery> presentation)
    : executor_(std::move(executor)), registry_(std::move(registry)), presentation_(std::move(presentation)) {}

PendingEntryGuard::~PendingEntryGuard() {
  if (!presentation_ || !registry_ || !runtime_running(executor_)) return;
  base::async::spawn(executor_, waiter_cleanup::forget_entry_task(std::move(registry_), std::move(presentation_)),
                     kWaiterLogTarget);
}

WaiterGuard::WaiterGuard(boost::asio::any_io_executor executor, std::string key,
                         std::shared_ptr<PresentationDeliveryRegistry> registry, std::shared_ptr<DeliveryWaiter> waiter)
    : executor_(std::move(executor)), key_(std::move(key)), registry_(std::move(registry)), waiter_(std::move(waiter)) {}

WaiterGuard::~WaiterGuard() {
  if (!waiter_ || !registry_ || !runtime_running(executor_)) return;
  base::async::spawn(executor_,
                     waiter_cleanup::remove_waiter_task(std::move(registry_), std::move(key_), std::move(waiter_)),
                     kWaiterLogTarget);
}

namespace waiter_cleanup {

awaitable<void> forget_entry_task(std::shared_ptr<PresentationDeliveryRegistry> registry,
                                  std::shared_ptr<PendingDelivery> presentation) {
  auto forgetting = forget_unreceipted(*registry, std::move(presentation));
  co_await std::move(forgetting);
}

awaitable<void> remove_waiter_task(std::shared_ptr<PresentationDeliveryRegistry> registry, std::string key,
                                   std::shared_ptr<DeliveryWaiter> waiter) {
  registry->remove_waiter(key, waiter.get());
  co_return;
}

}  // namespace waiter_cleanup

namespace commands {

awaitable<std::expected<bool, std::string>> await_step(shell::App app, std::string window_label,
                                                       std::shared_ptr<PresentationDeliveryRegistry> registry,
                                                       lib::StepWait wait) {
  auto owner = verify_acknowledgement_display(app, window_label, wait.display_id, wait.owner_epoch);
  if (!owner) co_return std::unexpected(owner.error());
  auto attempting =
      receipts::step_playback_attempt(*registry, wait.presentation_id, wait.execution_id, wait.playback_attempt);
  if (auto stale = co_await std::move(attempting)) co_return std::unexpected(stale->text());
  auto step = find_step_entry(*registry, wait.presentation_id, wait.execution_id, wait.step_id);
  if (!step) co_return std::unexpected(step.error().text());
  const std::shared_ptr<PendingDelivery> presentation = step->presentation;

  // Registered so that cancelling everything pending wakes this wait too.
  auto waiter = std::make_shared<DeliveryWaiter>();
  const std::string key = next_waiter_key(wait);
  registry->add_waiter(key, waiter);
  WaiterGuard guard(co_await boost::asio::this_coro::executor, key, registry, waiter);

  base::async::Clock& clock = registry->clock();
  for (;;) {
    // Signals first, so that a change made while the receipt is read is not missed.
    auto changed = presentation->change_signal();
    auto cancelled = waiter->change_signal();
    if (waiter->cancelled()) co_return false;
    auto looking = receipts::lookup_receipt(*registry, wait.presentation_id, wait.execution_id, false);
    auto receipt = co_await std::move(looking);
    if (!receipt) co_return true;
    if (auto outcome = step_outcome(*receipt, wait)) co_return *outcome;
    auto waiting = base::async::with_timeout(clock, kStepWaitRecheck, wait_either(changed, cancelled));
    (void)co_await std::move(waiting);
  }
}

}  // namespace commands

}  // namespace app_lib::companion_core::presentation_delivery
