#include "app_lib/companion_core/presentation_delivery/registry.hpp"

#include <algorithm>

#include "base/log.hpp"
#include "app_lib/cursor_control/cursor_control.hpp"
#include "app_lib/companion_core/presentation_delivery/receipts.hpp"

namespace app_lib::companion_core::presentation_delivery {

using Kind = PresentationDeliveryError::Kind;

namespace {

}  // namespace

std::string_view state_name(AcknowledgementState state) {
  return state == AcknowledgementState::Rendered ? "Rendered" : "Completed";
}

std::shared_ptr<base::async::Event> PendingDelivery::change_signal() const {
  std::lock_guard lock(mutex_);
  return signal_;
}

void PendingDelivery::notify() {
  std::shared_ptr<base::async::Event> woken;
  {
    std::lock_guard lock(mutex_);
    woken = std::exchange(signal_, std::make_shared<base::async::Event>());
  }
  woken->set();
}

bool DeliveryWaiter::cancelled() const {
  std::lock_guard lock(mutex_);
  return cancelled_;
}

void DeliveryWaiter::cancel() {
  std::shared_ptr<base::async::Event> woken;
  {
    std::lock_guard lock(mutex_);
    cancelled_ = true;
    woken = std::exchange(signal_, std::make_shared<base::async::Event>());
  }
  woken->set();
}

std::shared_ptr<base::async::Event> DeliveryWaiter::change_signal() const {
  std::lock_guard lock(mutex_);
  return signal_;
}

bool same_json(const nlohmann::json& a, const nlohmann::json& b) {
  const bool a_float = a.is_number_float(), b_float = b.is_number_float();
  if (a.is_number() && b.is_number()) {
    if (a_float != b_float) return false;
    if (a_float) return a.get<double>() == b.get<double>();
    if (a.is_number_unsigned() && b.is_number_unsigned()) return a.get<std::uint64_t>() == b.get<std::uint64_t>();
    if (a.is_number_unsigned() || b.is_number_unsigned()) {
      // An unsigned value equals a signed one only when both are the same non-negative number.
      const auto& u = a.is_number_unsigned() ? a : b;
      const auto& i = a.is_number_unsigned() ? b : a;
      return i.get<std::int64_t>() >= 0 && static_cast<std::uint64_t>(i.get<std::int64_t>()) == u.get<std::uint64_t>();
    }
    return a.get<std::int64_t>() == b.get<std::int64_t>();
  }
  if (a.type() != b.type()) return false;
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
      if (!same_json(a[i], b[i])) return false;
    return true;
  }
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    for (auto it = a.begin(); it != a.end(); ++it) {
      auto other = b.find(it.key());
      if (other == b.end() || !same_json(*it, *other)) return false;
    }
    return true;
  }
  return a == b;
}

std::shared_ptr<PendingDelivery> make_pending_delivery(const AcknowledgementPlan& plan, const std::string& execution_id,
                                                       std::optional<std::string> scope_id, std::uint64_t owner_epoch,
                                                       Clock::TimePoint now) {
  auto entry = std::make_shared<PendingDelivery>();
  entry->presentation_id = plan.presentation_id;
  entry->execution_id = execution_id;
  entry->final_step_id = plan.steps.empty() ? std::string() : plan.steps.back().step_id;
  entry->scope_id = std::move(scope_id);
  entry->completion_requested = plan.requested == event_receiver::RequestedAcknowledgement::Completed;
  entry->owner_epoch = owner_epoch;
  entry->accepted_at = now;
  entry->with_progress([&](DeliveryProgress& p) {
    for (const auto& step : plan.steps) {
      entry->step_ids.push_back(step.step_id);
      if (step.native_action) entry->native_step_ids.push_back(step.step_id);
      if (step.native_action == "press_ui_element") entry->press_ui_element_step_ids.push_back(step.step_id);
      p.pending[step.step_id] = true;
    }
  });
  return entry;
}

PresentationDeliveryRegistry::PresentationDeliveryRegistry(Clock* clock)
    : clock_(clock ? clock : &base::async::real_clock()) {}

std::uint64_t PresentationDeliveryRegistry::now_unix_ms() const {
  const auto since = clock_->system_now().time_since_epoch();
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

bool PresentationDeliveryRegistry::insert_delivery(const std::shared_ptr<PendingDelivery>& entry,
                                                   const AcknowledgementPlan& plan) {
  std::lock_guard lock(pending_mutex_);
  for (const auto& [key, slot] : pending_) {
    if (std::get<0>(key) == entry->presentation_id && std::get<1>(key) == entry->execution_id) return false;
  }
  for (const auto& step : plan.steps) {
    PendingStep slot;
    slot.target_display_id = step.display_id;
    slot.owner_window_only = step.display_unbound;
    slot.expectation = step;
    slot.presentation = entry;
    if (step.native_action) {
      slot.foreground = std::make_shared<ForegroundOperation>();
      slot.foreground->action = *step.native_action;
      slot.foreground->expected_element = step.expected_element;
      if (step.expected_native_target)
        slot.foreground->expected_window = std::pair<std::int64_t, std::uint64_t>(step.expected_native_target->first,
                                                                                  step.expected_native_target->second);
    }
    pending_.insert_or_assign(StepKey{entry->presentation_id, entry->execution_id, step.step_id}, std::move(slot));
  }
  return true;
}

std::optional<PendingStep> PresentationDeliveryRegistry::find_step(const std::string& presentation_id,
                                                                   const std::string& execution_id,
                                                                   const std::string& step_id) const {
  std::lock_guard lock(pending_mutex_);
  auto it = pending_.find(StepKey{presentation_id, execution_id, step_id});
  if (it == pending_.end()) return std::nullopt;
  return it->second;
}

std::shared_ptr<PendingDelivery> PresentationDeliveryRegistry::find_delivery(const std::string& presentation_id,
                                                                             const std::string& execution_id) const {
  std::lock_guard lock(pending_mutex_);
  for (const auto& [key, slot] : pending_) {
    if (std::get<0>(key) == presentation_id && std::get<1>(key) == execution_id) return slot.presentation;
  }
  return nullptr;
}

std::vector<std::shared_ptr<PendingDelivery>> PresentationDeliveryRegistry::deliveries() const {
  std::vector<std::shared_ptr<PendingDelivery>> out;
  std::lock_guard lock(pending_mutex_);
  for (const auto& [key, slot] : pending_) {
    if (std::find(out.begin(), out.end(), slot.presentation) == out.end()) out.push_back(slot.presentation);
  }
  return out;
}

void PresentationDeliveryRegistry::remove_delivery(const PendingDelivery* entry) {
  std::lock_guard lock(pending_mutex_);
  std::erase_if(pending_, [entry](const auto& item) { return item.second.presentation.get() == entry; });
}

std::vector<PendingStep> PresentationDeliveryRegistry::drain() {
  std::map<StepKey, PendingStep> taken;
  {
    std::lock_guard lock(pending_mutex_);
    taken.swap(pending_);
  }
  std::vector<PendingStep> out;
  for (auto& [key, slot] : taken) out.push_back(std::move(slot));
  return out;
}

std::size_t PresentationDeliveryRegistry::pending_steps() const {
  std::lock_guard lock(pending_mutex_);
  return pending_.size();
}

void PresentationDeliveryRegistry::add_waiter(const std::string& key, std::shared_ptr<DeliveryWaiter> waiter) {
  std::lock_guard lock(pending_mutex_);
  waiters_.insert_or_assign(key, std::move(waiter));
}

bool PresentationDeliveryRegistry::remove_waiter(const std::string& key, const DeliveryWaiter* waiter) {
  std::lock_guard lock(pending_mutex_);
  auto it = waiters_.find(key);
  if (it == waiters_.end() || it->second.get() != waiter) return false;
  waiters_.erase(it);
  return true;
}

std::shared_ptr<DeliveryWaiter> PresentationDeliveryRegistry::find_waiter(const std::string& key) const {
  std::lock_guard lock(pending_mutex_);
  auto it = waiters_.find(key);
  return it == waiters_.end() ? nullptr : it->second;
}

std::vector<std::shared_ptr<DeliveryWaiter>> PresentationDeliveryRegistry::drain_waiters() {
  std::map<std::string, std::shared_ptr<DeliveryWaiter>> taken;
  {
    std::lock_guard lock(pending_mutex_);
    taken.swap(waiters_);
  }
  std::vector<std::shared_ptr<DeliveryWaiter>> out;
  for (auto& [key, waiter] : taken) out.push_back(std::move(waiter));
  return out;
}

std::size_t PresentationDeliveryRegistry::waiter_count() const {
  std::lock_guard lock(pending_mutex_);
  return waiters_.size();
}

boost::asio::awaitable<void> release_delivery_entry(PresentationDeliveryRegistry& registry,
                                                    std::shared_ptr<PendingDelivery> entry) {
  auto looking = receipts::lookup_receipt(registry, entry->presentation_id, entry->execution_id, false);
  auto receipt = co_await std::move(looking);
  if (receipt) co_return;
  registry.remove_delivery(entry.get());
}

bool completion_step_allowed(const PendingDelivery& entry, const std::string& step_id) {
  if (step_id == entry.final_step_id) return true;
  return std::find(entry.press_ui_element_step_ids.begin(), entry.press_ui_element_step_ids.end(), step_id) !=
         entry.press_ui_element_step_ids.end();
}

std::expected<PendingStep, PresentationDeliveryError> find_step_entry(const PresentationDeliveryRegistry& registry,
                                                                     const std::string& presentation_id,
                                                                     const std::string& execution_id,
                                                                     const std::string& step_id) {
  auto step = registry.find_step(presentation_id, execution_id, step_id);
  if (!step) return std::unexpected(PresentationDeliveryError{Kind::NotPending});
  return std::move(*step);
}

boost::asio::awaitable<std::optional<PresentationDeliveryError>> record_paint_failure(
    PresentationDeliveryRegistry& registry, std::string presentation_id, std::string execution_id,
    std::string step_id, std::uint64_t owner_epoch, std::uint32_t display_id, bool sender_is_owner,
    std::string reason) {
  auto step = find_step_entry(registry, presentation_id, execution_id, step_id);
  if (!step) co_return step.error();
  PendingDelivery& presentation = *step->presentation;
  if (owner_epoch != presentation.owner_epoch) co_return PresentationDeliveryError{Kind::StaleOwnerEpoch};
  if (step->target_display_id && *step->target_display_id != display_id)
    co_return PresentationDeliveryError{Kind::WrongDisplay};
  if (step->owner_window_only && !sender_is_owner) co_return PresentationDeliveryError{Kind::WrongDisplay};
  auto refused = presentation.with_progress([&](DeliveryProgress& p) -> std::optional<PresentationDeliveryError> {
    if (p.cancelled) return PresentationDeliveryError{Kind::Cancelled};
    if (p.paint_failure) return PresentationDeliveryError{Kind::AlreadyRecorded};
    p.paint_failure = std::pair{step_id, reason};
    presentation.stop_flag->store(true);
    return std::nullopt;
  });
  if (refused) co_return refused;
  base::log::warn(kLogTarget,
                  "presentation_delivery_step presentation={} step={} display={} state=PaintFailed reason={} "
                  "elapsed_ms={}",
                  presentation_id, step_id, display_id, reason,
                  whole_ms(registry.clock().now() - presentation.accepted_at));
  auto recording = receipts::record_failure(registry, presentation_id, execution_id, step_id, reason);
  co_await std::move(recording);
  presentation.notify();
  co_return std::nullopt;
}

boost::asio::awaitable<void> record_service_failure(PresentationDeliveryRegistry& registry, std::string presentation_id,
                                                    std::string execution_id, std::string reason) {
  auto no_match = [&] {
    base::log::warn(kMessagesLogTarget, "presentation.delivery_failed did not match a pending delivery: presentation={} execution={}",
                    presentation_id, execution_id);
  };
  std::shared_ptr<PendingDelivery> presentation = registry.find_delivery(presentation_id, execution_id);
  if (!presentation) co_return no_match();
  // The step that failed: the first one the receipt has not finished, else the first step.
  std::string step_id = presentation->step_ids.empty() ? std::string() : presentation->step_ids.front();
  auto looking = receipts::lookup_receipt(registry, presentation_id, execution_id, false);
  if (auto receipt = co_await std::move(looking); receipt && receipt->is_object() && receipt->contains("steps") &&
                                                  (*receipt)["steps"].is_array()) {
    for (const auto& step : (*receipt)["steps"]) {
      if (step.is_object() && step.contains("step") && step["step"] == "finished") continue;
      if (step.is_object() && step.contains("step_id") && step["step_id"].is_string()) step_id = step["step_id"];
      break;
    }
  }
  const bool ended = presentation->with_progress([&](DeliveryProgress& p) {
    if (p.cancelled || p.paint_failure) return true;
    p.paint_failure = std::pair{step_id, reason};
    presentation->stop_flag->store(true);
    return false;
  });
  if (ended) co_return no_match();
  auto recording = receipts::record_failure(registry, presentation_id, execution_id, step_id, reason);
  co_await std::move(recording);
  presentation->notify();
}

boost::asio::awaitable<void> forget_unreceipted(PresentationDeliveryRegistry& registry,
                                                std::shared_ptr<PendingDelivery> presentation) {
  auto releasing = release_delivery_entry(registry, std::move(presentation));
  co_await std::move(releasing);
}

namespace cancellation {

namespace {

boost::asio::awaitable<void> stop(PresentationDeliveryRegistry& registry, const std::shared_ptr<PendingDelivery>& p) {
  p->stop_flag->store(true);
  auto writing = receipts::persist_cancellation(registry, p->presentation_id, p->execution_id);
  co_await std::move(writing);
  p->with_progress([](DeliveryProgress& progress) { progress.cancelled = true; });
  p->notify();
}

}  // namespace

boost::asio::awaitable<void> cancel_presentation(PresentationDeliveryRegistry& registry, std::string presentation_id,
                                                 std::string execution_id) {
  auto presentation = registry.find_delivery(presentation_id, execution_id);
  if (!presentation) co_return;
  base::log::info(kLogTarget, "presentation_delivery_cancelled presentation={} execution={} elapsed_ms={}",
                  presentation_id, execution_id, whole_ms(registry.clock().now() - presentation->accepted_at));
  auto stopping = stop(registry, presentation);
  co_await std::move(stopping);
  auto forgetting = forget_unreceipted(registry, presentation);
  co_await std::move(forgetting);
}

boost::asio::awaitable<void> cancel_execution(PresentationDeliveryRegistry& registry, std::string execution_id) {
  for (const auto& p : registry.deliveries()) {
    if (p->execution_id != execution_id) continue;
    auto cancelling = cancel_presentation(registry, p->presentation_id, p->execution_id);
    co_await std::move(cancelling);
  }
}

boost::asio::awaitable<void> cancel_task(PresentationDeliveryRegistry& registry) {
  cursor_control::process_state()->reset();
  for (const PendingStep& slot : registry.drain()) {
    auto stopping = stop(registry, slot.presentation);
    co_await std::move(stopping);
  }
  for (const auto& waiter : registry.drain_waiters()) waiter->cancel();
}

}  // namespace cancellation

}  // namespace app_lib::companion_core::presentation_delivery
