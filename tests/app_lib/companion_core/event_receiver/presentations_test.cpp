// Presentations through POST /events on a running receiver: the delivery is handed to a loopback
// service, the overlay page acknowledges its steps through the program's commands, and the
// request answers with the acknowledgement; receipt mode keeps the outcome across a restart.
#include "app_lib/companion_core/event_receiver/presentations.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "app_lib/cursor_control/cursor_control.hpp"
#include "platform/desktop/simulated.hpp"

#include <future>

#include <nlohmann/json.hpp>

#include "base/async/clock.hpp"
#include "base/async/event.hpp"
#include "base/async/runtime.hpp"
#include "base/net/http_server_client.hpp"
#include "base/net/websocket.hpp"
#include "app_lib/companion_core/event_receiver/event_results.hpp"
#include "app_lib/companion_core/event_receiver/server.hpp"
#include "app_lib/companion_core/event_receiver/state.hpp"
#include "app_lib/companion_core/event_receiver/token.hpp"
#include "app_lib/companion_core/message_router/fakes.hpp"
#include "app_lib/companion_core/event_receiver/desktop.hpp"
#include "app_lib/companion_core/desktop_element_at_point.hpp"
#include "app_lib/companion_core/presentation_delivery/commands.hpp"
#include "app_lib/companion_core/presentation_delivery/registry.hpp"
#include "app_lib/companion_core/ws_client/sender.hpp"
#include "app_lib/lib/commands/command_test_app.hpp"
#include "app_lib/desktop_consent/input_consent.hpp"
#include "peers/log_capture.hpp"
#include "peers/scoped_env.hpp"
#include "peers/temp_dir.hpp"
#include "peers/test_server.hpp"
#include "peers/wait.hpp"
#include "app_lib/windows_desktop_control.hpp"
#include "platform/desktop/simulated.hpp"

namespace {

// The desktop token of the execution a body names (the empty id's when it names none).
std::string presentations_token_for(const std::string& body) {
  const auto parsed = nlohmann::json::parse(body, nullptr, false);
  const bool named = parsed.is_object() && parsed.contains("execution_id") && parsed["execution_id"].is_string();
  return app_lib::companion_core::event_receiver::execution_token(named ? parsed["execution_id"].get<std::string>() : "");
}


namespace er = app_lib::companion_core::event_receiver;
namespace pd = app_lib::companion_core::presentation_delivery;
namespace sender = app_lib::companion_core::ws_client::sender;
using nlohmann::json;
using namespace std::chrono_literals;

class PresentationsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    shell::WindowOptions o;
    o.label = "display-3";
    ASSERT_TRUE(app_.create_window(o));
    start_receiver();
  }

  // A receiver (and registry) as a companion run starts them; a second call is a restart.
  void start_receiver() {
    task_.reset();
    registry_ = std::make_shared<pd::PresentationDeliveryRegistry>(&clock_);
    // The pages' commands reach the first run's registry (after a restart only the receiver is used).
    if (!app_.try_state<pd::PresentationDeliveryRegistry>()) ASSERT_TRUE(app_.manage<pd::PresentationDeliveryRegistry>(registry_));
    link_ = sender::make_ws_sender();
    state_ = std::make_shared<er::EventReceiverState>();
    state_->app = app_;
    state_->link = std::make_shared<const sender::WsSender>(link_);
    state_->runner = runner_;
    state_->clock = &clock_;
    state_->event_results = std::make_shared<er::EventResultTable>();
    state_->presentation_deliveries = registry_;
    state_->app_data_dir = data_.path();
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

  test_http::Response post(const json& event) {
    json body = {{"execution_id", "ex-1"}, {"server", "korvel-core"}, {"event", event}};
    test_http::Client c(task_->port());
    return c.request("POST", "/events", body.dump(),
                     {{"content-type", "application/json"}, {"x-korvel-desktop-token", presentations_token_for(body.dump())}});
  }
  std::future<test_http::Response> post_later(const json& event) {
    return std::async(std::launch::async, [this, event] { return post(event); });
  }

  // A report of the overlay page in `window`, answered as the page reads it.
  std::string page(const std::string& window, const std::string& command, json args) {
    auto answer = app_.invoke(window, command, std::move(args));
    if (answer.wait_for(10s) != std::future_status::ready) return "no answer";
    auto r = answer.get();
    return r ? base::json::dump(*r) : "error: " + r.error();
  }
  std::string acknowledge(const std::string& window, const std::string& step, const std::string& state,
                          std::uint32_t display = 2, const std::string& presentation = "p1") {
    return page(window, "acknowledge_presentation_delivery",
                {{"acknowledgement",
                  {{"presentationId", presentation},
                   {"executionId", "ex-1"},
                   {"stepId", step},
                   {"displayId", display},
                   {"state", state},
                   {"ownerEpoch", 0}}}});
  }
  std::string progress(const std::string& step, const std::string& component, const std::string& state) {
    return page("display-2", "report_presentation_step_progress",
                {{"progress",
                  {{"presentationId", "p1"},
                   {"executionId", "ex-1"},
                   {"stepId", step},
                   {"displayId", 2},
                   {"ownerEpoch", 0},
                   {"component", component},
                   {"state", state}}}});
  }

  // The page's completed acknowledgement of a step it drew (`ack` as it acknowledged the drawing).
  std::string complete(json ack) {
    ack["state"] = "completed";
    ack.erase("interactionAction");
    ack.erase("interactionParams");
    return page("display-2", "acknowledge_presentation_delivery", {{"acknowledgement", ack}});
  }

  // Moves the clock in small steps until the request answers.
  test_http::Response settle(std::future<test_http::Response>& reply) {
    for (int i = 0; i < 2000 && reply.wait_for(1ms) != std::future_status::ready; ++i) clock_.advance(50ms);
    return reply.get();
  }

  static json sequence(const std::string& acknowledgement, json steps, const std::string& id = "p1") {
    return {{"action", "presentation.sequence"},
            {"presentation_id", id},
            {"execution_id", "ex-1"},
            {"requested_acknowledgement", acknowledgement},
            {"steps", std::move(steps)}};
  }
  static json point(const std::string& id, int display = 2) {
    return {{"step_id", id}, {"kind", "point"}, {"target_display_id", display}, {"narration", "Here"}};
  }

  peers::LogCapture logs_;
  peers::TestServer service_;
  peers::TempDir data_{"korvel-presentations"};
  base::async::ManualClock clock_;
  base::async::Runtime rt_{{.workers = 2, .blocking = 1}};
  shell::App app_ = command_test::make_app();
  sender::WsSender link_;
  std::shared_ptr<router_fakes::FakeRunner> runner_ = std::make_shared<router_fakes::FakeRunner>();
  std::shared_ptr<pd::PresentationDeliveryRegistry> registry_;
  std::shared_ptr<er::EventReceiverState> state_;
  std::unique_ptr<er::ServeTask> task_;
};

TEST_F(PresentationsTest, RenderedWhenTheOverlayHasDrawnEveryStep) {
  auto conn = connect_link();
  auto reply = post_later(sequence("rendered", {point("s1"), point("s2")}));
  json frame = conn->wait_for_json();
  EXPECT_EQ(frame["data"]["event"]["presentation_id"], "p1");
  // Only the overlay of the step's display may report it, under the current owner epoch.
  EXPECT_EQ(acknowledge("main", "s1", "rendered"), "error: presentation acknowledgement came from the wrong display");
  EXPECT_EQ(acknowledge("display-3", "s1", "rendered", 3), "error: presentation acknowledgement came from the wrong display");
  EXPECT_EQ(acknowledge("display-2", "s9", "rendered"), "error: presentation acknowledgement is not pending");
  EXPECT_EQ(acknowledge("display-2", "s1", "completed"), "error: completed acknowledgement is not for the final step");
  clock_.advance(120ms);
  EXPECT_EQ(acknowledge("display-2", "s1", "rendered"), "null");
  EXPECT_EQ(acknowledge("display-2", "s1", "rendered"), "null");  // again: already recorded, still fine
  // One step drawn is not the presentation rendered.
  EXPECT_EQ(reply.wait_for(100ms), std::future_status::timeout);
  clock_.advance(80ms);
  EXPECT_EQ(acknowledge("display-2", "s2", "rendered"), "null");
  auto r = reply.get();
  ASSERT_EQ(r.status, 200u) << r.body;
  EXPECT_EQ(json::parse(r.body), (json{{"status", "ok"},
                                       {"execution_id", "ex-1"},
                                       {"acknowledgement", "rendered"},
                                       {"latency",
                                        {{"acknowledgement", "rendered"},
                                         {"accepted_ms", 0},
                                         {"first_paint_ms", 120},
                                         {"completed_ms", nullptr},
                                         {"final_rendered_display_id", 2}}}}));
  // The wait is over: the unreceipted delivery leaves the registry.
  EXPECT_EQ(registry_->pending_steps(), 0u);
  EXPECT_TRUE(logs_.has(base::log::Level::Info, "app_lib::companion_core::event_receiver_events",
                        "presentation_delivery presentation=p1 acknowledgement=rendered first_paint_ms=Some(120) "
                        "completed_ms=None"));
}

// Two identical acknowledgements, the second sent while the first's receipt update runs: it
// waits for that update's outcome. The update fails, so the first is undone and answers its
// error; the second then records the step itself instead of passing as already recorded.
TEST_F(PresentationsTest, AnIdenticalAcknowledgementWaitsForTheReceiptUpdateUnderWay) {
  auto conn = connect_link();
  auto reply = post_later(sequence("rendered", {point("s1"), point("s2")}));
  conn->wait_for_json();

  base::async::Event release_first;
  std::atomic<int> updates{0};
  registry_->receipt_update_hook =
      [&](const std::string&) -> boost::asio::awaitable<std::optional<pd::PresentationDeliveryError>> {
    if (updates.fetch_add(1) > 0) co_return std::nullopt;
    co_await release_first.wait();
    co_return pd::PresentationDeliveryError{pd::PresentationDeliveryError::Kind::InvalidRequest};
  };
  auto first = std::async(std::launch::async, [&] { return acknowledge("display-2", "s1", "rendered"); });
  peers::wait_until([&] { return updates.load() == 1; }, "the first receipt update");
  auto second = std::async(std::launch::async, [&] { return acknowledge("display-2", "s1", "rendered"); });
  // The second has either answered or found the first's update under way.
  peers::wait_until(
      [&] {
        return second.wait_for(0s) == std::future_status::ready ||
               logs_.count("presentation_delivery_step presentation=p1 step=s1 waits for the receipt update of an "
                           "identical acknowledgement") == 1;
      },
      "the second acknowledgement's look");
  release_first.set();
  EXPECT_EQ(first.get(), "error: " + pd::PresentationDeliveryError{}.text());
  EXPECT_EQ(second.get(), "null");
  EXPECT_EQ(updates.load(), 2);
  auto delivery = registry_->find_delivery("p1", "ex-1");
  ASSERT_TRUE(delivery);
  EXPECT_TRUE(delivery->with_progress([](pd::DeliveryProgress& progress) {
    return progress.acknowledged.contains({"s1", pd::AcknowledgementState::Rendered});
  }));
  // With the last step drawn the presentation is rendered.
  EXPECT_EQ(acknowledge("display-2", "s2", "rendered"), "null");
  ASSERT_EQ(reply.wait_for(peers::kWaitTimeout), std::future_status::ready);
  EXPECT_EQ(json::parse(reply.get().body)["acknowledgement"], "rendered");
}

TEST_F(PresentationsTest, DeadlinesDuplicatesCancelAndPaintFailure) {
  auto conn = connect_link();
  // No first paint within its deadline (one narrated point: 10 s).
  auto reply = post_later(sequence("rendered", {point("s1")}));
  conn->wait_for_json();
  clock_.advance(9'999ms);
  EXPECT_EQ(reply.wait_for(50ms), std::future_status::timeout);
  // The same presentation again while it is pending.
  auto second = post(sequence("rendered", {point("s1")}));
  EXPECT_EQ(second.status, 409u);
  EXPECT_EQ(json::parse(second.body)["kind"], "presentation_duplicate");
  clock_.advance(1ms);
  auto r = reply.get();
  EXPECT_EQ(r.status, 504u);
  EXPECT_EQ(json::parse(r.body)["kind"], "presentation_first_paint_timeout");
  EXPECT_TRUE(logs_.has(base::log::Level::Warn, er::presentations::kWaiterTarget,
                        "presentation_delivery_timeout presentation=p1 execution=ex-1 phase=first_paint "
                        "rendered_steps=0 total_steps=1"));
  const auto notices = app_.page_dom_events("main");
  ASSERT_FALSE(notices.empty());
  EXPECT_EQ(notices.back().name, "korvel:presentation-delivery-failed");
  EXPECT_EQ(notices.back().detail,
            R"({"executionId":"ex-1","outcome":"cancelled","playbackAttempt":null,"presentationId":"p1"})");

  // Painted, but not completed by the sequence deadline.
  reply = post_later(sequence("completed", {point("s1")}, "p2"));
  conn->wait_for_json();
  EXPECT_EQ(acknowledge("display-2", "s1", "rendered", 2, "p2"), "null");
  clock_.advance(56'250ms);  // 900 + 50350 + 5000
  r = reply.get();
  EXPECT_EQ(r.status, 504u);
  EXPECT_EQ(json::parse(r.body)["error"], "presentation acknowledgement timed out");

  // The page cancels a waiting presentation.
  reply = post_later(sequence("rendered", {point("s1")}, "p3"));
  conn->wait_for_json();
  EXPECT_EQ(page("main", "cancel_presentation_delivery", {{"presentationId", "p3"}, {"executionId", "ex-1"}, {"ownerEpoch", 1}}),
            "error: presentation acknowledgement has a stale owner epoch");
  EXPECT_EQ(page("main", "cancel_presentation_delivery", {{"presentationId", "p3"}, {"executionId", "ex-1"}, {"ownerEpoch", 0}}),
            "null");
  r = reply.get();
  EXPECT_EQ(r.status, 409u);
  EXPECT_EQ(json::parse(r.body)["kind"], "presentation_cancelled");

  // A step the overlay cannot paint.
  reply = post_later(sequence("rendered", {point("s1"), point("s2")}, "p4"));
  conn->wait_for_json();
  EXPECT_EQ(page("display-2", "fail_presentation_delivery",
                 {{"failure", {{"presentationId", "p4"}, {"executionId", "ex-1"}, {"stepId", "s2"}, {"displayId", 2},
                               {"ownerEpoch", 0}, {"reason", "geometry"}}}}),
            "null");
  r = reply.get();
  EXPECT_EQ(r.status, 422u);
  EXPECT_EQ(json::parse(r.body), (json{{"error", "presentation step s2 failed to paint: geometry"},
                                       {"failure", {{"reason", "geometry"}, {"step_id", "s2"}}},
                                       {"kind", "presentation_paint_failed"},
                                       {"retriable", false}}));
  EXPECT_EQ(registry_->pending_steps(), 0u);
}

TEST_F(PresentationsTest, RacingAcknowledgementsRecordOnce) {
  auto conn = connect_link();
  json event = sequence("rendered", {point("s1"), point("s2")});
  event["playback_receipts"] = true;
  auto reply = post_later(event);
  conn->wait_for_json();
  // The overlays of a page reload report the same step at once, from several threads.
  std::vector<std::future<std::string>> reports;
  for (int i = 0; i < 8; ++i)
    reports.push_back(std::async(std::launch::async, [this] { return acknowledge("display-2", "s1", "rendered"); }));
  for (auto& r : reports) EXPECT_EQ(r.get(), "null");
  EXPECT_TRUE(logs_.has(base::log::Level::Info, "app_lib::companion_core::presentation_delivery",
                        "presentation_delivery_step presentation=p1 step=s1 display=2 state=Rendered elapsed_ms=0"));
  EXPECT_EQ(logs_.count("presentation_delivery_step presentation=p1 step=s1 display=2 state=Rendered elapsed_ms=0"), 1);
  EXPECT_EQ(acknowledge("display-2", "s2", "rendered"), "null");
  auto r = settle(reply);
  json receipt = json::parse(r.body);
  EXPECT_EQ(receipt["steps"][0]["visual"], "rendered");
  EXPECT_EQ(receipt["steps"][1]["visual"], "rendered");
}

TEST_F(PresentationsTest, ForwardFailureLeavesNothingWaiting) {
  // No link to the service.
  auto r = post(sequence("rendered", {point("s1")}));
  EXPECT_EQ(r.status, 503u);
  EXPECT_EQ(json::parse(r.body)["kind"], "transport_disconnected");
  EXPECT_EQ(registry_->pending_steps(), 0u);
  // A plan that cannot be built is refused before anything is sent.
  r = post(sequence("rendered", {point("s1"), point("s1")}));
  EXPECT_EQ(r.status, 400u);
  EXPECT_EQ(json::parse(r.body)["error"], "presentation delivery request is invalid");
}

TEST_F(PresentationsTest, ReceiptsFollowThePageAndSurviveARestart) {
  auto conn = connect_link();
  json event = sequence("completed", {point("s1")});
  event["playback_receipts"] = true;
  event["wait_ms"] = 5000;
  auto reply = post_later(event);
  conn->wait_for_json();
  EXPECT_EQ(acknowledge("display-2", "s1", "rendered"), "null");
  // Completed before the step's narration and user part are done: the receipt refuses it, and
  // the page may send it again once they are.
  EXPECT_EQ(acknowledge("display-2", "s1", "completed"), "error: presentation delivery request is invalid");
  EXPECT_EQ(progress("s1", "speech", "finished"), "null");
  EXPECT_EQ(progress("s1", "user_action", "skipped"), "null");
  EXPECT_EQ(progress("s1", "visual", "started"), "error: presentation delivery request is invalid");
  EXPECT_EQ(acknowledge("display-2", "s1", "completed"), "null");
  auto r = settle(reply);
  ASSERT_EQ(r.status, 200u) << r.body;
  json receipt = json::parse(r.body);
  EXPECT_EQ(receipt["status"], "completed");
  EXPECT_EQ(receipt["next_action"], "continue");
  EXPECT_EQ(receipt["acknowledgement"], "completed");
  EXPECT_EQ(receipt["final_rendered_display_id"], 2);
  EXPECT_EQ(receipt["steps"][0]["status"], "completed");

  // A receipt-mode sequence that asks for no acknowledgement still gets a queued receipt.
  json queued = sequence("accepted", {point("q1")}, "p-queued");
  queued["playback_receipts"] = true;
  r = post(queued);
  EXPECT_EQ(json::parse(r.body)["acknowledgement"], "accepted");

  // The program restarts: receipts come back from their files.
  start_receiver();
  conn = connect_link();
  json status = {{"action", "presentation.status"}, {"presentation_id", "p1"}, {"execution_id", "ex-1"}};
  r = post(status);
  EXPECT_EQ(json::parse(r.body)["status"], "completed");
  status["presentation_id"] = "p-queued";
  receipt = json::parse(post(status).body);
  EXPECT_EQ(receipt["status"], "unknown");
  EXPECT_EQ(receipt["reason"], "app_restarted_before_completion_receipt");
  EXPECT_EQ(receipt["retryable"], false);
  // The same request again is a duplicate, even with other delivery options; other content conflicts.
  event["wait_ms"] = 100;
  receipt = json::parse(post(event).body);
  EXPECT_EQ(receipt["duplicate"], true);
  EXPECT_EQ(receipt["status"], "completed");
  event["steps"][0]["narration"] = "Elsewhere";
  r = post(event);
  EXPECT_EQ(r.status, 409u);
  EXPECT_EQ(json::parse(r.body), (json{{"error", "presentation delivery request is invalid"},
                                       {"kind", "presentation_content_conflict"},
                                       {"retryable", false}}));
  status["presentation_id"] = "nobody";
  EXPECT_EQ(json::parse(post(status).body)["next_action"], "inspect_playback");
  status.erase("presentation_id");
  EXPECT_EQ(post(status).body, R"({"error":"missing presentation_id"})");
  // A stopped execution is told to respect the stop.
  runner_->cancelled.insert("ex-1");
  status["presentation_id"] = "p1";
  EXPECT_EQ(json::parse(post(status).body)["next_action"], "respect_stop");
}

// The desktop actions double: performs every action by answering what it was asked.
// A desktop of one display, number 2, of 800 by 600 pixels.
std::shared_ptr<platform::desktop::Simulated> screen_of_display_2() {
  auto sim = std::make_shared<platform::desktop::Simulated>();
  sim->set_monitors({platform::desktop::Monitor{2, "screen", true, {0, 0, 800, 600}, {0, 0, 800, 600}, 1.0}});
  return sim;
}
// A visible window of process 5 with the frame (left, top, right, bottom).
platform::desktop::WindowHandle add_window(platform::desktop::Simulated& sim, std::string title, platform::desktop::Rect frame) {
  platform::desktop::WindowFacts facts;
  facts.pid = 5;
  facts.visible = true;
  facts.cloaked = false;
  facts.title = std::move(title);
  facts.frame = frame;
  return sim.add_window(facts);
}

class ClickingDesktop final : public er::DesktopActions {
 public:
  boost::asio::awaitable<std::expected<json, std::string>> execute_desktop_action(
      er::DesktopRequest request, std::shared_ptr<er::EventReceiverState>) override {
    actions.push_back(request.action);
    co_return json{{"status", "clicked"}, {"moves_system_cursor", true}, {"target_source", "window"},
                   {"tree", {{"huge", "not reported"}}}, {"phase_timings_ms", {{"semantic_action", 4}}}};
  }
  std::vector<std::string> actions;
};

TEST_F(PresentationsTest, ForegroundStepRunsOnceAfterItWasSeen) {
  auto conn = connect_link();
  auto desktop = std::make_shared<ClickingDesktop>();
  er::install_desktop_actions(desktop);
  state_->capture_for_action = [](std::optional<std::uint32_t> display, std::string, std::optional<std::string>,
                                  std::optional<json>) -> boost::asio::awaitable<std::expected<json, std::string>> {
    co_return json{{"capture_id", "c7"}, {"displayId", display ? json(*display) : json(nullptr)}};
  };
  // The window the click names: the sequence is bound to it before it is handed on.
  auto sim = screen_of_display_2();
  const auto target = add_window(*sim, "target", {0, 0, 400, 300});
  const std::string target_id = *app_lib::windows_desktop_control::window_id_of_handle(*sim, target);
  auto previous_desktop = platform::desktop::set_system_desktop(sim);
  json click = {{"step_id", "c1"}, {"kind", "click"}, {"window_id", target_id},
                {"global_point", {{"x", 10}, {"y", 20}, {"display_id", 2}}}};
  auto reply = post_later(sequence("completed", {click}));
  conn->wait_for_json();
  json ack = {{"presentationId", "p1"}, {"executionId", "ex-1"}, {"stepId", "c1"}, {"displayId", 2}, {"state", "rendered"},
              {"ownerEpoch", 0}, {"interactionAction", "click_point"}, {"interactionParams", {{"x", 10}, {"y", 20}}}};
  // Nothing can tell what lies under the point: the rendering is not taken.
  EXPECT_EQ(page("display-2", "acknowledge_presentation_delivery", {{"acknowledgement", ack}}),
            "error: desktop hit-test worker failed: the desktop is not available");
  // The program's hit test on the simulated desktop: a point over another application's window
  // is refused; the click's point, over the window it names, is taken.
  platform::desktop::WindowFacts other_app;
  other_app.pid = 6;
  other_app.visible = true;
  other_app.cloaked = false;
  other_app.title = "other";
  other_app.frame = platform::desktop::Rect{500, 0, 800, 300};
  sim->add_window(other_app);
  app_lib::companion_core::desktop_element_at_point::install_program_hit_test();
  json elsewhere = ack;
  elsewhere["interactionParams"] = {{"x", 600}, {"y", 20}};
  EXPECT_EQ(page("display-2", "acknowledge_presentation_delivery", {{"acknowledgement", elsewhere}}),
            "error: The app or window under the visible action changed; capture again and retry");
  json other = ack;
  other["interactionAction"] = "hover_point";
  EXPECT_EQ(page("display-2", "acknowledge_presentation_delivery", {{"acknowledgement", other}}),
            "error: foreground action does not match the pending presentation step");
  EXPECT_EQ(page("display-2", "acknowledge_presentation_delivery", {{"acknowledgement", ack}}), "null");
  // The same rendering again with 10.0 for 10: other parameters.
  other = ack;
  other["interactionParams"]["x"] = 10.0;
  EXPECT_EQ(page("display-2", "acknowledge_presentation_delivery", {{"acknowledgement", other}}),
            "error: foreground action parameters do not match the rendered step");

  json interaction = {{"presentationId", "p1"}, {"executionId", "ex-1"}, {"stepId", "c1"}, {"displayId", 2},
                      {"ownerEpoch", 0},        {"action", "click_point"},  {"params", {{"x", 10}, {"y", 20}}}};
  json typed = interaction;
  typed["action"] = "type_text";
  EXPECT_EQ(page("display-2", "desktop_foreground_action", {{"interaction", typed}}),
            "error: unsupported foreground desktop action: type_text");
  // A click asks the user first: the overlay shows the confirmation at the user's pointer, the
  // user allows, it paints. The window under the click is still the one it names.
  sim->set_cursor(platform::desktop::Point{40, 30});
  auto pending = app_.invoke("display-2", "desktop_foreground_action", json{{"interaction", interaction}});
  auto& cursor = app_lib::cursor_control::process_state();
  std::optional<app_lib::cursor_control::CursorControlRequest> asked;
  peers::poll_until([&] {
    asked = cursor->current();
    return asked && asked->phase == app_lib::cursor_control::Phase::confirm;
  }, peers::kWaitTimeout, 5ms);
  ASSERT_TRUE(asked && asked->phase == app_lib::cursor_control::Phase::confirm)
      << (pending.wait_for(0s) == std::future_status::ready ? [&] { auto r = pending.get(); return r ? std::string("answered") : r.error(); }() : "pending");
  ASSERT_TRUE(cursor->overlay_respond(asked->request_id, asked->display_id, true, false,
                                      app_lib::cursor_control::PointerPosition{1, 1, asked->display_id}));
  ASSERT_TRUE(cursor->overlay_ready(asked->request_id, asked->display_id));
  clock_.advance(25ms);
  ASSERT_EQ(pending.wait_for(10s), std::future_status::ready);
  auto answered = pending.get();
  ASSERT_TRUE(answered) << answered.error();
  const std::string done = base::json::dump(*answered);
  EXPECT_EQ(json::parse(done)["status"], "clicked") << done;
  EXPECT_EQ(json::parse(done)["phase_timings_ms"]["pointer_consent_wait"], 25) << done;
  EXPECT_EQ(page("display-2", "desktop_foreground_action", {{"interaction", interaction}}),
            "error: foreground action was already claimed");
  EXPECT_EQ(desktop->actions, std::vector<std::string>{"click_point"});

  EXPECT_EQ(complete(ack), "null");
  auto r = reply.get();
  ASSERT_EQ(r.status, 200u) << r.body;
  json body = json::parse(r.body);
  EXPECT_EQ(body["acknowledgement"], "completed");
  // The step records the action's compact report.
  EXPECT_EQ(body["native_interaction_result"], (json{{"status", "clicked"}, {"moves_system_cursor", true},
                                                     {"target_source", "window"}, {"phase_timings_ms", {{"semantic_action", 4}}}}));
  EXPECT_EQ(body["post_interaction_capture"], (json{{"capture_id", "c7"}, {"displayId", 2}}));
  EXPECT_TRUE(body["phase_timings_ms"].contains("post_action_capture"));
  er::install_desktop_actions(nullptr);
  pd::install_hit_test(nullptr);
  platform::desktop::set_system_desktop(previous_desktop);
}

// The text of a visible paste step goes in through the application.
class PastingDesktop final : public er::DesktopActions {
 public:
  boost::asio::awaitable<std::expected<json, std::string>> execute_desktop_action(
      er::DesktopRequest request, std::shared_ptr<er::EventReceiverState>) override {
    co_return std::unexpected("not through the executor: " + request.action);
  }
  boost::asio::awaitable<std::expected<std::optional<json>, std::string>> paste_through_application(
      er::DesktopRequest request, std::shared_ptr<er::EventReceiverState>) override {
    pasted.push_back(request.params);
    co_return json{{"status", "ok"}, {"target_paste_verification", "inserted"}, {"moves_system_cursor", false},
                   {"target_source", "window"}};
  }
  std::vector<json> pasted;
};

TEST_F(PresentationsTest, APasteAtAWindowIsPlacedOnItsDisplayAndTypedOnceTheOverlayDrewIt) {
  peers::ScopedEnv data{"XDG_DATA_HOME", (data_.path() / "xdg").string()};
  ASSERT_TRUE(app_lib::desktop_consent::write_consent(app_, true));
  auto conn = connect_link();
  auto desktop = std::make_shared<PastingDesktop>();
  er::install_desktop_actions(desktop);
  state_->capture_for_action = [](std::optional<std::uint32_t>, std::string, std::optional<std::string>,
                                  std::optional<json>) -> boost::asio::awaitable<std::expected<json, std::string>> {
    co_return json{{"capture_id", "c8"}};
  };
  auto sim = screen_of_display_2();
  const std::string editor = *app_lib::windows_desktop_control::window_id_of_handle(
      *sim, add_window(*sim, "notes.txt - Mousepad", {100, 100, 400, 300}));
  auto previous = platform::desktop::set_system_desktop(sim);
  const json placed = {{"x", 0}, {"y", 0}, {"width", 0}, {"height", 0}};

  // A window that is not there: nothing is handed on.
  auto refused = post(sequence("completed", {{{"step_id", "t1"}, {"kind", "paste"}, {"window_id", "99:1"}, {"global_rect", placed}}}));
  EXPECT_EQ(refused.status, 409u) << refused.body;
  EXPECT_EQ(json::parse(refused.body)["kind"], "window_target_unusable");

  const json params = {{"text", "Hello"}, {"x", 0}, {"y", 0}, {"window_id", editor}};
  auto reply = post_later(sequence("completed", {{{"step_id", "t1"}, {"kind", "paste"}, {"window_id", editor}, {"global_rect", placed}}}));
  const json handed = conn->wait_for_json();
  const json step = handed["data"]["event"]["steps"][0];
  EXPECT_EQ(step["target_display_id"], 2) << step.dump();
  EXPECT_EQ(step["target_source"], "window_bounds");
  EXPECT_EQ(step["global_rect"]["width"], 300.0);  // the frame from 100 to 400
  json ack = {{"presentationId", "p1"}, {"executionId", "ex-1"}, {"stepId", "t1"}, {"displayId", 2}, {"state", "rendered"},
              {"ownerEpoch", 0}, {"interactionAction", "paste_text_at_point"}, {"interactionParams", params}};
  EXPECT_EQ(page("display-2", "acknowledge_presentation_delivery", {{"acknowledgement", ack}}), "null");
  json interaction = {{"presentationId", "p1"}, {"executionId", "ex-1"}, {"stepId", "t1"}, {"displayId", 2},
                      {"ownerEpoch", 0},        {"action", "paste_text_at_point"}, {"params", params}};
  const std::string typed = page("display-2", "desktop_foreground_action", {{"interaction", interaction}});
  EXPECT_EQ(json::parse(typed)["target_paste_verification"], "inserted") << typed;
  EXPECT_EQ(desktop->pasted, std::vector<json>{params});
  EXPECT_EQ(complete(ack), "null");
  auto r = reply.get();
  ASSERT_EQ(r.status, 200u) << r.body;
  const json body = json::parse(r.body);
  EXPECT_EQ(body["native_interaction_result"]["target_paste_verification"], "inserted");
  EXPECT_EQ(body["post_interaction_capture"]["capture_id"], "c8");
  er::install_desktop_actions(nullptr);
  platform::desktop::set_system_desktop(previous);
}

}  // namespace
