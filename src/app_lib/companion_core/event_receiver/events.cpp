#include "app_lib/companion_core/event_receiver/events.hpp"
#include "app_lib/companion_core/event_receiver/json_access.hpp"

#include <array>

#include "base/async/clock.hpp"
#include "base/log.hpp"
#include "base/text/uuid.hpp"
#include "app_lib/companion_core/cli_runner/agent_runner.hpp"
#include "app_lib/companion_core/cli_runner/questions.hpp"
#include "app_lib/companion_core/cli_runner/runtime_registry.hpp"
#include "app_lib/companion_core/capture_registry.hpp"
#include "app_lib/companion_core/desktop_element_at_point.hpp"
#include "app_lib/companion_core/desktop_snapshot.hpp"
#include "app_lib/companion_core/desktop_window_target.hpp"
#include "base/async/runtime.hpp"
#include "app_lib/companion_core/event_receiver/event_results.hpp"
#include "app_lib/companion_core/event_receiver/routes.hpp"
#include "app_lib/companion_core/event_receiver/presentations.hpp"
#include "app_lib/companion_core/event_receiver/presentation_targets.hpp"
#include "app_lib/companion_core/event_receiver/state.hpp"
#include "app_lib/companion_core/presentation_delivery/receipts.hpp"
#include "app_lib/companion_core/event_receiver_events.hpp"
#include "app_lib/companion_core/ws_client/sender.hpp"

namespace app_lib::companion_core::event_receiver {

namespace net = base::net;
namespace events = event_receiver_events;
namespace delivery = presentation_delivery;
namespace receipts = presentation_delivery::receipts;
using boost::asio::awaitable;
using nlohmann::json;

namespace {

using namespace json_access;

constexpr std::array<std::string_view, 6> kEventServers = {"korvel-core",   "korvel-canvas", "korvel-workflow",
                                                           "korvel-bridge", "korvel-memory", "korvel-desktop"};

net::HttpResponse answer(unsigned status, const json& body) { return net::HttpResponse::json(status, body); }
net::HttpResponse answer(const events::Reply& reply) { return net::HttpResponse::json(reply.first, reply.second); }

std::string_view action_name(EventResultKind kind) {
  switch (kind) {
    case EventResultKind::FrameCreation: return "frame.create";
    case EventResultKind::MemoryPersistence: return "memory.write";
    case EventResultKind::ProjectSwitch: return "project.switch";
  }
  return "";
}

std::string_view failure_code(EventResultKind kind) {
  switch (kind) {
    case EventResultKind::FrameCreation: return "frame_creation_failed";
    case EventResultKind::MemoryPersistence: return "memory_persistence_failed";
    case EventResultKind::ProjectSwitch: return "project_switch_failed";
  }
  return "";
}

std::pair<unsigned, json> invalid_result_reply(std::string_view message) {
  return {502, {{"error", message}, {"kind", "event_result_invalid"}, {"retriable", true}}};
}

std::pair<unsigned, json> result_delivery_error_reply(EventResultError error) {
  unsigned status = 503;
  std::string_view kind = "event_result_cancelled";
  if (error == EventResultError::AlreadyPending) {
    status = 409;
    kind = "event_result_duplicate";
  } else if (error == EventResultError::TimedOut) {
    status = 504;
    kind = "event_result_timeout";
  }
  return {status, {{"error", event_result_error_text(error)}, {"kind", kind}, {"retriable", true}}};
}

std::uint64_t elapsed_ms(base::async::Clock& clock, base::async::Clock::TimePoint since) {
  const auto d = clock.now() - since;
  if (d.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// The CLI session of the execution's live runtime (when it records one), else `fallback`.
awaitable<std::optional<std::string>> find_runtime_for_event(cli_runner::AgentRunner* runner,
                                                             const std::string& execution_id,
                                                             std::optional<std::string> fallback) {
  if (!runner) co_return fallback;
  auto locking = runner->runtime_registry().lock();
  auto table = co_await std::move(locking);
  co_return cli_runner::runtime_registry::find_runtime_for_event(*table, execution_id, std::move(fallback));
}

bool is_cancelled(cli_runner::AgentRunner* runner, const std::string& execution_id) {
  return runner && runner->is_cancelled_execution(execution_id);
}

std::pair<unsigned, json> cancelled_reply() {
  return {409, {{"error", "semantic presentation belongs to a cancelled execution"}, {"kind", "execution_cancelled"}}};
}

}  // namespace

bool is_event_server(std::string_view name) {
  return std::find(kEventServers.begin(), kEventServers.end(), name) != kEventServers.end();
}

std::optional<EventResultKind> event_result_kind(std::string_view server, const json& event) {
  if (server == "korvel-canvas" && text_is(event, "action", "frame.create")) return EventResultKind::FrameCreation;
  if (server == "korvel-canvas" && text_is(event, "action", "project.switch")) return EventResultKind::ProjectSwitch;
  if (server == "korvel-memory" && text_is(event, "type", "memory.write")) {
    const json* data = member(event, "data");
    const json* version = data ? member(*data, "protocol_version") : nullptr;
    if (version && version->is_number_integer() && version->get<std::int64_t>() == 2)
      return EventResultKind::MemoryPersistence;
  }
  return std::nullopt;
}

std::pair<unsigned, json> check_event_result(EventResultKind kind, const json& result, const std::string& routed) {
  if (text_is(result, "status", "error")) {
    const json* r = member(result, "retriable");
    const bool retriable = r && r->is_boolean() && r->get<bool>();
    const json* error = member(result, "error");
    const json* code = member(result, "code");
    return {retriable ? 502u : 400u,
            {{"error", error && error->is_string() ? *error : json("MCP event failed")},
             {"kind", code && code->is_string() ? *code : json(failure_code(kind))},
             {"retriable", retriable}}};
  }
  switch (kind) {
    case EventResultKind::FrameCreation:
      if (!non_empty_text(result, "frame_id")) return invalid_result_reply("frame creation result did not include frame_id");
      return {200,
              {{"status", "ok"},
               {"execution_id", routed},
               {"acknowledgement", "accepted"},
               {"frame_id", result["frame_id"]},
               {"project_id", member_or_null(result, "project_id")},
               {"project_name", member_or_null(result, "project_name")}}};
    case EventResultKind::MemoryPersistence:
      if (!text_is(result, "status", "ok") || !text_is(result, "acknowledgement", "persisted"))
        return invalid_result_reply("memory persistence result was not durably acknowledged");
      if (!non_empty_text(result, "receipt_id"))
        return invalid_result_reply("memory persistence result did not include receipt_id");
      return {200,
              {{"status", "ok"},
               {"execution_id", routed},
               {"acknowledgement", "persisted"},
               {"receipt_id", result["receipt_id"]}}};
    case EventResultKind::ProjectSwitch:
      if (!text_is(result, "status", "ok") || !text_is(result, "acknowledgement", "accepted") ||
          !non_empty_text(result, "project_id"))
        return invalid_result_reply("project switch result did not name the shown project");
      return {200,
              {{"status", "ok"},
               {"acknowledgement", "accepted"},
               {"project_id", result["project_id"]},
               {"project_name", member_or_null(result, "project_name")}}};
  }
  return invalid_result_reply("MCP event failed");
}

awaitable<net::HttpResponse> handle_events(const std::shared_ptr<EventReceiverState>& state, net::HttpRequest& request) {
  base::async::Clock& clock = state->clock ? *state->clock : base::async::real_clock();
  const auto start = clock.now();
  auto parsed = json_body(request);
  if (!parsed) co_return std::move(parsed.error());
  json& body = *parsed;

  // 1-3. The execution, routed to the runtime that serves it, and its session.
  const json* id = member(body, "execution_id");
  if (!id || !id->is_string()) co_return answer(400, {{"error", "missing execution_id"}});
  const std::string execution_id = id->get<std::string>();
  cli_runner::AgentRunner* runner = state->runner.get();
  std::string routed = execution_id;
  if (runner) {
    auto routing = runner->route_runtime_event(execution_id);
    routed = co_await std::move(routing);
  }
  std::optional<std::string> session;
  if (const json* s = member(body, "cli_session_id"); s && s->is_string()) session = s->get<std::string>();
  auto finding = find_runtime_for_event(runner, execution_id, session);
  if (auto found = co_await std::move(finding)) body["cli_session_id"] = *found;

  // 4-5. The server and the event, with the routed execution. The presentation's fingerprint is
  // taken here, from the event as received: a resend must match it whatever the later steps add.
  const json* server_value = member(body, "server");
  if (!server_value || !server_value->is_string()) co_return answer(400, {{"error", "missing server"}});
  const std::string server = server_value->get<std::string>();
  if (!is_event_server(server)) co_return answer(400, {{"error", "unknown server: " + server}});
  const json* event_value = member(body, "event");
  if (!event_value) co_return answer(400, {{"error", "missing event"}});
  json event = *event_value;
  replace_execution_id(event, routed);
  presentations::Flow flow = presentations::flow_of(event, routed, is_cancelled(runner, routed));

  // 6. Receipt mode: queries, duplicates and conflicts, resumption.
  if (flow.receipt_mode) {
    auto phase = presentations::receipt_phase(*state, event, flow);
    if (auto ended = co_await std::move(phase)) co_return answer(*ended);
  }

  // 7. Presentation pre-checks.
  const bool semantic = has_semantic_steps(event);
  if (semantic && is_cancelled(runner, routed)) co_return answer(cancelled_reply());
  if (is_foreground_sequence(event) && !text_is(event, "requested_acknowledgement", "completed"))
    co_return answer(400, {{"error", "foreground interaction requires completed acknowledgement"}});

  // 8. Validation, then the capture references of the steps.
  std::string project_id;
  if (const json* p = member(body, "project_id"); p && p->is_string()) project_id = p->get<std::string>();
  session.reset();
  if (const json* s = member(body, "cli_session_id"); s && s->is_string()) session = s->get<std::string>();
  // Element and keyboard targets placed on their displays, then the execution asked again.
  if (text_is(event, "action", "presentation.sequence")) {
    const TargetLookups lookups =
        state->target_lookups ? state->target_lookups(routed, session) : desktop_target_lookups(routed, session);
    auto placing = normalise_presentation_targets(event, lookups);
    if (auto placed = co_await std::move(placing); !placed)
      co_return answer(409, {{"error", placed.error().message}, {"kind", placed.error().kind}});
  }
  if (semantic && is_cancelled(runner, routed)) co_return answer(cancelled_reply());
  {
    std::lock_guard lock(state->captures.mutex);
    // Contexts, their freshness and native targets are the program's own: an agent's never count.
    capture_registry::strip_agent_capture_members(event);
    auto checked = capture_registry::attach_capture_contexts(state->captures, event, routed, session, clock.now());
    if (!checked) {
      base::log::warn(events::kLogTarget, "Rejected capture-bound MCP event: {}", checked.error().text);
      co_return answer(events::capture_rejection_reply(&checked.error(), checked.error().text));
    }
  }
  // The display of each step placed in global coordinates, then the native target window of
  // every pointer step; nothing is handed on when one is unresolved.
  {
    auto desktop = platform::desktop::system_desktop();
    if (needs_global_display_lookup(event)) {
      auto listing = base::async::run_blocking([desktop] { return desktop_snapshot::current_screens(*desktop); });
      std::vector<desktop_element_at_point::ScreenRect> screens;
      for (const auto& s : co_await std::move(listing))
        screens.push_back({s.id, s.frame.x, s.frame.y, s.frame.width, s.frame.height});
      desktop_element_at_point::annotate_target_displays(event, screens);
    }
    auto resolving = desktop_window_target::resolve_target(event, desktop);
    if (auto resolved = co_await std::move(resolving); !resolved) {
      co_return answer(409, {{"error", resolved.error()},
                             {"kind", "target_window_unresolved"},
                             {"dispatch_status", "not_dispatched"}});
    }
  }
  // The acknowledgement plan of a sequence that asks to be acknowledged.
  auto planned = build_acknowledgement_plan(event);
  if (!planned) co_return answer(events::ack_rejected_reply(planned.error()));
  std::optional<AcknowledgementPlan> plan = std::move(*planned);
  // The first receipt of a new receipt-mode sequence.
  const bool sequence = text_is(event, "action", "presentation.sequence");
  if (flow.receipt_mode && sequence && !flow.resumed) {
    auto writing = presentations::first_receipt(*state, event, flow);
    if (auto ended = co_await std::move(writing)) co_return answer(*ended);
  }

  // 9-10. The result wait's registration.
  const bool registered_by_receipts = member(event, "playback_receipts") && event["playback_receipts"].is_boolean() &&
                        event["playback_receipts"].get<bool>() && !text_is(event, "action", "presentation.wait") &&
                        !text_is(event, "action", "presentation.resume");
  const std::optional<EventResultKind> kind = registered_by_receipts ? std::nullopt : event_result_kind(server, event);
  std::shared_ptr<EventResultTable> table = state->event_results;
  std::shared_ptr<EventResultWaiter> waiter;
  std::string delivery_id;
  if (kind && table) {
    auto uuid = base::text::random_uuid();
    if (!uuid) co_return answer(result_delivery_error_reply(EventResultError::Cancelled));
    delivery_id = uuid->canonical();
    waiter = std::make_shared<EventResultWaiter>(routed, std::string(action_name(*kind)));
    if (!table->insert(delivery_id, waiter))
      co_return answer(result_delivery_error_reply(EventResultError::AlreadyPending));
  }

  // 11. The delivery of a sequence that waits for its acknowledgement.
  std::optional<presentations::Registration> registration;
  if (plan) {
    auto registering = presentations::register_delivery(*state, *plan, event, flow, session);
    auto registered = co_await std::move(registering);
    if (!registered) {
      if (flow.receipt_mode) {
        auto failing = receipts::record_presentation_failure(*state->presentation_deliveries, flow.presentation_id,
                                                             routed, registered.error().text());
        co_await std::move(failing);
      }
      if (waiter) table->cancel_event_result(delivery_id);
      co_return answer(events::ack_rejected_reply(registered.error()));
    }
    registration = std::move(*registered);
  }
  // 12. The execution may have been cancelled meanwhile: nothing reaches the service then.
  if (registration && is_cancelled(runner, routed)) {
    if (semantic) {
      if (waiter) table->cancel_event_result(delivery_id);
      auto cancelling = delivery::cancellation::cancel_presentation(*state->presentation_deliveries,
                                                                    flow.presentation_id, routed);
      co_await std::move(cancelling);
      co_return answer(cancelled_reply());
    }
    if (flow.receipt_mode) {
      auto cancelling = delivery::cancellation::cancel_presentation(*state->presentation_deliveries,
                                                                    flow.presentation_id, routed);
      co_await std::move(cancelling);
      auto looking = receipts::lookup_receipt(*state->presentation_deliveries, flow.presentation_id, routed, false);
      if (auto receipt = co_await std::move(looking)) co_return answer(200, *receipt);
    }
  }

  // 13. The forward.
  json data = json::object();
  data["execution_id"] = routed;
  data["project_id"] = project_id;
  data["server"] = server;
  data["event"] = event;
  if (runner && server == "korvel-canvas" && text_is(data["event"], "action", "frame.create")) {
    auto attributing = runner->attribute_tool_call(execution_id, routed, body);
    if (auto worker = co_await std::move(attributing))
      data["native_subagent"] = cli_runner::questions::native_scope_json(*worker);
  }
  if (waiter) events::delivery_id_field(delivery_id, data);
  json frame = {{"type", "mcp.event"}, {"data", std::move(data)}};
  ws_client::sender::SendResult sent = std::unexpected(ws_client::sender::WsSendError{});
  // The result wait counts from the forward: a result may come back before the send returns.
  const auto result_deadline = clock.now() + kEventResultWait;
  if (state->link) {
    auto sending = ws_client::sender::send_frame(*state->link, std::move(frame));
    sent = co_await std::move(sending);
  }
  if (!sent) {
    if (waiter) table->cancel_event_result(delivery_id);
    if (registration) {
      // A registered delivery never stays waiting for a presentation the service never got.
      if (flow.receipt_mode) {
        auto failing = receipts::record_presentation_failure(*state->presentation_deliveries, flow.presentation_id,
                                                             routed, std::string("presentation_forward_failed"));
        co_await std::move(failing);
        auto looking = receipts::lookup_receipt(*state->presentation_deliveries, flow.presentation_id, routed, false);
        if (auto receipt = co_await std::move(looking)) co_return answer(200, *receipt);
      } else {
        auto cancelling = delivery::cancellation::cancel_presentation(*state->presentation_deliveries,
                                                                      flow.presentation_id, routed);
        co_await std::move(cancelling);
      }
    }
    base::log::warn(events::kLogTarget, "Failed to forward MCP event: {}", sent.error().text());
    co_return answer(events::forward_error_reply(sent.error()));
  }

  // 14. After the hand-over: the service's result, the receipt, the acknowledgement, or done.
  if (waiter) {
    auto waiting = waiter->wait(clock, result_deadline);
    auto outcome = co_await std::move(waiting);
    table->remove(delivery_id, waiter.get());
    if (!outcome) co_return answer(result_delivery_error_reply(outcome.error()));
    auto [status, reply] = check_event_result(*kind, *outcome, routed);
    co_return answer(status, reply);
  }
  if (registration) {
    const auto accepted_ms = elapsed_ms(clock, registration->entry->accepted_at);
    registration->entry->with_progress([&](delivery::DeliveryProgress& p) { p.accepted_ms = accepted_ms; });
    if (flow.receipt_mode) {
      auto waiting = receipts::wait_for_receipt(*state->presentation_deliveries, flow.presentation_id, routed,
                                                receipts::kReceiptWaitMs, true);
      auto receipt = co_await std::move(waiting);
      if (!receipt) co_return answer(presentations::inspect_playback_reply(flow.presentation_id, routed));
      auto answering = presentations::playback_result(*state, std::move(*receipt));
      auto reply = co_await std::move(answering);
      co_return answer(reply);
    }
    auto waiting = presentations::acknowledgement_wait(*state, *registration, event, flow, start);
    auto reply = co_await std::move(waiting);
    co_return answer(reply);
  }
  co_return answer(200, {{"status", "ok"},
                         {"execution_id", routed},
                         {"acknowledgement", "accepted"},
                         {"latency", {{"accepted_ms", elapsed_ms(clock, start)}}}});
}

}  // namespace app_lib::companion_core::event_receiver
