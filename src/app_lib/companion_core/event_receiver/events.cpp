#include "app_lib/companion_core/event_receiver/events.hpp"

#include <array>

#include "base/async/clock.hpp"
#include "base/log.hpp"
#include "base/text/uuid.hpp"
#include "app_lib/companion_core/cli_runner/agent_runner.hpp"
#include "app_lib/companion_core/cli_runner/questions.hpp"
#include "app_lib/companion_core/cli_runner/runtime_registry.hpp"
#include "app_lib/companion_core/event_receiver/captures.hpp"
#include "app_lib/companion_core/event_receiver/event_results.hpp"
#include "app_lib/companion_core/event_receiver/routes.hpp"
#include "app_lib/companion_core/event_receiver/state.hpp"
#include "app_lib/companion_core/event_receiver_events.hpp"
#include "app_lib/companion_core/ws_client/sender.hpp"

namespace app_lib::companion_core::event_receiver {

namespace net = base::net;
namespace events = event_receiver_events;
using boost::asio::awaitable;
using nlohmann::json;

namespace {

constexpr std::array<std::string_view, 6> kEventServers = {"korvel-core",   "korvel-canvas", "korvel-workflow",
                                                           "korvel-bridge", "korvel-memory", "korvel-desktop"};

const json* member(const json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

bool text_is(const json& object, std::string_view key, std::string_view expected) {
  const json* v = member(object, key);
  return v && v->is_string() && v->get_ref<const std::string&>() == expected;
}

bool non_empty_text(const json& object, std::string_view key) {
  const json* v = member(object, key);
  return v && v->is_string() && !v->get_ref<const std::string&>().empty();
}

json member_or_null(const json& object, std::string_view key) {
  const json* v = member(object, key);
  return v ? *v : json(nullptr);
}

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

bool is_foreground_sequence(const json& event) {
  if (!text_is(event, "action", "presentation.sequence")) return false;
  const json* steps = member(event, "steps");
  if (!steps || !steps->is_array() || steps->empty()) return false;
  const json* kind = member(steps->back(), "kind");
  if (!kind || !kind->is_string()) return false;
  static constexpr std::array<std::string_view, 6> kForeground = {"key", "drag", "click", "hover", "paste", "scroll"};
  const auto& k = kind->get_ref<const std::string&>();
  return std::find(kForeground.begin(), kForeground.end(), k) != kForeground.end();
}

bool has_semantic_steps(const json& event) {
  const json* steps = member(event, "steps");
  if (!steps || !steps->is_array() || steps->empty()) return false;
  for (const json& step : *steps)
    if (member(step, "semantic_target")) return true;
  return false;
}

void replace_execution_id(json& event, const std::string& execution_id) {
  if (event.is_object() && event.contains("execution_id")) event["execution_id"] = execution_id;
}

awaitable<net::HttpResponse> handle_events(const std::shared_ptr<EventReceiverState>& state, net::HttpRequest& request) {
  base::async::Clock& clock = state->clock ? *state->clock : base::async::real_clock();
  const auto start = clock.now();
  auto parsed = json_body(request);
  if (!parsed) co_return std::move(parsed.error());
  json& body = *parsed;

  // 1-3: the execution and its session.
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

  // 4-5: the server and the event.
  const json* server_value = member(body, "server");
  if (!server_value || !server_value->is_string()) co_return answer(400, {{"error", "missing server"}});
  const std::string server = server_value->get<std::string>();
  if (!is_event_server(server)) co_return answer(400, {{"error", "unknown server: " + server}});
  const json* event_value = member(body, "event");
  if (!event_value) co_return answer(400, {{"error", "missing event"}});
  json event = *event_value;
  replace_execution_id(event, routed);

  // 7: presentation pre-checks.
  const bool semantic = has_semantic_steps(event);
  auto cancelled = [&] { return runner && runner->is_cancelled_execution(routed); };
  if (semantic && cancelled()) {
    co_return answer(409, {{"error", "semantic presentation belongs to a cancelled execution"},
                           {"kind", "execution_cancelled"}});
  }
  if (is_foreground_sequence(event) && !text_is(event, "requested_acknowledgement", "completed"))
    co_return answer(400, {{"error", "foreground interaction requires completed acknowledgement"}});

  // 8: the capture check.
  std::string project_id;
  if (const json* p = member(body, "project_id"); p && p->is_string()) project_id = p->get<std::string>();
  session.reset();
  if (const json* s = member(body, "cli_session_id"); s && s->is_string()) session = s->get<std::string>();
  {
    std::lock_guard lock(state->captures.mutex);
    auto checked = capture_registry::register_capture(state->captures, event, routed, session, clock.now());
    if (!checked) {
      base::log::warn(events::kLogTarget, "Rejected capture-bound MCP event: {}", checked.error().text);
      co_return answer(events::capture_rejection_reply(&checked.error(), checked.error().text));
    }
  }

  // 9-10: the result wait's registration.
  const bool receipts = member(event, "playback_receipts") && event["playback_receipts"].is_boolean() &&
                        event["playback_receipts"].get<bool>() && !text_is(event, "action", "presentation.wait") &&
                        !text_is(event, "action", "presentation.resume");
  const std::optional<EventResultKind> kind = receipts ? std::nullopt : event_result_kind(server, event);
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

  // The forward.
  json data = json::object();
  data["execution_id"] = routed;
  data["project_id"] = project_id;
  data["server"] = server;
  data["event"] = std::move(event);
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
    base::log::warn(events::kLogTarget, "Failed to forward MCP event: {}", sent.error().text());
    co_return answer(events::forward_error_reply(sent.error()));
  }
  if (!waiter) {
    co_return answer(200, {{"status", "ok"},
                           {"execution_id", routed},
                           {"acknowledgement", "accepted"},
                           {"latency", {{"accepted_ms", elapsed_ms(clock, start)}}}});
  }

  // The wait for the service's result.
  auto waiting = waiter->wait(clock, result_deadline);
  auto outcome = co_await std::move(waiting);
  table->remove(delivery_id, waiter.get());
  if (!outcome) co_return answer(result_delivery_error_reply(outcome.error()));
  auto [status, reply] = check_event_result(*kind, *outcome, routed);
  co_return answer(status, reply);
}

}  // namespace app_lib::companion_core::event_receiver
