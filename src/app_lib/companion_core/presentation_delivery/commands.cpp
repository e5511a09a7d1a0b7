#include "app_lib/companion_core/presentation_delivery/commands.hpp"

#include <cmath>
#include <mutex>

#include "base/json/record.hpp"
#include "base/log.hpp"
#include "app_lib/companion_core/desktop_element_at_point.hpp"
#include "app_lib/companion_core/event_receiver_events.hpp"
#include "app_lib/companion_core/presentation_delivery/interactions.hpp"
#include "app_lib/companion_core/presentation_delivery/receipts.hpp"
#include "app_lib/owner/owner.hpp"

namespace app_lib::lib {
// The first run's paint geometry as a member of an acknowledgement.
void json_read(const base::json::Node& node, PaintGeometry& out) {
  auto read = read_paint_geometry(node.to_value());
  if (!read) node.fail(read.error());
  out = *read;
}
void json_write(base::json::Ordered& out, const PaintGeometry& value) { out = paint_geometry_json(value); }
}  // namespace app_lib::lib

namespace app_lib::companion_core::presentation_delivery {

using nlohmann::json;
using Kind = PresentationDeliveryError::Kind;
using boost::asio::awaitable;
using Answer = std::expected<void, std::string>;
namespace events = event_receiver_events;

constexpr auto json_choices(const DeliveryState*) { return base::json::choices("rendered", "completed"); }

constexpr auto json_record(const PresentationAcknowledgement*) {
  using T = PresentationAcknowledgement;
  namespace j = base::json;
  return j::record<T>("PresentationAcknowledgement", j::field<&T::playback_attempt>("playbackAttempt", j::defaulted),
                      j::field<&T::presentation_id>("presentationId"), j::field<&T::execution_id>("executionId"),
                      j::field<&T::step_id>("stepId"), j::field<&T::display_id>("displayId"),
                      j::field<&T::state>("state"), j::field<&T::owner_epoch>("ownerEpoch"),
                      j::field<&T::interaction_action>("interactionAction"),
                      j::field<&T::interaction_params>("interactionParams"),
                      j::field<&T::paint_geometry>("paintGeometry"));
}

constexpr auto json_record(const PresentationFailure*) {
  using T = PresentationFailure;
  namespace j = base::json;
  return j::record<T>("PresentationFailure", j::field<&T::playback_attempt>("playbackAttempt", j::defaulted),
                      j::field<&T::presentation_id>("presentationId"), j::field<&T::execution_id>("executionId"),
                      j::field<&T::step_id>("stepId"), j::field<&T::display_id>("displayId"),
                      j::field<&T::owner_epoch>("ownerEpoch"), j::field<&T::reason>("reason"));
}

constexpr auto json_record(const StepProgress*) {
  using T = StepProgress;
  namespace j = base::json;
  return j::record<T>("StepProgress", j::field<&T::presentation_id>("presentationId"),
                      j::field<&T::execution_id>("executionId"), j::field<&T::step_id>("stepId"),
                      j::field<&T::display_id>("displayId"), j::field<&T::owner_epoch>("ownerEpoch"),
                      j::field<&T::playback_attempt>("playbackAttempt", j::defaulted),
                      j::field<&T::component>("component"), j::field<&T::state>("state"),
                      j::field<&T::reason>("reason"));
}

void json_read(const base::json::Node& node, DeliveryState& out) { base::json::read_declared(node, out); }
void json_read(const base::json::Node& node, PresentationAcknowledgement& out) { base::json::read_declared(node, out); }
void json_read(const base::json::Node& node, PresentationFailure& out) { base::json::read_declared(node, out); }
void json_read(const base::json::Node& node, StepProgress& out) { base::json::read_declared(node, out); }

namespace {

std::mutex g_hit_test_mutex;
HitTest g_hit_test;

AcknowledgementState state_of(DeliveryState s) {
  return s == DeliveryState::rendered ? AcknowledgementState::Rendered : AcknowledgementState::Completed;
}

Answer refusal(const PresentationDeliveryError& error) { return std::unexpected(error.text()); }

using interactions::step_checks;

// The installed hit test; without one nothing can confirm what the user saw under the point.
awaitable<std::expected<VisibleTarget, std::string>> hit_test_point(const PresentationDeliveryRegistry& registry,
                                                                   const PresentationAcknowledgement& ack,
                                                                   desktop_element_at_point::Point point) {
  HitTest hit_test;
  {
    std::lock_guard lock(g_hit_test_mutex);
    hit_test = g_hit_test;
  }
  if (!hit_test) co_return std::unexpected(std::string("desktop hit-test worker failed: the desktop is not available"));
  auto testing = hit_test(registry, ack, point.x, point.y);
  co_return co_await std::move(testing);
}

// The recording of one acknowledged pair while its receipt is updated. Settled as kept or as
// undone; a call dropped before that undoes it. Either way the identical acknowledgements that
// wait on it are woken.
class PairRecording {
 public:
  PairRecording(PendingDelivery& p, std::pair<std::string, AcknowledgementState> pair) : p_(p), pair_(std::move(pair)) {}
  PairRecording(const PairRecording&) = delete;
  PairRecording& operator=(const PairRecording&) = delete;
  ~PairRecording() {
    if (!settled_) settle(false);
  }
  // Kept: the pair stays acknowledged. Undone: it goes, with the completion it set.
  void settle(bool kept) {
    settled_ = true;
    p_.with_progress([&](DeliveryProgress& progress) {
      progress.recording.erase(pair_);
      if (kept) {
        if (auto it = progress.pending.find(pair_.first); it != progress.pending.end()) it->second = false;
        return;
      }
      progress.acknowledged.erase(pair_);
      if (set_completed) progress.completed_at.reset();
    });
    p_.notify();
  }
  bool set_completed = false;

 private:
  PendingDelivery& p_;
  std::pair<std::string, AcknowledgementState> pair_;
  bool settled_ = false;
};

// Records the acknowledgement in the presentation's progress and receipt, and wakes its waiters.
// Of identical acknowledgements one records; the others wait until its receipt update has ended:
// kept, they answer already recorded; undone, the next of them records it.
awaitable<std::optional<PresentationDeliveryError>> record_step_acknowledgement(PresentationDeliveryRegistry& registry,
                                                                                const PresentationAcknowledgement& ack,
                                                                                const PendingStep& step) {
  PendingDelivery& p = *step.presentation;
  const AcknowledgementState state = state_of(ack.state);
  const std::pair<std::string, AcknowledgementState> pair{ack.step_id, state};
  std::optional<PairRecording> recording;
  Clock::TimePoint at{};
  for (;;) {
    auto changed = p.change_signal();  // before the look, so a settling meanwhile is not missed
    at = registry.clock().now();
    bool set_completed = false;
    bool wait = false;
    auto refused = p.with_progress([&](DeliveryProgress& progress) -> std::optional<PresentationDeliveryError> {
      if (progress.cancelled) return PresentationDeliveryError{Kind::Cancelled};
      if (progress.acknowledged.contains(pair)) {
        wait = progress.recording.contains(pair);
        return PresentationDeliveryError{Kind::AlreadyRecorded};
      }
      progress.acknowledged.insert(pair);
      progress.recording.insert(pair);
      if (state == AcknowledgementState::Completed) {
        set_completed = !progress.completed_at.has_value();
        progress.completed_at = at;
      } else {
        if (ack.step_id == p.final_step_id) progress.final_rendered_display_id = ack.display_id;
        if (!progress.first_paint_at) progress.first_paint_at = at;
      }
      return std::nullopt;
    });
    if (wait) {
      base::log::debug(kLogTarget, "presentation_delivery_step presentation={} step={} waits for the receipt update of "
                                   "an identical acknowledgement",
                       ack.presentation_id, ack.step_id);
      co_await changed->wait();
      continue;
    }
    if (refused) co_return refused;
    recording.emplace(p, pair);
    recording->set_completed = set_completed;
    break;
  }
  base::log::info(kLogTarget, "presentation_delivery_step presentation={} step={} display={} state={} elapsed_ms={}",
                  ack.presentation_id, ack.step_id, ack.display_id, state_name(state), whole_ms(at - p.accepted_at));
  std::optional<PresentationDeliveryError> failed;
  if (registry.receipt_update_hook) {
    auto held = registry.receipt_update_hook(ack.step_id);
    failed = co_await std::move(held);
  }
  if (!failed && state == AcknowledgementState::Rendered && ack.step_id == p.final_step_id) {
    auto storing = receipts::store_receipt(registry, ack.presentation_id, ack.execution_id, "final_rendered_display_id",
                                           json(ack.display_id));
    failed = co_await std::move(storing);
  }
  if (!failed) {
    auto reporting = receipts::build_step_receipt(
        registry, ack.presentation_id, ack.execution_id, ack.step_id,
        state == AcknowledgementState::Rendered ? "visual" : "step",
        state == AcknowledgementState::Rendered ? "rendered" : "finished", std::nullopt);
    failed = co_await std::move(reporting);
  }
  // A report the receipt did not take is not recorded either: sent again, it is tried again
  // instead of passing as already recorded.
  recording->settle(!failed);
  co_return failed;
}

void reject_log(std::string_view line, const std::string& presentation_id, const std::string& execution_id,
                const std::string& step_id, std::uint32_t display_id, std::uint64_t owner_epoch,
                const std::string& reason) {
  base::log::warn(kCommandsTarget, "{} presentation={} execution={} step={} display={} owner_epoch={} reason={}", line,
                  presentation_id, execution_id, step_id, display_id, owner_epoch, reason);
}

// The first step of the presentation that has not finished, else its first step.
awaitable<std::string> unfinished_step(PresentationDeliveryRegistry& registry, const PendingDelivery& p) {
  auto looking = receipts::lookup_receipt(registry, p.presentation_id, p.execution_id, false);
  auto receipt = co_await std::move(looking);
  if (receipt && receipt->contains("steps") && (*receipt)["steps"].is_array()) {
    for (const json& step : (*receipt)["steps"]) {
      if (step.is_object() && step.contains("step") && step["step"] == "finished") continue;
      if (step.is_object() && step.contains("step_id") && step["step_id"].is_string())
        co_return step["step_id"].get<std::string>();
      break;
    }
  }
  co_return p.step_ids.empty() ? std::string() : p.step_ids.front();
}

}  // namespace

void install_hit_test(HitTest hit_test) {
  std::lock_guard lock(g_hit_test_mutex);
  g_hit_test = std::move(hit_test);
}

namespace commands {

awaitable<Answer> acknowledge(shell::App app, std::string window_label, std::shared_ptr<PresentationDeliveryRegistry> registry,
                              PresentationAcknowledgement ack) {
  Clock& clock = registry->clock();
  const auto started = clock.now();
  auto reject = [&](std::string reason) -> Answer {
    reject_log("presentation_ack_rejected", ack.presentation_id, ack.execution_id, ack.step_id, ack.display_id,
               ack.owner_epoch, reason);
    return std::unexpected(std::move(reason));
  };
  // The report must belong to the playback the page is drawing, and come from its overlay.
  auto attempting = receipts::step_playback_attempt(*registry, ack.presentation_id, ack.execution_id, ack.playback_attempt);
  if (auto stale = co_await std::move(attempting)) co_return reject(stale->text());
  auto owner = verify_acknowledgement_display(app, window_label, ack.display_id, ack.owner_epoch);
  if (!owner) co_return reject(owner.error());
  const auto validated = clock.now();
  // A rendered step with a native action: the same step and action, and the window under its point.
  std::optional<std::pair<std::int64_t, std::uint64_t>> visible;
  Clock::Duration hit_test_time{0};
  if (ack.state == DeliveryState::rendered && ack.interaction_action && ack.interaction_params) {
    auto checked = interactions::check_target_interaction(*registry, ack, *owner);
    if (!checked) co_return reject(checked.error());
    if (checked->point) {
      auto testing = hit_test_point(*registry, ack, *checked->point);
      auto target = co_await std::move(testing);
      if (!target) co_return reject(target.error());
      visible = target->window;
      hit_test_time = target->hit_test_time;
    }
  }
  const auto lookup_time = clock.now() - validated;
  const auto recording = clock.now();
  std::optional<PresentationDeliveryError> outcome;
  auto step = find_step_entry(*registry, ack.presentation_id, ack.execution_id, ack.step_id);
  if (!step) {
    outcome = step.error();
  } else if (auto refused = step_checks(*step, ack.owner_epoch, ack.display_id, *owner)) {
    outcome = refused;
  } else if (ack.state == DeliveryState::completed && ack.step_id != step->presentation->final_step_id) {
    outcome = PresentationDeliveryError{Kind::NotFinalStep};
  } else if (auto interaction = interactions::record_interaction(*step, ack, visible)) {
    outcome = interaction;
  } else {
    auto recording_ack = record_step_acknowledgement(*registry, ack, *step);
    outcome = co_await std::move(recording_ack);
  }
  auto result = acknowledgement_result(outcome);
  base::log::info(kCommandsTarget,
                  "presentation_ack_timing presentation={} step={} display={} state={} total_ms={} validate_ms={} "
                  "target_lookup_ms={} hit_test_ms={} registry_ms={}",
                  ack.presentation_id, ack.step_id, ack.display_id, state_name(state_of(ack.state)),
                  whole_ms(clock.now() - started), whole_ms(validated - started),
                  lookup_time > hit_test_time ? whole_ms(lookup_time - hit_test_time) : 0, whole_ms(hit_test_time),
                  whole_ms(clock.now() - recording));
  if (result) co_return reject(*result);
  if (ack.paint_geometry) {
    base::log::info(kCommandsTarget,
                    "presentation_paint_geometry presentation={} step={} display={} geometry={} native_inner_position={} "
                    "native_inner_size={} native_scale={}",
                    ack.presentation_id, ack.step_id, ack.display_id, lib::serialize_paint_geometry(*ack.paint_geometry),
                    "None", "None", "None");
  }
  co_return Answer{};
}

awaitable<Answer> fail(shell::App app, std::string window_label, std::shared_ptr<PresentationDeliveryRegistry> registry,
                       PresentationFailure failure) {
  auto attempting =
      receipts::step_playback_attempt(*registry, failure.presentation_id, failure.execution_id, failure.playback_attempt);
  if (auto stale = co_await std::move(attempting)) co_return refusal(*stale);
  auto reject = [&](std::string reason) -> Answer {
    reject_log("presentation_failure_rejected", failure.presentation_id, failure.execution_id, failure.step_id,
               failure.display_id, failure.owner_epoch, reason);
    return std::unexpected(std::move(reason));
  };
  auto owner = verify_acknowledgement_display(app, window_label, failure.display_id, failure.owner_epoch);
  if (!owner) co_return reject(owner.error());
  auto recording = record_paint_failure(*registry, failure.presentation_id, failure.execution_id, failure.step_id,
                                        failure.owner_epoch, failure.display_id, *owner, failure.reason);
  auto outcome = co_await std::move(recording);
  if (outcome && outcome->kind != Kind::NotPending && outcome->kind != Kind::AlreadyRecorded)
    co_return reject(outcome->text());
  events::dispatch_delivery_failed_event(app, failure.presentation_id, failure.execution_id, failure.playback_attempt,
                                         "failed");
  co_return Answer{};
}

awaitable<Answer> cancel(shell::App app, std::string window_label, std::shared_ptr<PresentationDeliveryRegistry> registry,
                         std::string presentation_id, std::string execution_id, std::uint64_t owner_epoch,
                         std::optional<std::string> reason) {
  if (owner_epoch != current_owner_epoch(app) || !is_owner_window(app, window_label))
    co_return refusal(PresentationDeliveryError{Kind::StaleOwnerEpoch});
  std::string outcome = "failed";
  if (!reason) {
    auto cancelling = cancellation::cancel_presentation(*registry, presentation_id, execution_id);
    co_await std::move(cancelling);
    outcome = "cancelled";
  } else if (auto p = registry->find_delivery(presentation_id, execution_id)) {
    auto choosing = unfinished_step(*registry, *p);
    const std::string step = co_await std::move(choosing);
    const bool recorded = p->with_progress([&](DeliveryProgress& progress) {
      if (progress.cancelled || progress.paint_failure) return false;
      progress.paint_failure = std::pair{step, *reason};
      p->stop_flag->store(true);
      return true;
    });
    if (recorded) {
      auto failing = receipts::record_failure(*registry, presentation_id, execution_id, step, *reason);
      co_await std::move(failing);
      p->notify();
    }
  }
  events::dispatch_delivery_failed_event(app, presentation_id, execution_id, std::nullopt, outcome);
  co_return Answer{};
}

awaitable<Answer> report_progress(shell::App app, std::string window_label,
                                  std::shared_ptr<PresentationDeliveryRegistry> registry, StepProgress progress) {
  auto owner = verify_acknowledgement_display(app, window_label, progress.display_id, progress.owner_epoch);
  if (!owner) co_return std::unexpected(owner.error());
  auto attempting = receipts::step_playback_attempt(*registry, progress.presentation_id, progress.execution_id,
                                                    progress.playback_attempt);
  if (auto stale = co_await std::move(attempting)) co_return refusal(*stale);
  auto step = find_step_entry(*registry, progress.presentation_id, progress.execution_id, progress.step_id);
  if (!step) co_return refusal(step.error());
  if (auto refused = step_checks(*step, progress.owner_epoch, progress.display_id, *owner)) co_return refusal(*refused);
  const std::string& c = progress.component;
  const std::string& s = progress.state;
  const bool known_component = c == "step" || c == "user_action" || c == "speech";
  const bool known_state = s == "failed" || s == "started" || s == "skipped" || s == "waiting" || s == "finished" ||
                           s == "cancelled";
  if (!known_component || !known_state) co_return refusal(PresentationDeliveryError{Kind::InvalidRequest});
  auto reporting = receipts::build_step_receipt(*registry, progress.presentation_id, progress.execution_id,
                                                progress.step_id, c, s, progress.reason);
  if (auto failed = co_await std::move(reporting)) co_return refusal(*failed);
  if (s == "cancelled") {
    auto cancelling = cancellation::cancel_presentation(*registry, progress.presentation_id, progress.execution_id);
    co_await std::move(cancelling);
    events::dispatch_delivery_failed_event(app, progress.presentation_id, progress.execution_id,
                                           progress.playback_attempt, "cancelled");
  } else if (s == "failed") {
    auto recording = record_paint_failure(*registry, progress.presentation_id, progress.execution_id, progress.step_id,
                                          progress.owner_epoch, progress.display_id, *owner,
                                          receipts::failure_reason_or_default(progress.reason));
    (void)co_await std::move(recording);
    events::dispatch_delivery_failed_event(app, progress.presentation_id, progress.execution_id,
                                           progress.playback_attempt, "failed");
  }
  step->presentation->notify();
  co_return Answer{};
}

}  // namespace commands

std::shared_ptr<PresentationDeliveryRegistry> process_registry() {
  static const auto registry = std::make_shared<PresentationDeliveryRegistry>();
  return registry;
}

std::shared_ptr<owner::PresentationDelivery> owner_change_delivery(std::shared_ptr<PresentationDeliveryRegistry> registry) {
  auto delivery = std::make_shared<owner::PresentationDelivery>();
  delivery->pending = [registry]() -> awaitable<std::vector<owner::PendingPresentation>> {
    std::vector<owner::PendingPresentation> out;
    for (const auto& p : registry->deliveries()) out.push_back({p->presentation_id, p->execution_id, p->owner_epoch});
    co_return out;
  };
  delivery->cancel = [registry](std::string presentation_id, std::string execution_id) -> awaitable<void> {
    auto cancelling = cancellation::cancel_presentation(*registry, std::move(presentation_id), std::move(execution_id));
    co_await std::move(cancelling);
  };
  return delivery;
}

}  // namespace app_lib::companion_core::presentation_delivery
