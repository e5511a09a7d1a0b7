#pragma once
// The presentation delivery registry: the pending-step table of the presentations the overlays
// are playing, each presentation's delivery progress, and the receipt store that keeps every
// presentation's receipt in memory and on disk.
//
// Thread contract: every member may be used from any thread or task. Lock order: the four locks
// (the pending-step table, a presentation's progress, a step's foreground operation and the
// receipt store) are never held together; each is taken for one short section and released before
// the next is taken. The receipt store's lock is asynchronous and is held across its file work;
// the other three are blocking locks never held across an await.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/async/clock.hpp"
#include "base/async/event.hpp"
#include "base/async/mutex.hpp"
#include "app_lib/companion_core/event_receiver/presentation_steps.hpp"
#include "app_lib/companion_core/presentation_delivery/delivery_error.hpp"

namespace app_lib::companion_core::presentation_delivery {

using Clock = base::async::Clock;
using StepExpectation = event_receiver::StepExpectation;
using AcknowledgementPlan = event_receiver::AcknowledgementPlan;

// Whole milliseconds of a duration (0 for a negative one).
inline std::uint64_t whole_ms(Clock::Duration d) {
  if (d.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

enum class AcknowledgementState { Rendered, Completed };
std::string_view state_name(AcknowledgementState state);  // "Rendered" / "Completed"

// What the acknowledgements, failures and cancellations of one presentation have recorded.
struct DeliveryProgress {
  bool cancelled = false;
  std::optional<std::pair<std::string, std::string>> paint_failure;  // step id, reason
  std::set<std::pair<std::string, AcknowledgementState>> acknowledged;
  // Acknowledged pairs whose receipt update is still running: an identical acknowledgement waits
  // for its outcome before it answers.
  std::set<std::pair<std::string, AcknowledgementState>> recording;
  std::map<std::string, bool> pending;  // step id -> not yet rendered
  std::optional<std::uint32_t> final_rendered_display_id;
  std::optional<Clock::TimePoint> first_paint_at;
  std::optional<Clock::TimePoint> completed_at;
  std::optional<std::uint64_t> accepted_ms;  // registration to the hand-over
  std::optional<nlohmann::json> interaction_result;  // the latest native action's report
  std::vector<std::pair<std::string, nlohmann::json>> native_results;  // step id, report
};

// The native action of a step, as the acknowledgement of its rendering records it.
struct ForegroundOperation {
  std::mutex mutex;
  std::string action;
  std::optional<event_receiver::ExpectedElement> expected_element;
  std::optional<std::uint32_t> rendered_display_id;
  std::optional<nlohmann::json> rendered_params;
  std::optional<std::pair<std::int64_t, std::uint64_t>> expected_window;  // process id, window
  bool claimed = false;  // its action ran (or was tried) once
};

// One registered presentation, shared by the slots of its steps.
class PendingDelivery {
 public:
  std::string presentation_id;
  std::string execution_id;
  std::string final_step_id;
  std::optional<std::string> scope_id;
  std::vector<std::string> step_ids;
  std::vector<std::string> native_step_ids;
  std::vector<std::string> press_ui_element_step_ids;
  bool completion_requested = false;
  std::uint64_t owner_epoch = 0;
  Clock::TimePoint accepted_at{};  // registration instant
  std::shared_ptr<std::atomic<bool>> stop_flag = std::make_shared<std::atomic<bool>>(false);

  // Runs `f(progress)` under the progress lock.
  template <class F>
  auto with_progress(F&& f) {
    std::lock_guard lock(mutex_);
    return f(progress_);
  }
  DeliveryProgress progress() const {
    std::lock_guard lock(mutex_);
    return progress_;
  }
  // The signal of the next change: take it before looking at the progress, then wait on it.
  std::shared_ptr<base::async::Event> change_signal() const;
  // Wakes every task waiting on the presentation.
  void notify();

 private:
  mutable std::mutex mutex_;
  DeliveryProgress progress_;
  mutable std::shared_ptr<base::async::Event> signal_ = std::make_shared<base::async::Event>();
};

// A task waiting for a presentation's outcome, held in the registry's waiter table: cancelling
// the whole registry raises its flag and wakes it, whatever became of its presentation.
class DeliveryWaiter {
 public:
  bool cancelled() const;
  // Raises the flag and wakes the waiting task.
  void cancel();
  // The signal of the next change: take it before looking at the flag, then wait on it.
  std::shared_ptr<base::async::Event> change_signal() const;

 private:
  mutable std::mutex mutex_;
  bool cancelled_ = false;
  std::shared_ptr<base::async::Event> signal_ = std::make_shared<base::async::Event>();
};

// JSON equality that keeps representations apart: 10 and 10.0 differ (the page must send back
// the very parameters it drew with).
bool same_json(const nlohmann::json& a, const nlohmann::json& b);

// One step's slot in the pending-step table.
struct PendingStep {
  std::optional<std::uint32_t> target_display_id;  // the only display that may report it
  bool owner_window_only = false;                  // no display: only the owner window may
  StepExpectation expectation;
  std::shared_ptr<PendingDelivery> presentation;
  std::shared_ptr<ForegroundOperation> foreground;  // steps with a native action
};

// The pending entry of a plan: the presentation and one slot per step, in step order.
std::shared_ptr<PendingDelivery> make_pending_delivery(const AcknowledgementPlan& plan, const std::string& execution_id,
                                                       std::optional<std::string> scope_id, std::uint64_t owner_epoch,
                                                       Clock::TimePoint now);

// One presentation's stored receipt and request.
struct Record {
  std::string execution_id;
  std::string presentation_id;
  std::string fingerprint;
  nlohmann::json event;
  nlohmann::json receipt;
  std::uint64_t updated_ms = 0;
  bool observed = false;
};

struct ReceiptStore {
  std::optional<std::filesystem::path> folder;
  std::unordered_map<std::string, Record> records;
  bool configured = false;
};

class PresentationDeliveryRegistry {
 public:
  using StepKey = std::tuple<std::string, std::string, std::string>;  // presentation, execution, step

  explicit PresentationDeliveryRegistry(Clock* clock = nullptr);

  Clock& clock() const { return *clock_; }
  std::uint64_t now_unix_ms() const;

  // ---- the pending-step table (its lock is held only inside these) ----
  // Inserts one slot per step of `entry`; false (nothing inserted) when a slot of the same
  // presentation and execution is already there, whatever its step.
  bool insert_delivery(const std::shared_ptr<PendingDelivery>& entry, const AcknowledgementPlan& plan);
  std::optional<PendingStep> find_step(const std::string& presentation_id, const std::string& execution_id,
                                       const std::string& step_id) const;
  // The first delivery of the pair, whatever the step.
  std::shared_ptr<PendingDelivery> find_delivery(const std::string& presentation_id,
                                                 const std::string& execution_id) const;
  // Every distinct delivery, in table order.
  std::vector<std::shared_ptr<PendingDelivery>> deliveries() const;
  // Removes the slots that hold this very entry.
  void remove_delivery(const PendingDelivery* entry);
  // Takes every slot out of the table, in table order.
  std::vector<PendingStep> drain();
  std::size_t pending_steps() const;

  // ---- the waiter table (under the same lock) ----
  // Registers `waiter` under `key`, replacing an older one.
  void add_waiter(const std::string& key, std::shared_ptr<DeliveryWaiter> waiter);
  // Removes the entry under `key` only when it is this very waiter; true when it was.
  bool remove_waiter(const std::string& key, const DeliveryWaiter* waiter);
  std::shared_ptr<DeliveryWaiter> find_waiter(const std::string& key) const;
  // Takes every waiter out of the table.
  std::vector<std::shared_ptr<DeliveryWaiter>> drain_waiters();
  std::size_t waiter_count() const;

  // ---- the receipt store: held only by the receipt operations ----
  base::async::AsyncMutex receipt_lock;
  ReceiptStore store;  // guarded by receipt_lock

  // Tests: awaited by an acknowledgement's receipt update (outside the receipt lock) before it
  // writes the receipt; an error it answers is the update's outcome, as a failed write's is.
  // Set before the registry is used.
  std::function<boost::asio::awaitable<std::optional<PresentationDeliveryError>>(const std::string& step_id)>
      receipt_update_hook;

 private:
  Clock* clock_;
  mutable std::mutex pending_mutex_;
  std::map<StepKey, PendingStep> pending_;
  std::map<std::string, std::shared_ptr<DeliveryWaiter>> waiters_;
};

// The slots of `entry` leave the table unless the presentation has a receipt.
boost::asio::awaitable<void> release_delivery_entry(PresentationDeliveryRegistry& registry,
                                                    std::shared_ptr<PendingDelivery> entry);
// The final step, or a press_ui_element step.
bool completion_step_allowed(const PendingDelivery& entry, const std::string& step_id);

// The pending step or NotPending.
std::expected<PendingStep, PresentationDeliveryError> find_step_entry(const PresentationDeliveryRegistry& registry,
                                                                     const std::string& presentation_id,
                                                                     const std::string& execution_id,
                                                                     const std::string& step_id);

// Records that the step failed to paint: stops the presentation, fails its receipt, wakes it.
boost::asio::awaitable<std::optional<PresentationDeliveryError>> record_paint_failure(
    PresentationDeliveryRegistry& registry, std::string presentation_id, std::string execution_id,
    std::string step_id, std::uint64_t owner_epoch, std::uint32_t display_id, bool sender_is_owner,
    std::string reason);

// The service could not deliver the presentation: its current step (the first its receipt does
// not have finished, else its first) fails with `reason`, its stop flag is raised, its receipt
// fails by the step report rule and the tasks waiting on it wake. A pair that matches no pending
// delivery, or one that already ended, is logged and changes nothing.
inline constexpr std::string_view kMessagesLogTarget = "app_lib::companion_core::presentation_delivery_messages";
boost::asio::awaitable<void> record_service_failure(PresentationDeliveryRegistry& registry, std::string presentation_id,
                                                    std::string execution_id, std::string reason);

// Removes the presentation's slots when it has no receipt.
boost::asio::awaitable<void> forget_unreceipted(PresentationDeliveryRegistry& registry,
                                                std::shared_ptr<PendingDelivery> presentation);

namespace cancellation {
inline constexpr std::string_view kLogTarget = "app_lib::companion_core::presentation_delivery::cancellation";
// Stops one pending presentation: stop flag, cancellation receipt, progress cancelled, waiters
// woken, unreceipted slots forgotten. A pair that matches nothing is ignored.
boost::asio::awaitable<void> cancel_presentation(PresentationDeliveryRegistry& registry, std::string presentation_id,
                                                 std::string execution_id);
// Stops every pending presentation of the execution (it was cancelled).
boost::asio::awaitable<void> cancel_execution(PresentationDeliveryRegistry& registry, std::string execution_id);
// Stops every pending presentation, cancels every waiter and empties both tables.
boost::asio::awaitable<void> cancel_task(PresentationDeliveryRegistry& registry);
}  // namespace cancellation

inline constexpr std::string_view kLogTarget = "app_lib::companion_core::presentation_delivery";

}  // namespace app_lib::companion_core::presentation_delivery
