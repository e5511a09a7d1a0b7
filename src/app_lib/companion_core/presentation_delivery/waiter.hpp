#pragma once
// Waiting on a presentation from the overlay page (the step wait command), and the guards that
// keep a dropped wait from leaving entries behind: a guard that is destroyed without being
// dismissed starts a clean-up task on its runtime, or, when the runtime has stopped (the program
// is exiting), only lets go of what it holds.
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "shell/app.hpp"
#include "app_lib/lib/argument_records.hpp"
#include "app_lib/companion_core/presentation_delivery/registry.hpp"

namespace app_lib::companion_core::presentation_delivery {

inline constexpr std::string_view kWaiterLogTarget = "app_lib::companion_core::presentation_delivery::waiter";

// Held by the delivery path while it waits for a presentation's acknowledgement.
class PendingEntryGuard {
 public:
  PendingEntryGuard(boost::asio::any_io_executor executor, std::shared_ptr<PresentationDeliveryRegistry> registry,
                    std::shared_ptr<PendingDelivery> presentation);
  ~PendingEntryGuard();
  PendingEntryGuard(const PendingEntryGuard&) = delete;
  PendingEntryGuard& operator=(const PendingEntryGuard&) = delete;
  // The holder released the entry itself: nothing is left to clean up.
  void dismiss() { presentation_.reset(); }

 private:
  boost::asio::any_io_executor executor_;
  std::shared_ptr<PresentationDeliveryRegistry> registry_;
  std::shared_ptr<PendingDelivery> presentation_;
};

// Held with a waiter registered in the waiter table; its destruction takes the entry out again.
class WaiterGuard {
 public:
  WaiterGuard(boost::asio::any_io_executor executor, std::string key,
              std::shared_ptr<PresentationDeliveryRegistry> registry, std::shared_ptr<DeliveryWaiter> waiter);
  ~WaiterGuard();
  WaiterGuard(const WaiterGuard&) = delete;
  WaiterGuard& operator=(const WaiterGuard&) = delete;

 private:
  boost::asio::any_io_executor executor_;
  std::string key_;
  std::shared_ptr<PresentationDeliveryRegistry> registry_;
  std::shared_ptr<DeliveryWaiter> waiter_;
};

namespace waiter_cleanup {
// Forgets the presentation's pending entries unless it has a receipt.
boost::asio::awaitable<void> forget_entry_task(std::shared_ptr<PresentationDeliveryRegistry> registry,
                                               std::shared_ptr<PendingDelivery> presentation);
// Removes the waiter-table entry under `key` when it is still this very waiter.
boost::asio::awaitable<void> remove_waiter_task(std::shared_ptr<PresentationDeliveryRegistry> registry,
                                                std::string key, std::shared_ptr<DeliveryWaiter> waiter);
}  // namespace waiter_cleanup

namespace commands {
// How long a wait sleeps before it reads the receipt again without being woken.
inline constexpr auto kStepWaitRecheck = std::chrono::seconds(30);

// await_presentation_step: true once the receipt shows the step finished (or the presentation
// keeps no receipt), false once the presentation ended otherwise, was cancelled or is played
// by a newer attempt; the refusal's text when the page may not ask.
boost::asio::awaitable<std::expected<bool, std::string>> await_step(
    shell::App app, std::string window_label, std::shared_ptr<PresentationDeliveryRegistry> registry,
    lib::StepWait wait);
}  // namespace commands

}  // namespace app_lib::companion_core::presentation_delivery
