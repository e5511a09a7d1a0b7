#include "app_lib/companion_core/presentation_delivery/receipts.hpp"

#include <algorithm>
#include <array>
#include <cctype>

#include "base/log.hpp"
#include "app_lib/companion_core/presentation_delivery/receipt_storage.hpp"
#include "app_lib/cursor_control/cursor_control.hpp"

namespace app_lib::companion_core::presentation_delivery::receipts {

using nlohmann::json;
using Kind = PresentationDeliveryError::Kind;
using namespace std::chrono_literals;

namespace {

constexpr std::array<std::string_view, 6> kActingKinds = {"key", "click", "hover", "paste", "drag", "scroll"};
constexpr std::array<std::string_view, 10> kActingKeys = {
    "capture_point",   "capture_rect",    "capture_path",     "screenshot_point",          "screenshot_rect",
    "screenshot_path", "semantic_target", "edit_expectation", "edit_expectation_redacted", "app_command"};

const json* member(const json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

bool text_is(const json& object, std::string_view key, std::string_view expected) {
  const json* v = member(object, key);
  return v && v->is_string() && v->get_ref<const std::string&>() == expected;
}

std::string status_of(const json& receipt) {
  const json* s = member(receipt, "status");
  return s && s->is_string() ? s->get<std::string>() : "unknown";
}

std::optional<std::uint64_t> unsigned_of(const json* v) {
  if (!v) return std::nullopt;
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  if (v->is_number_integer() && v->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v->get<std::int64_t>());
  return std::nullopt;
}

bool attempt_limit_reached(const json& receipt) {
  auto attempt = unsigned_of(member(receipt, "playback_attempt"));
  return attempt && *attempt >= kPlaybackAttemptLimit;
}

bool component_final(const json& value) {
  return value.is_string() && (value == "finished" || value == "rendered" || value == "skipped");
}

bool done_or_skipped(const json& step, std::string_view component) {
  return text_is(step, component, "skipped") || text_is(step, component, "finished");
}

}  // namespace

std::string receipt_key(std::string_view presentation_id, std::string_view execution_id) {
  std::string key(execution_id);
  key.push_back('\0');
  key += presentation_id;
  return key;
}

json initial_step_receipts(const json& steps) {
  json out = json::array();
  if (!steps.is_array()) return out;
  for (const json& step : steps) {
    const json* id = member(step, "step_id");
    out.push_back({{"step_id", id ? *id : json(nullptr)},
                   {"visual", "pending"},
                   {"speech", "pending"},
                   {"user_action", "pending"},
                   {"step", "pending"},
                   {"status", "pending"}});
  }
  return out;
}

json initial_receipt(const std::string& presentation_id, const std::string& execution_id, const json& request) {
  const json* mode = member(request, "mode");
  const json* steps = member(request, "steps");
  return {{"presentation_id", presentation_id},
          {"execution_id", execution_id},
          {"status", "queued"},
          {"mode", mode ? *mode : json(nullptr)},
          {"acknowledgement", "accepted"},
          {"duplicate", false},
          {"retryable", false},
          {"next_action", "wait"},
          {"playback_attempt", 1},
          {"steps", initial_step_receipts(steps ? *steps : json::array())}};
}

Record initial_record(const std::string& presentation_id, const std::string& execution_id, const json& request,
                      std::string fingerprint, std::uint64_t now_ms) {
  Record record;
  record.execution_id = execution_id;
  record.presentation_id = presentation_id;
  record.fingerprint = std::move(fingerprint);
  // A request that drives the desktop is not kept: only its mode says it may not be replayed.
  record.event = text_is(request, "mode", "operate") ? json{{"mode", "operate"}} : request;
  record.receipt = initial_receipt(presentation_id, execution_id, request);
  record.updated_ms = now_ms;
  record.observed = false;
  return record;
}

bool is_terminal_status(std::string_view status) {
  return status == "failed" || status == "unknown" || status == "completed" || status == "cancelled";
}

bool is_display_only(const json& request) {
  if (text_is(request, "mode", "operate")) return false;
  const json* steps = member(request, "steps");
  if (!steps || !steps->is_array()) return false;
  for (const json& step : *steps) {
    const json* kind = member(step, "kind");
    if (kind && kind->is_string() &&
        std::find(kActingKinds.begin(), kActingKinds.end(), kind->get_ref<const std::string&>()) != kActingKinds.end())
      return false;
    for (auto key : kActingKeys)
      if (member(step, key)) return false;
  }
  return true;
}

bool retryable_reason(const std::optional<std::string>& reason) {
  if (!reason) return true;
  std::string lower = *reason;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (std::string_view word : {"geometry", "invalid", "unsupported", "denied", "permission", "stale", "foreground",
                                "capture", "cursor_control_paused:"})
    if (lower.find(word) != std::string::npos) return false;
  return true;
}

std::string failure_reason_or_default(const std::optional<std::string>& reason) {
  return reason ? *reason : "playback_component_failed";
}

bool all_steps_finished(const json& steps) {
  if (!steps.is_array()) return false;
  return std::all_of(steps.begin(), steps.end(), [](const json& s) { return text_is(s, "step", "finished"); });
}

bool any_user_action_waiting(const json& steps) {
  if (!steps.is_array()) return false;
  return std::any_of(steps.begin(), steps.end(), [](const json& s) { return text_is(s, "user_action", "waiting"); });
}

boost::asio::awaitable<std::optional<json>> lookup_receipt(PresentationDeliveryRegistry& registry,
                                                          std::string presentation_id, std::string execution_id,
                                                          bool duplicate) {
  const std::string key = receipt_key(presentation_id, execution_id);
  auto guard = co_await registry.receipt_lock.lock();
  auto loading = receipt_storage::load_receipts(registry, key);
  if (auto failed = co_await std::move(loading)) co_return std::nullopt;
  auto it = registry.store.records.find(key);
  if (it == registry.store.records.end()) co_return std::nullopt;
  Record& record = it->second;
  const std::uint64_t now = registry.now_unix_ms();
  const std::uint64_t age = now > record.updated_ms ? now - record.updated_ms : 0;
  const std::string status = status_of(record.receipt);
  const bool missing = !record.observed && age > 30000;
  const bool stale = missing || (status == "running" && age > 600000);
  if (stale && !is_terminal_status(status) && record.receipt.is_object()) {
    record.receipt["status"] = "unknown";
    record.receipt["terminal_ms"] = now;
    record.receipt["reason"] = "playback_acknowledgement_missing";
    record.receipt["next_action"] = "inspect_playback";
  }
  json copy = record.receipt;
  if (copy.is_object()) copy["duplicate"] = duplicate;
  co_return copy;
}

boost::asio::awaitable<std::optional<json>> wait_for_receipt(PresentationDeliveryRegistry& registry,
                                                            std::string presentation_id, std::string execution_id,
                                                            std::uint64_t wait_ms, bool wait_through_user) {
  Clock& clock = registry.clock();
  const auto deadline = clock.now() + std::chrono::milliseconds(std::min(wait_ms, kReceiptWaitMs));
  for (;;) {
    auto looking = lookup_receipt(registry, presentation_id, execution_id, false);
    std::optional<json> receipt = co_await std::move(looking);
    if (!receipt) co_return std::nullopt;
    const std::string status = status_of(*receipt);
    const bool moving = status == "queued" || status == "running" || (wait_through_user && status == "waiting_for_user");
    if (!moving || clock.now() >= deadline) co_return receipt;
    auto sleeping = clock.sleep_until(std::min(deadline, clock.now() + 50ms));
    co_await std::move(sleeping);
  }
}

boost::asio::awaitable<Outcome> build_step_receipt(PresentationDeliveryRegistry& registry, std::string presentation_id,
                                                   std::string execution_id, std::string step_id,
                                                   std::string component, std::string state,
                                                   std::optional<std::string> reason) {
  const std::string key = receipt_key(presentation_id, execution_id);
  bool release = false;
  Outcome outcome;
  {
    auto guard = co_await registry.receipt_lock.lock();
    auto loading = receipt_storage::load_receipts(registry, key);
    if (auto failed = co_await std::move(loading)) co_return failed;
    auto it = registry.store.records.find(key);
    if (it == registry.store.records.end()) co_return std::nullopt;
    Record& record = it->second;
    record.observed = true;
    record.updated_ms = registry.now_unix_ms();
    json& receipt = record.receipt;
    const bool replay = is_display_only(record.event) && !attempt_limit_reached(receipt) && retryable_reason(reason);
    const std::string status = status_of(receipt);
    if (status == "completed" || status == "cancelled" || status == "failed") co_return std::nullopt;
    json* steps = receipt.is_object() && receipt.contains("steps") ? &receipt["steps"] : nullptr;
    if (!steps || !steps->is_array()) co_return PresentationDeliveryError{Kind::InvalidRequest};
    auto found = std::find_if(steps->begin(), steps->end(), [&](const json& s) { return text_is(s, "step_id", step_id); });
    if (found == steps->end()) co_return PresentationDeliveryError{Kind::NotPending};
    json& step = *found;
    if (component == "step" && state == "waiting" && text_is(step, "step", "started")) co_return std::nullopt;
    if (const json* current = member(step, component); current && component_final(*current)) co_return std::nullopt;
    if (component == "step" && state == "finished" &&
        !(text_is(step, "visual", "rendered") && done_or_skipped(step, "speech") && done_or_skipped(step, "user_action")))
      co_return PresentationDeliveryError{Kind::InvalidRequest};
    step[component] = state;
    if (component == "step") step["status"] = state == "finished" ? "completed" : state;
    if (reason) step["reason"] = *reason;

    std::string next;
    if (state == "failed") next = "failed";
    else if (state == "cancelled") next = "cancelled";
    else if (all_steps_finished(*steps)) next = "completed";
    else if (any_user_action_waiting(*steps)) next = "waiting_for_user";
    else if (component == "step" && state == "waiting") next = "queued";
    else next = "running";
    receipt["status"] = next;
    if (is_terminal_status(next)) {
      receipt["terminal_ms"] = registry.now_unix_ms();
      release = true;
    }
    if (next == "failed" && reason) receipt["reason"] = *reason;
    receipt["acknowledgement"] = next == "completed" ? "completed" : "accepted";
    receipt["retryable"] = next == "failed" ? replay : false;
    if (next == "failed" && attempt_limit_reached(receipt)) receipt["reason"] = "playback_attempt_limit_reached";
    if (next == "failed") receipt["next_action"] = replay ? "resume" : "inspect_failure";
    else if (next == "completed") receipt["next_action"] = "continue";
    else if (next == "cancelled") receipt["next_action"] = "respect_stop";
    else receipt["next_action"] = "wait";
    if (reason && reason->find("cursor_control_paused:") != std::string::npos) {
      receipt["retryable"] = false;
      receipt["next_action"] = "await_user";
      receipt["requires_user_continue"] = true;
    }
    auto persisting = receipt_storage::persist_receipt(registry, key);
    outcome = co_await std::move(persisting);
  }
  // Released after the receipt lock: the cursor control has a lock of its own.
  if (release) release_foreground_operation(execution_id);
  co_return outcome;
}

boost::asio::awaitable<void> record_failure(PresentationDeliveryRegistry& registry, std::string presentation_id,
                                            std::string execution_id, std::string step_id, std::string reason) {
  auto building = build_step_receipt(registry, std::move(presentation_id), std::move(execution_id), std::move(step_id),
                                     "step", "failed", std::move(reason));
  if (auto failed = co_await std::move(building))
    base::log::error(kLogTarget, "Could not persist presentation failure: {}", failed->text());
}

boost::asio::awaitable<void> record_presentation_failure(PresentationDeliveryRegistry& registry,
                                                         std::string presentation_id, std::string execution_id,
                                                         std::optional<std::string> reason) {
  auto looking = lookup_receipt(registry, presentation_id, execution_id, false);
  auto receipt = co_await std::move(looking);
  if (!receipt) co_return;
  const json* steps = member(*receipt, "steps");
  if (!steps || !steps->is_array() || steps->empty()) co_return;
  const json* first = member(steps->front(), "step_id");
  if (!first || !first->is_string()) co_return;
  auto building = build_step_receipt(registry, presentation_id, execution_id, first->get<std::string>(), "step",
                                     "failed", std::move(reason));
  if (auto failed = co_await std::move(building))
    base::log::error(kLogTarget, "Could not persist presentation failure: {}", failed->text());
}

boost::asio::awaitable<void> persist_cancellation(PresentationDeliveryRegistry& registry, std::string presentation_id,
                                                  std::string execution_id) {
  const std::string key = receipt_key(presentation_id, execution_id);
  Outcome outcome;
  {
    auto guard = co_await registry.receipt_lock.lock();
    auto loading = receipt_storage::load_receipts(registry, key);
    if (auto failed = co_await std::move(loading)) co_return;
    auto it = registry.store.records.find(key);
    if (it == registry.store.records.end() || !it->second.receipt.is_object()) co_return;
    json& receipt = it->second.receipt;
    if (status_of(receipt) == "completed") co_return;
    receipt["status"] = "cancelled";
    receipt["terminal_ms"] = registry.now_unix_ms();
    receipt["retryable"] = false;
    receipt["next_action"] = "respect_stop";
    auto persisting = receipt_storage::persist_receipt(registry, key);
    outcome = co_await std::move(persisting);
  }
  release_foreground_operation(execution_id);
  if (outcome) base::log::error(kLogTarget, "Could not persist presentation cancellation: {}", outcome->text());
}

boost::asio::awaitable<Outcome> step_playback_attempt(PresentationDeliveryRegistry& registry,
                                                      std::string presentation_id, std::string execution_id,
                                                      std::uint64_t playback_attempt) {
  auto looking = lookup_receipt(registry, std::move(presentation_id), std::move(execution_id), false);
  auto receipt = co_await std::move(looking);
  if (!receipt) co_return std::nullopt;
  auto attempt = unsigned_of(member(*receipt, "playback_attempt"));
  if (attempt && *attempt == playback_attempt) co_return std::nullopt;
  co_return PresentationDeliveryError{Kind::StaleOwnerEpoch};
}

boost::asio::awaitable<Outcome> store_receipt(PresentationDeliveryRegistry& registry, std::string presentation_id,
                                              std::string execution_id, std::string field, json value) {
  const std::string key = receipt_key(presentation_id, execution_id);
  auto guard = co_await registry.receipt_lock.lock();
  auto loading = receipt_storage::load_receipts(registry, key);
  if (auto failed = co_await std::move(loading)) co_return failed;
  auto it = registry.store.records.find(key);
  if (it == registry.store.records.end() || !it->second.receipt.is_object()) co_return std::nullopt;
  it->second.receipt[field] = std::move(value);
  auto persisting = receipt_storage::persist_receipt(registry, key);
  co_return co_await std::move(persisting);
}

void release_foreground_operation(const std::string& execution_id) {
  cursor_control::process_state()->end_presentation_request(execution_id);
}

}  // namespace app_lib::companion_core::presentation_delivery::receipts
