// POST /desktop on a running receiver with a desktop-actions double: what is refused before the
// actions run, what they are handed, and how screenshot results become captures.
#include "app_lib/companion_core/event_receiver/desktop.hpp"

#include <gtest/gtest.h>

#include <mutex>

#include <nlohmann/json.hpp>

#include "base/async/runtime.hpp"
#include "base/net/http_server_client.hpp"
#include "app_lib/companion_core/cli_runner/runtime_registry.hpp"
#include "app_lib/companion_core/event_receiver/server.hpp"
#include "app_lib/companion_core/event_receiver/state.hpp"
#include "app_lib/companion_core/event_receiver/token.hpp"
#include "app_lib/companion_core/message_router/fakes.hpp"
#include "peers/log_capture.hpp"
#include "shell/app.hpp"

namespace {

// The desktop token of the execution a body names (the empty id's when it names none).
std::string desktop_token_for(const std::string& body) {
  const auto parsed = nlohmann::json::parse(body, nullptr, false);
  const bool named = parsed.is_object() && parsed.contains("execution_id") && parsed["execution_id"].is_string();
  return app_lib::companion_core::event_receiver::execution_token(named ? parsed["execution_id"].get<std::string>() : "");
}


namespace er = app_lib::companion_core::event_receiver;
using nlohmann::json;

// Records each request and answers with the next scripted outcome (or echoes the request).
class DesktopDouble : public er::DesktopActions {
 public:
  boost::asio::awaitable<std::expected<json, std::string>> execute_desktop_action(
      er::DesktopRequest request, std::shared_ptr<er::EventReceiverState>) override {
    std::lock_guard lock(mutex);
    requests.push_back(request);
    if (!outcomes.empty()) {
      auto next = outcomes.front();
      outcomes.erase(outcomes.begin());
      co_return next;
    }
    co_return json{{"action", request.action}};
  }
  std::mutex mutex;
  std::vector<er::DesktopRequest> requests;
  std::vector<std::expected<json, std::string>> outcomes;
};

shell::Context app_context() {
  shell::Context ctx;
  ctx.config.product_name = "Test";
  ctx.config.identifier = "example.test.desktop";
  return ctx;
}

json screen(json extra = json::object()) {
  json s = {{"displayId", 3}, {"scaleFactor", 2},    {"originX", 100},       {"originY", 0},
            {"widthPx", 1600}, {"heightPx", 1200},   {"scaledWidth", 400},   {"scaledHeight", 300},
            {"widthPoints", 800}, {"heightPoints", 600}};
  s.update(extra);
  return s;
}

class DesktopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    state_ = std::make_shared<er::EventReceiverState>();
    state_->runner = runner_;
    state_->app.emplace(app_context());
    state_->app->listen("korvel://compact-resource-thumbnail", [this](const shell::Event& e) {
      std::lock_guard lock(notices_mutex_);
      notices_.push_back(e.json());
    });
    auto started = rt_.block_on(er::start_receiver(rt_.executor(), state_, {.port = 0, .desktop = desktop_}));
    ASSERT_TRUE(started) << started.error();
    task_ = std::move(*started);
  }

  test_http::Response post(const std::string& body, bool token = true) {
    test_http::Client c(task_->port());
    std::vector<std::pair<std::string, std::string>> headers = {{"content-type", "application/json"}};
    if (token) headers.emplace_back("x-korvel-desktop-token", desktop_token_for(body));
    return c.request("POST", "/desktop", body, headers);
  }
  test_http::Response post(const json& body) { return post(body.dump()); }

  std::vector<json> notices() {
    std::lock_guard lock(notices_mutex_);
    return notices_;
  }

  peers::LogCapture logs_;
  base::async::Runtime rt_{{.workers = 2, .blocking = 1}};
  std::shared_ptr<router_fakes::FakeRunner> runner_ = std::make_shared<router_fakes::FakeRunner>();
  std::shared_ptr<DesktopDouble> desktop_ = std::make_shared<DesktopDouble>();
  std::shared_ptr<er::EventReceiverState> state_;
  std::unique_ptr<er::ServeTask> task_;
  std::mutex notices_mutex_;
  std::vector<json> notices_;
};

TEST_F(DesktopTest, RefusedBeforeTheActionsRun) {
  auto r = post(R"({"action":"get_state"})", false);
  EXPECT_EQ(r.status, 401u);
  EXPECT_EQ(r.body, R"({"error":"desktop actions require the companion's token"})");
  EXPECT_TRUE(logs_.has(base::log::Level::Warn, er::kDesktopTarget, "desktop: refused a request without a valid token"));

  struct Case {
    std::string body;
    unsigned status;
    std::string answer;  // the JSON error, or the start of the framework's text
  };
  const Case cases[] = {
      {R"({"action":"click_point","execution_id":"ex"})", 400,
       "foreground input must use desktop_interact so Korvel paints and verifies the visible action first"},
      {R"({"action":"press_ui_element","execution_id":"ex"})", 400,
       "foreground input must use desktop_interact so Korvel paints and verifies the visible action first"},
      {R"({"action":"screenshot_area"})", 400, "execution_id is required for desktop screenshot capture"},
      {R"({"action":"get_ui_tree"})", 400, "execution_id is required for semantic UI operations"},
      {R"({"action":"get_state","action":"open_app"})", 422,
       "Failed to deserialize the JSON body into the target type: duplicate field `action`"},
      {R"({"action":"get_state","note":1,"note":2})", 422,
       "Failed to deserialize the JSON body into the target type: duplicate field `note`"},
      {R"({"params":{}})", 422, "Failed to deserialize the JSON body into the target type: missing field `action`"},
      {R"({"action":"get_state",)", 400, "Failed to parse the request body as JSON"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    r = post(c.body);
    EXPECT_EQ(r.status, c.status);
    if (c.status == 400 && r.body.starts_with("{")) {
      EXPECT_EQ(json::parse(r.body), (json{{"error", c.answer}}));
    } else {
      EXPECT_TRUE(r.body.starts_with(c.answer)) << r.body;
    }
  }
  EXPECT_TRUE(desktop_->requests.empty());
}

TEST_F(DesktopTest, ActionsGetTheRoutedExecutionAndTheirResultOrError) {
  runner_->routed["ex-1"] = "ex-root";
  auto r = post(json{{"action", "open_app"}});
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.body, R"({"action":"open_app"})");
  r = post(json{{"action", "get_ui_tree"}, {"execution_id", "ex-1"}, {"cli_session_id", "s-1"}, {"params", {{"a", 1}}}});
  EXPECT_EQ(r.status, 200u);
  desktop_->outcomes.push_back(std::unexpected(std::string("unknown desktop action: nope")));
  r = post(json{{"action", "nope"}});
  EXPECT_EQ(r.status, 400u);
  EXPECT_EQ(r.body, R"({"error":"unknown desktop action: nope"})");

  ASSERT_EQ(desktop_->requests.size(), 3u);
  EXPECT_EQ(desktop_->requests[0].params, json(nullptr));
  EXPECT_EQ(desktop_->requests[0].execution_id, std::nullopt);
  EXPECT_EQ(desktop_->requests[1].execution_id, "ex-root");
  EXPECT_EQ(desktop_->requests[1].cli_session_id, "s-1");
  EXPECT_EQ(desktop_->requests[1].params, (json{{"a", 1}}));
}

// The session of the execution's live runtime wins over the one the request names.
TEST_F(DesktopTest, TheLiveRuntimesSessionIsUsed) {
  {
    auto locking = [](router_fakes::FakeRunner& r) -> boost::asio::awaitable<void> {
      auto l = r.registry.lock();
      auto locked = co_await std::move(l);
      app_lib::companion_core::cli_runner::RuntimeEntry entry;
      entry.key = "k";
      entry.launch_execution_id = "ex-1";
      entry.cli_session_id = "sess-live";
      locked->entries["k"] = std::move(entry);
    }(*runner_);
    rt_.block_on(std::move(locking));
  }
  auto r = post(json{{"action", "get_state"}, {"execution_id", "ex-1"}, {"cli_session_id", "sess-other"}});
  EXPECT_EQ(r.status, 200u);
  r = post(json{{"action", "get_state"}, {"execution_id", "ex-2"}, {"cli_session_id", "sess-other"}});
  ASSERT_EQ(desktop_->requests.size(), 2u);
  EXPECT_EQ(desktop_->requests[0].cli_session_id, "sess-live");
  EXPECT_EQ(desktop_->requests[1].cli_session_id, "sess-other");
}

TEST_F(DesktopTest, WithoutDesktopActionsEveryActionIsUnavailable) {
  state_->desktop.reset();
  auto r = post(json{{"action", "get_state"}});
  EXPECT_EQ(r.status, 400u);
  EXPECT_EQ(json::parse(r.body), (json{{"error", er::kDesktopUnavailable}}));
}

TEST_F(DesktopTest, ScreenshotsBecomeCapturesThatElementAtPointCanUse) {
  // Three screens would be refused; one flat screen with a preview is registered and announced.
  desktop_->outcomes.push_back(json{{"screens", {screen(), screen(), screen()}}});
  auto r = post(json{{"action", "screenshot_area"}, {"execution_id", "ex-1"}});
  EXPECT_EQ(r.status, 500u);
  EXPECT_EQ(json::parse(r.body), (json{{"error", "capture registration requires exactly one screen"},
                                       {"kind", "capture_registration_failed"}}));

  json shot = screen({{"previewJpegBase64", "AAAA"}});
  shot["window"] = {{"window_id", "w-7"}, {"frame", {{"x", 0}, {"y", 0}, {"width", 640}, {"height", 480}}}};
  desktop_->outcomes.push_back(shot);
  r = post(json{{"action", "screenshot_area"}, {"execution_id", "ex-1"}});
  ASSERT_EQ(r.status, 200u) << r.body;
  const json registered = json::parse(r.body);
  const std::string capture = registered["capture_id"];
  EXPECT_EQ(capture.substr(0, 1), "c");
  EXPECT_EQ(registered["execution_id"], "ex-1");
  EXPECT_FALSE(registered.contains("cli_session_id")) << "written only when the request has a session";
  ASSERT_EQ(notices().size(), 1u);
  EXPECT_EQ(notices()[0], (json{{"executionId", "ex-1"},
                                {"captureId", capture},
                                {"displayId", 3},
                                {"ordinal", 0},
                                {"visibility", "captured-display"},
                                {"jpegBase64", "AAAA"}}));

  // The image point (200, 150) of that capture is the desktop point (1000, 600) in its window.
  r = post(json{{"action", "element_at_point"},
                {"execution_id", "ex-1"},
                {"params", {{"capture_point", json::array({capture, 200, 150})}}}});
  ASSERT_EQ(r.status, 200u) << r.body;
  EXPECT_EQ(desktop_->requests.back().params,
            (json{{"global_point", {{"x", 1000.0}, {"y", 600.0}}}, {"window_id", "w-7"}}));

  struct Case {
    json body;
    std::string error;
  };
  const Case refusals[] = {
      {{{"action", "element_at_point"}, {"execution_id", "ex-2"}, {"params", {{"capture_point", {capture, 1, 1}}}}},
       "capture belongs to a different execution: " + capture},
      {{{"action", "element_at_point"},
        {"execution_id", "ex-1"},
        {"params", {{"capture_point", {capture, 1, 1}}, {"screenshot_point", {1, 1}}}}},
       "element_at_point needs exactly one of global_point, capture_point or screenshot_point"},
      {{{"action", "element_at_point"}, {"params", {{"capture_point", {capture, 1, 1}}}}},
       "execution_id is required for a capture_point"},
      {{{"action", "element_at_point"}, {"execution_id", "ex-1"}, {"params", {{"capture_point", {{"x", 1}}}}}},
       "invalid capture_point: missing field `capture_id`"},
  };
  const auto before = desktop_->requests.size();
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.body.dump());
    r = post(c.body);
    EXPECT_EQ(r.status, 400u);
    EXPECT_EQ(json::parse(r.body), (json{{"error", c.error}}));
  }
  EXPECT_EQ(desktop_->requests.size(), before);
}

TEST_F(DesktopTest, OpenAppKeepsOnlyARegisteredScreenshot) {
  desktop_->outcomes.push_back(json{{"status", "ok"}, {"screenshot", screen()}});
  auto r = post(json{{"action", "open_app"}});  // no execution: the screenshot is left out
  EXPECT_EQ(json::parse(r.body), (json{{"status", "ok"}}));
  desktop_->outcomes.push_back(json{{"status", "ok"}, {"screenshot", "not an object"}});
  r = post(json{{"action", "open_app"}, {"execution_id", "ex-1"}});
  EXPECT_EQ(json::parse(r.body), (json{{"status", "ok"}}));
  desktop_->outcomes.push_back(json{{"status", "ok"}, {"screenshot", screen()}});
  r = post(json{{"action", "open_app"}, {"execution_id", "ex-1"}});
  EXPECT_TRUE(json::parse(r.body)["screenshot"]["capture_id"].is_string()) << r.body;
}

}  // namespace
