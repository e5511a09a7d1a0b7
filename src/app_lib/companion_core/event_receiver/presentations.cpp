#include "app_lib/companion_core/event_receiver/presentations.hpp"

#include <algorithm>
#include <atomic>

#include <fmt/format.h>

#include <boost/asio/this_coro.hpp>

#include "base/log.hpp"
#include "app_lib/companion_core/desktop_interaction_metrics.hpp"
#include "app_lib/companion_core/event_receiver/json_access.hpp"
#include "app_lib/companion_core/event_receiver/presentation_timing.hpp"
#include "app_lib/companion_core/event_receiver/state.hpp"
#include "app_lib/companion_core/event_receiver_events.hpp"
#include "app_lib/companion_core/presentation_delivery/receipt_storage.hpp"
#include "app_lib/companion_core/presentation_delivery/receipts.hpp"
#include "app_lib/companion_core/presentation_delivery/acknowledgement_display.hpp"
#include "app_lib/companion_core/presentation_delivery/waiter.hpp"

namespace app_lib::companion_core::event_receiver::presentations {

using nlohmann::json;
using presentation_delivery::DeliveryProgress;
using presentation_delivery::PresentationDeliveryError;
using Kind = PresentationDeliveryError::Kind;
namespace receipts = presentation_delivery::receipts;
namespace storage = presentation_delivery::receipt_storage;
namespace events = event_receiver_events;
using namespace json_access;
using boost::asio::awaitable;

namespace {

constexpr std::string_view kEventsTarget = "app_lib::companion_core::event_receiver_events";

std::uint64_t whole_ms(base::async::Clock::Duration d) {
  if (d.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

std::string status_of(const json& receipt) {
  const std::string* s = text(receipt, "status");
  return s ? *s : "unknown";
}

Reply storage_failed(std::string_view error) {
  return {500, {{"error", error}, {"kind", "presentation_receipt_storage_failed"}}};
}

Reply conflict(std::string_view error) {
  return {409, {{"error", error}, {"kind", "presentation_content_conflict"}, {"retryable", false}}};
}

Reply rejected(const PresentationDeliveryError& error) { return events::ack_rejected_reply(error); }

std::string optional_ms(const std::optional<std::uint64_t>& ms) {
  return ms ? fmt::format("Some({})", *ms) : std::string("None");
}

json optional_json(const std::optional<std::uint64_t>& v) { return v ? json(*v) : json(nullptr); }

// The capture after an interaction: its value, or the reason there is none.
awaitable<std::expected<json, std::string>> capture_after(EventReceiverState& state, std::optional<std::uint32_t> display,
                                                         std::string execution_id, std::optional<std::string> session,
                                                         std::optional<json> result) {
  if (!state.capture_for_action) co_return std::unexpected(std::string("screen capture is not available in this version"));
  auto capturing = state.capture_for_action(display, std::move(execution_id), std::move(session), std::move(result));
  co_return co_await std::move(capturing);
}

// The resumption of a failed receipt: the new request, or the refusal's text.
awaitable<std::expected<json, std::string>> resume_receipt(PresentationDeliveryRegistry& registry,
                                                          const std::string& presentation_id,
                                                          const std::string& execution_id) {
  const std::string key = receipts::receipt_key(presentation_id, execution_id);
  auto guard = co_await registry.receipt_lock.lock();
  auto loading = storage::load_receipts(registry, key);
  if (auto failed = co_await std::move(loading)) co_return std::unexpected(failed->text());
  auto it = registry.store.records.find(key);
  if (it == registry.store.records.end())
    co_return std::unexpected(PresentationDeliveryError{Kind::NotPending}.text());
  presentation_delivery::Record& record = it->second;
  json& receipt = record.receipt;
  const auto attempt = count(member(receipt, "playback_attempt"));
  const json* retryable = member(receipt, "retryable");
  if (status_of(receipt) != "failed" || !retryable || *retryable != true || !receipts::is_display_only(record.event) ||
      (attempt && *attempt >= receipts::kPlaybackAttemptLimit))
    co_return std::unexpected(PresentationDeliveryError{Kind::InvalidRequest}.text());
  const std::uint64_t next = attempt ? *attempt + 1 : 2;
  json request = record.event;
  request["playback_attempt"] = next;
  request["resume_receipt"] = receipt;
  record.observed = false;
  record.updated_ms = registry.now_unix_ms();
  receipt["playback_attempt"] = next;
  receipt["status"] = "queued";
  receipt["retryable"] = false;
  receipt["next_action"] = "wait";
  if (json* steps = receipt.contains("steps") ? &receipt["steps"] : nullptr; steps && steps->is_array()) {
    for (json& step : *steps) {
      if (!step.is_object()) continue;
      for (auto component : {"visual", "speech", "user_action", "step"})
        if (text_is(step, component, "started")) step[component] = "pending";
    }
  }
  auto persisting = storage::persist_receipt(registry, key);
  if (auto failed = co_await std::move(persisting)) co_return std::unexpected(failed->text());
  co_return request;
}

}  // namespace

Flow flow_of(const json& event, std::string execution_id, bool cancelled) {
  Flow flow;
  flow.execution_id = std::move(execution_id);
  if (const std::string* id = text(event, "presentation_id")) flow.presentation_id = *id;
  flow.fingerprint = presentation_fingerprint(event);
  flow.query = text_is(event, "action", "presentation.wait") || text_is(event, "action", "presentation.status") ||
               text_is(event, "action", "presentation.resume");
  const json* receipts_flag = member(event, "playback_receipts");
  flow.receipt_mode = flow.query || (receipts_flag && receipts_flag->is_boolean() && receipts_flag->get<bool>());
  flow.cancelled = cancelled;
  return flow;
}

Reply inspect_playback_reply(const std::string& presentation_id, const std::string& execution_id) {
  return {200,
          {{"presentation_id", presentation_id},
           {"execution_id", execution_id},
           {"status", "unknown"},
           {"retryable", false},
           {"duplicate", false},
           {"next_action", "inspect_playback"},
           {"steps", json::array()}}};
}

Reply respect_stop_reply(const json& event, const std::string& execution_id) {
  return {200,
          {{"presentation_id", member_or_null(event, "presentation_id")},
           {"execution_id", execution_id},
           {"status", "cancelled"},
           {"retryable", false},
           {"next_action", "respect_stop"},
           {"steps", json::array()}}};
}

awaitable<std::optional<Reply>> receipt_phase(EventReceiverState& state, json& event, Flow& flow) {
  PresentationDeliveryRegistry& registry = *state.presentation_deliveries;
  // 1. The store's folder, once per registry.
  if (!state.app_data_dir) co_return storage_failed("the application data folder is unknown");
  auto configuring = storage::configure_receipt_folder(registry, *state.app_data_dir);
  if (auto failed = co_await std::move(configuring)) co_return storage_failed(failed->text());
  const bool wait = text_is(event, "action", "presentation.wait");
  // 2. A stopped execution is told so (a wait waits as on any other).
  if (!wait && flow.cancelled) co_return respect_stop_reply(event, flow.execution_id);
  const std::string& p = flow.presentation_id;
  const std::string& e = flow.execution_id;
  // 3. The queries.
  if (flow.query) {
    if (p.empty()) co_return Reply{400, {{"error", "missing presentation_id"}}};
    std::optional<json> receipt;
    if (wait) {
      const std::uint64_t wait_ms = count(member(event, "wait_ms")).value_or(receipts::kReceiptWaitMs);
      auto waiting = receipts::wait_for_receipt(registry, p, e, wait_ms, true);
      receipt = co_await std::move(waiting);
    } else {
      auto looking = receipts::lookup_receipt(registry, p, e, false);
      receipt = co_await std::move(looking);
    }
    if (!receipt) co_return inspect_playback_reply(p, e);
    if (!text_is(event, "action", "presentation.resume")) {
      auto answering = playback_result(state, std::move(*receipt));
      co_return co_await std::move(answering);
    }
    if (status_of(*receipt) != "failed") {
      (*receipt)["duplicate"] = true;
      co_return Reply{200, std::move(*receipt)};
    }
    // 5. The resumption of a failed receipt.
    desktop_interaction_metrics::log_retry();
    auto resuming = resume_receipt(registry, p, e);
    auto resumed = co_await std::move(resuming);
    if (!resumed) {
      (*receipt)["retryable"] = false;
      (*receipt)["reason"] = resumed.error();
      co_return Reply{200, std::move(*receipt)};
    }
    event = std::move(*resumed);
    flow.resumed = true;
    co_return std::nullopt;
  }
  // 4. A sequence already stored: the same content is a duplicate, other content a conflict.
  std::optional<json> stored;
  {
    const std::string key = receipts::receipt_key(p, e);
    auto guard = co_await registry.receipt_lock.lock();
    auto loading = storage::load_receipts(registry, key);
    if (auto failed = co_await std::move(loading)) co_return conflict(failed->text());
    auto it = registry.store.records.find(key);
    if (it != registry.store.records.end()) {
      if (it->second.fingerprint != flow.fingerprint)
        co_return conflict(PresentationDeliveryError{Kind::InvalidRequest}.text());
      stored = it->second.receipt;
    }
  }
  if (!stored) co_return std::nullopt;
  if (stored->is_object()) (*stored)["duplicate"] = true;
  auto answering = playback_result(state, std::move(*stored));
  co_return co_await std::move(answering);
}

awaitable<std::optional<Reply>> first_receipt(EventReceiverState& state, const json& event, const Flow& flow) {
  if (flow.presentation_id.empty()) co_return rejected(PresentationDeliveryError{Kind::InvalidRequest});
  PresentationDeliveryRegistry& registry = *state.presentation_deliveries;
  const std::string key = receipts::receipt_key(flow.presentation_id, flow.execution_id);
  std::optional<json> duplicate;
  {
    auto guard = co_await registry.receipt_lock.lock();
    auto loading = storage::load_receipts(registry, key);
    if (auto failed = co_await std::move(loading)) co_return rejected(*failed);
    auto it = registry.store.records.find(key);
    if (it != registry.store.records.end()) {
      // Another request with this presentation got here first.
      if (it->second.fingerprint != flow.fingerprint) co_return rejected(PresentationDeliveryError{Kind::InvalidRequest});
      duplicate = it->second.receipt;
    } else {
      registry.store.records.insert_or_assign(
          key, receipts::initial_record(flow.presentation_id, flow.execution_id, event, flow.fingerprint,
                                        registry.now_unix_ms()));
      auto persisting = storage::persist_receipt(registry, key);
      if (auto failed = co_await std::move(persisting)) {
        registry.store.records.erase(key);
        co_return rejected(*failed);
      }
    }
  }
  if (!duplicate) co_return std::nullopt;
  if (duplicate->is_object()) (*duplicate)["duplicate"] = true;
  auto answering = playback_result(state, std::move(*duplicate));
  co_return co_await std::move(answering);
}

awaitable<std::expected<Registration, PresentationDeliveryError>> register_delivery(
    EventReceiverState& state, const AcknowledgementPlan& plan, const json& event, const Flow& flow,
    std::optional<std::string> scope_id) {
  PresentationDeliveryRegistry& registry = *state.presentation_deliveries;
  Registration registration;
  registration.completion_timeout = completion_ack_timeout(event);
  registration.first_paint_timeout = first_paint_ack_timeout(event);
  const std::uint64_t epoch = current_owner_epoch(state);
  // Deliveries whose receipt ended a minute ago leave the table.
  const std::uint64_t now_ms = registry.now_unix_ms();
  for (const auto& entry : registry.deliveries()) {
    auto looking = receipts::lookup_receipt(registry, entry->presentation_id, entry->execution_id, false);
    auto receipt = co_await std::move(looking);
    if (!receipt || !receipts::is_terminal_status(status_of(*receipt))) continue;
    auto terminal = count(member(*receipt, "terminal_ms"));
    if (terminal && now_ms >= *terminal && now_ms - *terminal >= kRetentionMs) registry.remove_delivery(entry.get());
  }
  if (plan.steps.empty()) co_return std::unexpected(PresentationDeliveryError{Kind::NotPending});
  registration.entry = presentation_delivery::make_pending_delivery(plan, flow.execution_id, std::move(scope_id), epoch,
                                                                    registry.clock().now());
  if (!registry.insert_delivery(registration.entry, plan))
    co_return std::unexpected(PresentationDeliveryError{Kind::AlreadyRecorded});
  co_return registration;
}

awaitable<Reply> acknowledgement_wait(EventReceiverState& state, const Registration& registration, const json& event,
                                      const Flow& flow, std::chrono::steady_clock::time_point request_start) {
  PresentationDeliveryRegistry& registry = *state.presentation_deliveries;
  base::async::Clock& clock = registry.clock();
  PendingDelivery& entry = *registration.entry;
  const auto sequence_deadline = entry.accepted_at + registration.completion_timeout;
  const auto first_paint_deadline =
      entry.accepted_at + std::min(registration.completion_timeout, registration.first_paint_timeout);

  // Dropped mid-wait (the request was abandoned), the guard still forgets an unreceipted entry.
  presentation_delivery::PendingEntryGuard entry_guard(co_await boost::asio::this_coro::executor,
                                                       state.presentation_deliveries, registration.entry);
  std::optional<PresentationDeliveryError> failure;
  std::string level;
  for (;;) {
    auto signal = entry.change_signal();
    auto looked = entry.with_progress([&](DeliveryProgress& p) -> std::pair<std::optional<PresentationDeliveryError>, bool> {
      if (p.cancelled) return {PresentationDeliveryError{Kind::Cancelled}, true};
      if (p.paint_failure) return {PresentationDeliveryError::paint_failed(p.paint_failure->first, p.paint_failure->second), true};
      const bool all = std::none_of(p.pending.begin(), p.pending.end(), [](const auto& s) { return s.second; });
      if (entry.completion_requested ? (p.completed_at && all) : all) return {std::nullopt, true};
      return {std::nullopt, false};
    });
    if (looked.second) {
      failure = std::move(looked.first);
      if (!failure) level = entry.completion_requested ? "completed" : "rendered";
      break;
    }
    const bool painted = entry.with_progress([](DeliveryProgress& p) { return p.first_paint_at.has_value(); });
    auto waiting = base::async::with_deadline(clock, painted ? sequence_deadline : first_paint_deadline, signal->wait());
    auto woken = co_await std::move(waiting);
    if (woken) continue;
    // The deadline, unless the change that woke nobody already settled it.
    if (signal->is_set()) continue;
    const auto progress = entry.progress();
    const auto rendered = std::count_if(progress.pending.begin(), progress.pending.end(), [](const auto& s) { return !s.second; });
    if (!painted && progress.first_paint_at) continue;  // painted meanwhile: the sequence deadline applies
    base::log::warn(kWaiterTarget,
                    "presentation_delivery_timeout presentation={} execution={} phase={} rendered_steps={} total_steps={}",
                    entry.presentation_id, entry.execution_id, progress.first_paint_at ? "sequence" : "first_paint",
                    rendered, progress.pending.size());
    failure = PresentationDeliveryError{progress.first_paint_at ? Kind::AckTimeout : Kind::FirstPaintTimeout};
    break;
  }
  // The wait is over whatever its outcome: an unreceipted entry leaves the table.
  auto releasing = presentation_delivery::release_delivery_entry(registry, registration.entry);
  co_await std::move(releasing);
  entry_guard.dismiss();

  if (failure) {
    base::log::warn(kEventsTarget, "presentation_delivery presentation={} failure={} total_ms={}", entry.presentation_id,
                    failure->text(), whole_ms(clock.now() - request_start));
    if ((failure->kind == Kind::FirstPaintTimeout || failure->kind == Kind::AckTimeout) && state.app)
      events::dispatch_delivery_failed_event(*state.app, entry.presentation_id, entry.execution_id, std::nullopt,
                                             "cancelled");
    co_return rejected(*failure);
  }
  const DeliveryProgress progress = entry.progress();
  auto since = [&](const std::optional<base::async::Clock::TimePoint>& at) -> std::optional<std::uint64_t> {
    if (!at) return std::nullopt;
    return whole_ms(*at - entry.accepted_at);
  };
  const auto first_paint_ms = since(progress.first_paint_at);
  const auto completed_ms = since(progress.completed_at);
  json latency = {{"acknowledgement", level},
                  {"accepted_ms", progress.accepted_ms.value_or(0)},
                  {"first_paint_ms", optional_json(first_paint_ms)},
                  {"completed_ms", optional_json(completed_ms)},
                  {"final_rendered_display_id", progress.final_rendered_display_id
                                                    ? json(*progress.final_rendered_display_id)
                                                    : json(nullptr)}};
  json reply = {{"status", "ok"}, {"execution_id", flow.execution_id}, {"acknowledgement", level}, {"latency", latency}};
  if (progress.interaction_result) reply["native_interaction_result"] = *progress.interaction_result;
  base::log::info(kEventsTarget, "presentation_delivery presentation={} acknowledgement={} first_paint_ms={} completed_ms={}",
                  entry.presentation_id, level, optional_ms(first_paint_ms), optional_ms(completed_ms));

  // An acknowledged foreground sequence shows the agent the screen it left behind.
  if (is_foreground_sequence(event) &&
      needs_post_interaction_capture(progress.interaction_result ? &*progress.interaction_result : nullptr)) {
    std::optional<std::uint32_t> display = foreground_step_display(event);
    if (!display) display = progress.final_rendered_display_id;
    const auto started = clock.now();
    auto capturing = capture_after(state, display, flow.execution_id, entry.scope_id, progress.interaction_result);
    auto captured = co_await std::move(capturing);
    if (!captured) {
      base::log::warn(kEventsTarget, "post_interaction_capture_failed execution={} error={}", flow.execution_id,
                      captured.error());
      co_return Reply{502,
                      {{"error", "foreground interaction completed but recapture failed"},
                       {"kind", "post_interaction_capture_failed"},
                       {"interaction_completed", true},
                       {"retriable", false}}};
    }
    reply["post_interaction_capture"] = std::move(*captured);
    reply["phase_timings_ms"] = {{"post_action_capture", whole_ms(clock.now() - started)}};
  }
  co_return Reply{200, std::move(reply)};
}

bool receipt_needs_post_capture(const json& receipt) {
  if (!text_is(receipt, "status", "completed") || !has(receipt, "native_interaction_result")) return false;
  auto needs = [](const json& result) {
    const std::string* source = text(result, "target_source");
    return !source || (*source != "window" && *source != "system" && *source != "semantic");
  };
  const json* results = member(receipt, "native_interaction_results");
  if (results && results->is_array() && !results->empty())
    return std::any_of(results->begin(), results->end(), needs);
  return needs(receipt["native_interaction_result"]);
}

awaitable<Reply> playback_result(EventReceiverState& state, json receipt) {
  if (!receipt_needs_post_capture(receipt)) co_return Reply{200, std::move(receipt)};
  std::optional<std::uint32_t> display;
  if (auto d = count(member(receipt, "final_rendered_display_id")); d && *d <= UINT32_MAX)
    display = static_cast<std::uint32_t>(*d);
  const std::string execution_id = text(receipt, "execution_id") ? *text(receipt, "execution_id") : std::string();
  base::async::Clock& clock = state.presentation_deliveries->clock();
  const auto started = clock.now();
  std::optional<std::string> session;
  if (const std::string* s = text(receipt, "cli_session_id")) session = *s;
  auto capturing = capture_after(state, display, execution_id, std::move(session), receipt["native_interaction_result"]);
  auto captured = co_await std::move(capturing);
  if (captured) {
    receipt["post_interaction_capture"] = std::move(*captured);
    receipt["phase_timings_ms"]["post_action_capture"] = whole_ms(clock.now() - started);
  } else {
    receipt["post_interaction_capture_error"] = captured.error();
  }
  co_return Reply{200, std::move(receipt)};
}

std::uint64_t current_owner_epoch(const EventReceiverState& state) {
  if (!state.app) return 0;
  return presentation_delivery::current_owner_epoch(*state.app);
}

}  // namespace app_lib::companion_core::event_receiver::presentations
