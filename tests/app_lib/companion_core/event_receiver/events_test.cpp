// POST /events on a running receiver: intake refusals, the forward to a loopback service over the
// link, and the waits for the service's event results (fed as the link's receive loop feeds them).
#include "app_lib/companion_core/event_receiver/events.hpp"

#include <gtest/gtest.h>

#include <future>

#include <nlohmann/json.hpp>

#include "base/async/clock.hpp"
#include "base/async/runtime.hpp"
#include "base/async/test_loop.hpp"
#include "base/net/http_server_client.hpp"
#include "base/net/websocket.hpp"
#include "app_lib/companion_core/event_receiver/event_results.hpp"
#include "app_lib/companion_core/event_receiver/routes.hpp"
#include "app_lib/companion_core/event_receiver/server.hpp"
#include "app_lib/companion_core/event_receiver/state.hpp"
#include "app_lib/companion_core/event_receiver/token.hpp"
#include "app_lib/companion_core/event_receiver_events.hpp"
#include "app_lib/companion_core/message_router/fakes.hpp"
#include "app_lib/companion_core/ws_client/sender.hpp"
#include "peers/log_capture.hpp"
#include "peers/test_server.hpp"

namespace {

// The desktop token of the execution a body names (the empty id's when it names none).
std::string events_token_for(const std::string& body) {
  const auto parsed = nlohmann::json::parse(body, nullptr, false);
  const bool named = parsed.is_object() && parsed.contains("execution_id") && parsed["execution_id"].is_string();
  return app_lib::companion_core::event_receiver::execution_token(named ? parsed["execution_id"].get<std::string>() : "");
}


namespace er = app_lib::companion_core::event_receiver;
namespace sender = app_lib::companion_core::ws_client::sender;
using nlohmann::json;
using namespace std::chrono_literals;

class EventsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    link_ = sender::make_ws_sender();
    state_ = std::make_shared<er::EventReceiverState>();
    state_->link = std::make_shared<const sender::WsSender>(link_);
    state_->runner = runner_;
    state_->clock = &clock_;
    state_->event_results = table_;
    auto started = rt_.block_on(er::start_receiver(rt_.executor(), state_, {.port = 0}));
    ASSERT_TRUE(started) << started.error();
    task_ = std::move(*started);
  }

  std::shared_ptr<peers::WsConnection> connect_link() {
    auto ws = rt_.block_on(base::net::WebSocket::connect(service_.ws_url("/")));
    EXPECT_TRUE(ws);
    link_.sink->socket = std::make_shared<base::net::WebSocket>(std::move(*ws));
    return service_.wait_for_connection();
  }

  test_http::Response post(const json& body, bool token = true) {
    test_http::Client c(task_->port());
    std::vector<std::pair<std::string, std::string>> headers = {{"content-type", "application/json"}};
    if (token) headers.emplace_back("x-korvel-desktop-token", events_token_for(body.dump()));
    return c.request("POST", "/events", body.dump(), headers);
  }

  // The request posted from another thread (it waits for a result).
  std::future<test_http::Response> post_later(const json& body) {
    return std::async(std::launch::async, [this, body] { return post(body); });
  }

  static json event_body(std::string server, json event) {
    return {{"execution_id", "ex-1"}, {"server", std::move(server)}, {"event", std::move(event)}};
  }

  peers::LogCapture logs_;
  peers::TestServer service_;
  base::async::ManualClock clock_;
  base::async::Runtime rt_{{.workers = 2, .blocking = 1}};
  sender::WsSender link_;
  std::shared_ptr<er::EventResultTable> table_ = std::make_shared<er::EventResultTable>();
  std::shared_ptr<router_fakes::FakeRunner> runner_ = std::make_shared<router_fakes::FakeRunner>();
  std::shared_ptr<er::EventReceiverState> state_;
  std::unique_ptr<er::ServeTask> task_;
};

TEST_F(EventsTest, IntakeRefusals) {
  auto conn = connect_link();
  struct Case {
    json body;
    unsigned status;
    std::string answer;
  };
  const Case cases[] = {
      {json::array({1}), 400, R"({"error":"missing execution_id"})"},
      {{{"execution_id", 7}, {"server", 1}}, 400, R"({"error":"missing execution_id"})"},
      {{{"execution_id", "ex-1"}, {"event", {}}}, 400, R"({"error":"missing server"})"},
      {{{"execution_id", "ex-1"}, {"server", "Korvel-Core"}, {"event", {}}}, 400,
       R"({"error":"unknown server: Korvel-Core"})"},
      {{{"execution_id", "ex-1"}, {"server", "korvel-core"}}, 400, R"({"error":"missing event"})"},
      {event_body("korvel-core", {{"action", "presentation.sequence"}, {"steps", {{{"kind", "click"}}}}}), 400,
       R"({"error":"foreground interaction requires completed acknowledgement"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.dump());
    auto r = post(c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.answer);
  }
  // A semantic presentation of a cancelled execution.
  runner_->cancelled.insert("ex-1");
  auto r = post(event_body("korvel-core", {{"action", "presentation.sequence"}, {"steps", {{{"semantic_target", {}}}}}}));
  EXPECT_EQ(r.status, 409u);
  EXPECT_EQ(json::parse(r.body),
            (json{{"error", "semantic presentation belongs to a cancelled execution"}, {"kind", "execution_cancelled"}}));
  EXPECT_TRUE(conn->frames().empty());
}

TEST_F(EventsTest, RequiresTheDesktopToken) {
  auto conn = connect_link();
  auto r = post(event_body("korvel-core", {{"type", "x"}}), false);
  EXPECT_EQ(r.status, 401u);
  EXPECT_EQ(r.body, R"({"error":"events require the companion's token"})");
  EXPECT_TRUE(logs_.has(base::log::Level::Warn, "app_lib::companion_core::event_receiver_events",
                        "events: refused a request without a valid token"));
  // A page that rebinds its own name to the loopback is refused even with the token.
  test_http::Client c(task_->port());
  r = c.request("POST", "/events", event_body("korvel-core", {{"type", "x"}}).dump(),
                {{"content-type", "application/json"},
                 {"x-korvel-desktop-token", events_token_for(event_body("korvel-core", {{"type", "x"}}).dump())},
                 {"Host", "attacker.example:30680"}});
  EXPECT_EQ(r.status, 403u);
  EXPECT_TRUE(conn->frames().empty());
}

TEST_F(EventsTest, PlainEventIsForwardedUnderTheRoutedExecution) {
  auto conn = connect_link();
  runner_->routed["ex-1"] = "ex-root";
  json body = event_body("korvel-core", {{"type", "task.update"}, {"execution_id", "ex-1"}, {"data", {{"status", "done"}}}});
  body["project_id"] = 5;  // not a string: forwarded as empty
  clock_.advance(1s);
  auto r = post(body);
  ASSERT_EQ(r.status, 200u) << r.body;
  EXPECT_EQ(json::parse(r.body), (json{{"status", "ok"},
                                       {"execution_id", "ex-root"},
                                       {"acknowledgement", "accepted"},
                                       {"latency", {{"accepted_ms", 0}}}}));
  EXPECT_EQ(conn->wait_for_json(),
            (json{{"type", "mcp.event"},
                  {"data",
                   {{"execution_id", "ex-root"},
                    {"project_id", ""},
                    {"server", "korvel-core"},
                    {"event", {{"type", "task.update"}, {"execution_id", "ex-root"}, {"data", {{"status", "done"}}}}}}}}));

  // A null event is an event.
  r = post(event_body("korvel-memory", nullptr));
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(conn->wait_for_json()["data"]["event"], json(nullptr));
}

TEST_F(EventsTest, FrameCreationWaitsForItsResult) {
  auto conn = connect_link();
  auto reply = post_later(event_body("korvel-canvas", {{"action", "frame.create"}, {"title", "T"}}));
  json frame = conn->wait_for_json();
  ASSERT_EQ(frame["type"], "mcp.event");
  const std::string delivery = frame["data"]["delivery_id"];
  EXPECT_EQ(delivery.size(), 36u);
  // A result for another action or execution is not this request's.
  table_->resolve({{"delivery_id", delivery}, {"execution_id", "ex-1"}, {"action", "project.switch"}, {"frame_id", "f"}});
  EXPECT_TRUE(logs_.has(base::log::Level::Warn, er::kEventResultsTarget,
                        "Rejected mismatched event result delivery=" + delivery));
  table_->resolve({{"delivery_id", delivery},
                   {"execution_id", "ex-1"},
                   {"action", "frame.create"},
                   {"frame_id", "fr-9"},
                   {"project_name", "Site"}});
  auto r = reply.get();
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(json::parse(r.body), (json{{"status", "ok"},
                                       {"execution_id", "ex-1"},
                                       {"acknowledgement", "accepted"},
                                       {"frame_id", "fr-9"},
                                       {"project_id", nullptr},
                                       {"project_name", "Site"}}));
  EXPECT_EQ(table_->size(), 0u);
}

TEST_F(EventsTest, ResultWaitTimesOutAfterFifteenSeconds) {
  auto conn = connect_link();
  json memory = {{"type", "memory.write"}, {"data", {{"protocol_version", 2}}}};
  auto reply = post_later(event_body("korvel-memory", memory));
  const std::string delivery = conn->wait_for_json()["data"]["delivery_id"];
  ASSERT_EQ(table_->size(), 1u);
  clock_.advance(14'999ms);
  EXPECT_EQ(reply.wait_for(50ms), std::future_status::timeout);
  clock_.advance(1ms);
  auto r = reply.get();
  EXPECT_EQ(r.status, 504u);
  EXPECT_EQ(json::parse(r.body),
            (json{{"error", "event result delivery timed out"}, {"kind", "event_result_timeout"}, {"retriable", true}}));
  EXPECT_EQ(table_->size(), 0u);
  // A late result finds nothing.
  table_->resolve({{"delivery_id", delivery}, {"execution_id", "ex-1"}, {"action", "memory.write"}});
}

TEST_F(EventsTest, CancelledExecutionEndsItsWait) {
  auto conn = connect_link();
  auto reply = post_later(event_body("korvel-canvas", {{"action", "project.switch"}}));
  (void)conn->wait_for_json();
  table_->cancel_execution("ex-1");
  auto r = reply.get();
  EXPECT_EQ(r.status, 503u);
  EXPECT_EQ(json::parse(r.body), (json{{"error", "event result delivery was cancelled"},
                                       {"kind", "event_result_cancelled"},
                                       {"retriable", true}}));
}

TEST_F(EventsTest, LinkDownAnswers503AndDropsTheWaiter) {
  auto r = post(event_body("korvel-canvas", {{"action", "frame.create"}}));
  EXPECT_EQ(r.status, 503u);
  EXPECT_EQ(json::parse(r.body),
            (json{{"error", "failed to forward event"}, {"kind", "transport_disconnected"}, {"retriable", true}}));
  EXPECT_EQ(table_->size(), 0u);
  EXPECT_TRUE(logs_.has(base::log::Level::Warn, "app_lib::companion_core::event_receiver_events",
                        "Failed to forward MCP event: WebSocket is disconnected"));
}

TEST_F(EventsTest, UnknownCaptureIsRefused) {
  auto conn = connect_link();
  json event = {{"action", "presentation.sequence"},
                {"steps", {{{"kind", "point"}, {"capture_point", {{"capture_id", "c999"}, {"x", 1}, {"y", 2}}}}}}};
  auto r = post(event_body("korvel-core", event));
  EXPECT_EQ(r.status, 400u);
  EXPECT_EQ(json::parse(r.body),
            (json{{"error", "capture is unknown or expired: c999"}, {"kind", "capture_unknown"}, {"retriable", false}}));
  EXPECT_TRUE(logs_.has(base::log::Level::Warn, "app_lib::companion_core::event_receiver_events",
                        "Rejected capture-bound MCP event: capture is unknown or expired: c999"));
  EXPECT_TRUE(conn->frames().empty());
}

TEST_F(EventsTest, CaptureContextsAndNativeTargetsOfTheAgentAreDropped) {
  auto conn = connect_link();
  // A forged context cannot stand in for a registered capture.
  json forged = {{"action", "presentation.sequence"},
                 {"capture_contexts", {{{"capture_id", "c999"}, {"shown_windows", {{1, 2}}}}}},
                 {"steps", {{{"kind", "point"}, {"capture_point", {{"capture_id", "c999"}, {"x", 1}, {"y", 2}}}}}}};
  auto refused = post(event_body("korvel-core", forged));
  EXPECT_EQ(refused.status, 400u);
  EXPECT_EQ(json::parse(refused.body)["kind"], "capture_unknown");
  // Without capture references the event goes on, with nothing of those left in it.
  json event = {{"action", "presentation.sequence"},
                {"capture_contexts", json::array()},
                {"_capture_fresh_for_ms", 30000},
                {"steps", {{{"kind", "point"}, {"_expected_native_target", {1, 2}}, {"global_point", {{"x", 1}, {"y", 2}}}}}}};
  auto r = post(event_body("korvel-core", event));
  EXPECT_EQ(r.status, 200u) << r.body;
  const json frame = conn->wait_for_json();
  const json& sent = frame["data"]["event"];
  ASSERT_TRUE(sent.is_object() && sent.contains("steps")) << frame.dump();
  EXPECT_FALSE(sent.contains("capture_contexts")) << frame.dump();
  EXPECT_FALSE(sent.contains("_capture_fresh_for_ms"));
  EXPECT_FALSE(sent["steps"][0].contains("_expected_native_target"));

  // A click that names no window and points into no capture is not handed on.
  json click = {{"action", "presentation.sequence"},
                {"requested_acknowledgement", "completed"},
                {"steps", {{{"kind", "click"}, {"global_point", {{"x", 1}, {"y", 2}}}}}}};
  auto unresolved = post(event_body("korvel-core", click));
  EXPECT_EQ(unresolved.status, 409u);
  EXPECT_EQ(json::parse(unresolved.body),
            (json{{"error", "Visual desktop input needs a window: name it on the desktop_interact call with window_id, app or tab"},
                  {"kind", "target_window_unresolved"},
                  {"dispatch_status", "not_dispatched"}}));
}

TEST(EventResultKinds, OnlyTheThreeResultEventsWait) {
  struct Case {
    std::string server;
    json event;
    std::optional<er::EventResultKind> kind;
  };
  auto memory = [](json version) { return json{{"type", "memory.write"}, {"data", {{"protocol_version", version}}}}; };
  const Case cases[] = {
      {"korvel-canvas", {{"action", "frame.create"}}, er::EventResultKind::FrameCreation},
      {"korvel-core", {{"action", "frame.create"}}, std::nullopt},
      {"korvel-canvas", {{"action", "project.switch"}}, er::EventResultKind::ProjectSwitch},
      {"korvel-memory", memory(2), er::EventResultKind::MemoryPersistence},
      {"korvel-memory", memory(1), std::nullopt},
      {"korvel-memory", memory(2.0), std::nullopt},
      {"korvel-memory", memory("2"), std::nullopt},
      {"korvel-memory", {{"type", "memory.write"}}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(er::event_result_kind(c.server, c.event), c.kind) << c.event.dump();
}

TEST(EventResultChecks, AnswerFromTheResult) {
  using K = er::EventResultKind;
  struct Case {
    K kind;
    json result;
    unsigned status;
    json body;
  };
  auto invalid = [](std::string m) { return json{{"error", m}, {"kind", "event_result_invalid"}, {"retriable", true}}; };
  const Case cases[] = {
      {K::FrameCreation, {{"status", "error"}}, 400,
       {{"error", "MCP event failed"}, {"kind", "frame_creation_failed"}, {"retriable", false}}},
      {K::FrameCreation, {{"status", "error"}, {"retriable", "yes"}}, 400,
       {{"error", "MCP event failed"}, {"kind", "frame_creation_failed"}, {"retriable", false}}},
      {K::MemoryPersistence, {{"status", "error"}, {"retriable", true}, {"error", "busy"}, {"code", "c"}}, 502,
       {{"error", "busy"}, {"kind", "c"}, {"retriable", true}}},
      {K::FrameCreation, {{"frame_id", ""}}, 502, invalid("frame creation result did not include frame_id")},
      {K::MemoryPersistence, {{"status", "ok"}, {"acknowledgement", "accepted"}, {"receipt_id", "r1"}}, 502,
       invalid("memory persistence result was not durably acknowledged")},
      {K::MemoryPersistence, {{"status", "ok"}, {"acknowledgement", "persisted"}}, 502,
       invalid("memory persistence result did not include receipt_id")},
      {K::MemoryPersistence, {{"status", "ok"}, {"acknowledgement", "persisted"}, {"receipt_id", "r1"}}, 200,
       {{"status", "ok"}, {"execution_id", "ex"}, {"acknowledgement", "persisted"}, {"receipt_id", "r1"}}},
      {K::ProjectSwitch, {{"status", "ok"}, {"acknowledgement", "accepted"}}, 502,
       invalid("project switch result did not name the shown project")},
      {K::ProjectSwitch, {{"status", "ok"}, {"acknowledgement", "accepted"}, {"project_id", "p"}}, 200,
       {{"status", "ok"}, {"acknowledgement", "accepted"}, {"project_id", "p"}, {"project_name", nullptr}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.result.dump());
    auto [status, body] = er::check_event_result(c.kind, c.result, "ex");
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(body, c.body);
  }
}

TEST(DeliveryReplies, StatusesKindsAndFailure) {
  namespace ev = app_lib::companion_core::event_receiver_events;
  using K = ev::PresentationDeliveryError::Kind;
  auto [status, body] = ev::ack_rejected_reply({K::PaintFailed, "s2", "geometry"});
  EXPECT_EQ(status, 422u);
  EXPECT_EQ(body, (json{{"error", "presentation step s2 failed to paint: geometry"},
                        {"failure", {{"reason", "geometry"}, {"step_id", "s2"}}},
                        {"kind", "presentation_paint_failed"},
                        {"retriable", false}}));
  EXPECT_EQ(ev::ack_rejected_reply({K::AlreadyRecorded}).second["failure"], json(nullptr));
  EXPECT_EQ(ev::ack_rejected_reply({K::FirstPaintTimeout}).second["error"].get<std::string>().size(), 263u);
  for (K k : {K::InvalidRequest, K::StaleOwnerEpoch, K::NotPending, K::WrongDisplay, K::ForegroundAlreadyClaimed,
              K::ForegroundNotRendered, K::ForegroundStepMismatch, K::ForegroundParametersMismatch, K::NotFinalStep}) {
    auto reply = ev::ack_rejected_reply({k});
    EXPECT_EQ(reply.first, 400u);
    EXPECT_EQ(reply.second["kind"], "presentation_ack_rejected");
  }
  EXPECT_EQ(ev::capture_rejection_reply(nullptr, "capture registry lock poisoned"),
            (ev::Reply{503, {{"error", "capture registry lock poisoned"},
                             {"kind", "capture_registry_unavailable"},
                             {"retriable", true}}}));
}

}  // namespace

namespace event_result_waiters {

namespace er = app_lib::companion_core::event_receiver;
using nlohmann::json;
using Outcome = std::expected<json, er::EventResultError>;

// The slot's rules on the deterministic loop: a closed slot ends as cancelled even when a result
// was stored first; only the first result counts; a lost link closes every wait.
TEST(EventResultWaiters, ClosedWinsFirstResultCountsLostLinkCancels) {
  base::async::TestLoop loop;
  auto table = std::make_shared<er::EventResultTable>();
  auto filled_then_closed = std::make_shared<er::EventResultWaiter>("ex", "frame.create");
  ASSERT_TRUE(table->insert("d1", filled_then_closed));
  EXPECT_FALSE(table->insert("d1", std::make_shared<er::EventResultWaiter>("ex", "frame.create")));
  table->resolve({{"delivery_id", "d1"}, {"execution_id", "ex"}, {"action", "frame.create"}, {"frame_id", "a"}});
  EXPECT_FALSE(filled_then_closed->fill({{"frame_id", "b"}}));
  table->cancel_event_result("d1");
  auto first = loop.spawn(filled_then_closed->wait(loop.clock(), loop.clock().now() + er::kEventResultWait));
  ASSERT_TRUE(first.done());
  EXPECT_EQ(first.get(), Outcome(std::unexpected(er::EventResultError::Cancelled)));

  auto stored = std::make_shared<er::EventResultWaiter>("ex", "memory.write");
  ASSERT_TRUE(stored->fill({{"receipt_id", "r"}}));
  auto second = loop.spawn(stored->wait(loop.clock(), loop.clock().now() + er::kEventResultWait));
  ASSERT_TRUE(second.done());
  EXPECT_EQ(second.get(), Outcome(json{{"receipt_id", "r"}}));

  auto waiting = std::make_shared<er::EventResultWaiter>("ex", "project.switch");
  ASSERT_TRUE(table->insert("d2", waiting));
  auto third = loop.spawn(waiting->wait(loop.clock(), loop.clock().now() + er::kEventResultWait));
  EXPECT_FALSE(third.done());
  er::EventResultLink link(table);
  loop.spawn(link.link_lost());
  loop.drain();
  ASSERT_TRUE(third.done());
  EXPECT_EQ(third.get(), Outcome(std::unexpected(er::EventResultError::Cancelled)));
  EXPECT_EQ(table->size(), 0u);
}

}  // namespace event_result_waiters
