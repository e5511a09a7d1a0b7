#pragma once
// After an owner change, presentations issued under an older owner epoch can no longer be
// acknowledged: they are cancelled and every page is told.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "shell/app.hpp"

namespace app_lib::owner {

inline constexpr std::string_view kStaleTaskLog = "app_lib::owner";

// A presentation step awaiting delivery or acknowledgement, as the presentation delivery
// registry holds it.
struct PendingPresentation {
  std::string presentation_id;
  std::string execution_id;
  std::uint64_t owner_epoch = 0;
};

// What the owner change needs of the presentation delivery registry. The registry manages one of
// these with the shell when it is created; while none is managed an owner change cancels nothing.
struct PresentationDelivery {
  // Where the task runs; the process's asynchronous runtime when empty.
  boost::asio::any_io_executor executor;
  // Copies the pending presentations while holding the registry's asynchronous lock.
  std::function<boost::asio::awaitable<std::vector<PendingPresentation>>()> pending;
  // Cancels one presentation (presentation id, execution id); finishes once it is cancelled.
  // Finding nothing to cancel is not an error.
  std::function<boost::asio::awaitable<void>(std::string, std::string)> cancel;
};

// Collects the (presentation id, execution id) pairs pending under another epoch than
// `new_epoch`, cancels them one after the other, then dispatches
// "korvel:presentation-delivery-failed" (outcome "cancelled", playbackAttempt null) for each pair
// in every open webview. Reports nothing and lets no failure out.
boost::asio::awaitable<void> cancel_stale_owner_presentations(shell::App app,
                                                              std::shared_ptr<const PresentationDelivery> registry,
                                                              std::uint64_t new_epoch);

// Starts the task on the registry's executor without waiting for it.
void spawn_stale_presentation_cancel(shell::App app, std::shared_ptr<const PresentationDelivery> registry,
                                     std::uint64_t new_epoch);

}  // namespace app_lib::owner
