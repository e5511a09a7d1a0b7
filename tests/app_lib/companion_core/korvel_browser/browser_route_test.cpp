// The /browser route against a scripted lane and hub: decoding before the token, the browser
// choice, tab ids, the route query and failure, the pin, and the move to a task's next way.
#include <gtest/gtest.h>

#include <chrono>

#include "app_lib/companion_core/event_receiver/token.hpp"
#include "app_lib/companion_core/event_receiver_browser.hpp"
#include "app_lib/companion_core/korvel_browser/hub.hpp"
#include "app_lib/companion_core/korvel_browser/pinning.hpp"
#include "app_lib/companion_core/korvel_browser/requests.hpp"
#include "app_lib/companion_core/korvel_browser/route.hpp"
#include "app_lib/companion_core/korvel_browser/tab_ids.hpp"
#include "app_lib/companion_core/korvel_browser/tab_notices.hpp"
#include "base/async/test_loop.hpp"
#include "fake_extension.hpp"
#include "peers/log_capture.hpp"

namespace korvel_browser_route_test {

using namespace std::chrono_literals;
using korvel_browser_fakes::chrome_peer;
using korvel_browser_fakes::FakeExtension;
namespace kb = app_lib::companion_core::korvel_browser;
namespace erb = app_lib::companion_core::event_receiver_browser;
namespace er = app_lib::companion_core::event_receiver;
using nlohmann::json;

// A lane that records its tasks and answers from a queue of results.
class FakeLane final : public kb::BrowserLane {
 public:
  std::vector<kb::BrowserTask> tasks;
  std::vector<kb::TaskResult> results;
  boost::asio::awaitable<kb::TaskResult> run_browser_task(kb::BrowserTask task, kb::TaskMarks&) override {
    tasks.push_back(std::move(task));
    if (results.empty()) co_return json{{"ok", true}};
    auto r = results.front();
    results.erase(results.begin());
    co_return r;
  }
};

kb::TaskResult unreachable(std::string text) { return std::unexpected(kb::TaskError{kb::TaskError::Kind::unreachable, std::move(text)}); }

class BrowserRoute : public ::testing::Test {
 protected:
  base::async::TestLoop loop;
  std::shared_ptr<kb::hub::BrowserHub> hub = std::make_shared<kb::hub::BrowserHub>(loop.clock());
  std::shared_ptr<FakeLane> lane = std::make_shared<FakeLane>();
  std::optional<std::string> default_browser;
  std::vector<std::uint32_t> front;
  bool korvel_lane = false;
  bool korvel_set_up = false;
  std::vector<std::string> offers;

  void SetUp() override {
    kb::pinning::clear_pins();
    kb::route::clear_routes();
    kb::tab_ids::clear_tab_ids();
    kb::requests::set_browser_lane(lane);
    kb::pinning::PinningServices s;
    s.hub = hub;
    s.front_window_processes = [this] { return front; };
    s.browser_of_process = [](std::uint32_t) { return std::optional<std::string>(); };
    s.korvel_lane_chosen = [this] { return korvel_lane; };
    s.korvel_browser_set_up = [this] { return korvel_set_up; };
    s.installed_browser_name = [](const std::string& name) -> std::expected<std::string, std::string> {
      if (name == "Google Chrome" || name == "Brave Browser") return name;
      return std::unexpected("not_a_browser: " + name);
    };
    s.default_browser_name = [this] { return default_browser; };
    s.extension_state_last_profile = [](const std::string&) { return kb::ExtensionState::absent; };
    s.extension_state_all_profiles = [](const std::string&) { return kb::ExtensionState::absent; };
    s.emit_offer = [this](std::string_view id) {
      offers.emplace_back(id);
      return true;
    };
    s.clock = &loop.clock();
    kb::pinning::set_services(s);
    kb::route::RouteServices rs;
    rs.clock = &loop.clock();
    rs.extension_state = [](const std::string&) { return kb::ExtensionState::turned_off; };
    kb::route::set_route_services(rs);
  }
  void TearDown() override {
    kb::requests::set_browser_lane(nullptr);
    kb::pinning::set_services(kb::pinning::PinningServices{.hub = kb::hub::BrowserHub::instance()});
    kb::route::set_route_services({});
  }

  base::net::HttpResponse post(std::string body, bool token = true, std::string content_type = "application/json") {
    base::net::HttpRequest request;
    request.method = "POST";
    request.target = "/browser";
    request.headers.emplace_back("content-type", content_type);
    if (token) request.headers.emplace_back("x-korvel-desktop-token", er::execution_token("ex-1"));
    request.body = std::move(body);
    std::shared_ptr<er::EventReceiverState> state;
    return loop.run(erb::handle_browser(state, request));
  }
  base::net::HttpResponse post(const json& body, bool token = true) { return post(body.dump(), token); }
  static json body_of(const base::net::HttpResponse& r) { return json::parse(r.body); }
  std::unique_ptr<FakeExtension> extension(kb::hub::HostPeer peer = chrome_peer()) {
    auto fake = std::make_unique<FakeExtension>(hub, loop.executor(), std::move(peer));
    fake->connect();
    fake->say_hello();
    loop.drain();
    return fake;
  }
};

TEST_F(BrowserRoute, TheBodyIsDecodedBeforeTheTokenIsChecked) {
  EXPECT_EQ(post(std::string("{not json"), false).status, 400u);
  EXPECT_EQ(post(std::string(R"({"params":{}})"), false).status, 422u);  // no action
  EXPECT_EQ(post(std::string(R"({"action":"read","action":"tabs"})"), true).status, 422u);
  EXPECT_EQ(post(std::string(R"({"action":"read"} x)"), true).status, 400u);
  EXPECT_EQ(post(std::string(R"({"action":"read"})"), true, "text/plain").status, 415u);

  peers::LogCapture logs;
  auto refused = post(json{{"action", "read"}}, false);
  EXPECT_EQ(refused.status, 401u);
  EXPECT_EQ(body_of(refused), (json{{"error", "browser actions require the companion's token"}}));
  EXPECT_TRUE(logs.has(base::log::Level::Warn, erb::kLogTarget, "browser: refused a request without a valid token"));

  base::net::HttpRequest upper;
  upper.method = "POST";
  upper.headers = {{"content-type", "application/json"}, {"x-korvel-desktop-token", er::execution_token("ex-1")}};
  for (char& c : upper.headers[1].second) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  upper.headers.emplace_back("x-korvel-desktop-token", er::execution_token("ex-1"));  // the first one counts
  upper.body = R"({"action":"read"})";
  std::shared_ptr<er::EventReceiverState> state;
  EXPECT_EQ(loop.run(erb::handle_browser(state, upper)).status, 401u);
}

TEST_F(BrowserRoute, ActionsAreMatchedExactly) {
  for (std::string action : {"Open", "open ", "Route", "route_failed2"}) {
    auto r = post(json{{"action", action}});
    EXPECT_EQ(r.status, 400u);
    EXPECT_EQ(body_of(r)["error"], "unknown browser operation: " + action);
  }
  // The array form: action, params, viewer, task.
  auto r = post(std::string(R"(["route_failed"])"));
  EXPECT_EQ(body_of(r)["error"], "route_failed names the route that failed: apple_events or accessibility");
  EXPECT_EQ(post(std::string(R"(["read", null, null, null, 5])")).status, 422u);
}

TEST_F(BrowserRoute, TheBrowserNameIsReadAndTakenOutOfTheParams) {
  struct Case {
    json browser;
    std::optional<std::string> error_start;
    kb::BrowserChoice::Kind kind;
    std::string name;
  };
  const std::string asked = "browser must name a browser, such as \"Google Chrome\" or \"Arc\"";
  const std::vector<Case> cases = {
      {"  browser:1234", "browser takes a browser's name", {}, {}},
      {"", asked, {}, {}},
      {"   ", asked, {}, {}},
      {std::string(300, 'a'), asked, {}, {}},
      {5, asked, {}, {}},
      {nullptr, std::nullopt, kb::BrowserChoice::Kind::unnamed, ""},
      {"korvel browser", std::nullopt, kb::BrowserChoice::Kind::korvel_browser, ""},
      {" KORVEL BROWSER ", std::nullopt, kb::BrowserChoice::Kind::korvel_browser, ""},
      {"Google Chrome (Korvel browser)", std::nullopt, kb::BrowserChoice::Kind::korvel_browser, ""},
      {"korvel browser two", std::nullopt, kb::BrowserChoice::Kind::named, "korvel browser two"},
      {"google chrome", std::nullopt, kb::BrowserChoice::Kind::named, "Google Chrome"},
      {" Vivaldi ", std::nullopt, kb::BrowserChoice::Kind::named, "Vivaldi"},
  };
  for (const auto& c : cases) {
    json params = {{"browser", c.browser}, {"url", "x"}};
    auto choice = erb::browser_choice(params);
    EXPECT_FALSE(params.contains("browser")) << c.browser;
    if (c.error_start) {
      ASSERT_FALSE(choice) << c.browser;
      EXPECT_TRUE(choice.error().starts_with(*c.error_start)) << choice.error();
      continue;
    }
    ASSERT_TRUE(choice) << c.browser;
    EXPECT_EQ(choice->kind, c.kind) << c.browser;
    EXPECT_EQ(choice->name, c.name);
  }
}

TEST_F(BrowserRoute, ParamsAreLimitedInSize) {
  auto ext = extension();
  auto with_size = [](std::size_t n) {
    // {"u":"..."} is 8 bytes around the text.
    return json{{"action", "read"}, {"params", {{"u", std::string(n - 8, 'x')}}}};
  };
  EXPECT_EQ(post(with_size(erb::kMaxBrowserParamsBytes)).status, 200u);
  auto r = post(with_size(erb::kMaxBrowserParamsBytes + 1));
  EXPECT_EQ(body_of(r)["error"], "the browser request is too large");
}

TEST_F(BrowserRoute, AnOpenThroughTheExtensionSaysItsRoute) {
  auto ext = extension();
  lane->results = {json{{"opened", true}}, json{{"text", "hi"}}};
  auto opened = post(json{{"action", "open"}, {"params", {{"url", "https://example.com/"}}}, {"viewer", "v1"}});
  EXPECT_EQ(opened.status, 200u);
  EXPECT_EQ(body_of(opened), (json{{"opened", true}, {"route", "extension"}}));
  auto read = post(json{{"action", "read"}, {"viewer", "v1"}});
  EXPECT_EQ(body_of(read), (json{{"text", "hi"}}));
  ASSERT_EQ(lane->tasks.size(), 2u);
  EXPECT_EQ(lane->tasks[0].target.kind, kb::TaskTarget::Kind::unnamed);
  EXPECT_EQ(lane->tasks[0].viewer, "v1");
}

TEST_F(BrowserRoute, WithoutAnyBrowserTheTaskIsServedByTheDesktopTool) {
  auto r = post(json{{"action", "read"}, {"task", "t1"}});
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(body_of(r), (json{{"delegate", "desktop_interact"}, {"route", "accessibility"}}));
  EXPECT_TRUE(lane->tasks.empty());
  EXPECT_EQ(kb::route::route_count(), 1u);
}

TEST_F(BrowserRoute, TheKorvelBrowserChoiceNeedsItSetUp) {
  auto r = post(json{{"action", "read"}, {"params", {{"browser", "Korvel browser"}}}});
  EXPECT_EQ(body_of(r)["error"], std::string(kb::pinning::kKorvelNotSetUp));
  korvel_set_up = true;
  lane->results = {unreachable("the Korvel browser did not start")};
  r = post(json{{"action", "read"}, {"params", {{"browser", "Korvel browser"}}}, {"task", "t"}});
  EXPECT_EQ(body_of(r)["error"], "the Korvel browser did not start");  // no other way is tried
  ASSERT_EQ(lane->tasks.size(), 1u);
  EXPECT_EQ(lane->tasks[0].target.kind, kb::TaskTarget::Kind::korvel_browser);
}

TEST_F(BrowserRoute, AnUnreachableExtensionMovesTheTaskToItsNextWayOnce) {
  auto ext = extension();
  lane->results = {unreachable("the extension is gone")};
  auto r = post(json{{"action", "read"}, {"viewer", "v"}, {"task", "t"}});
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(body_of(r)["route"], "accessibility");
  EXPECT_EQ(body_of(r)["browser"], "Google Chrome");
  EXPECT_EQ(lane->tasks.size(), 1u);
  // The way switched once: a failure of the desktop way has nothing left.
  r = post(json{{"action", "route_failed"}, {"params", {{"route", "accessibility"}}}, {"viewer", "v"}, {"task", "t"}});
  EXPECT_EQ(body_of(r)["error"], "No other way to reach this browser is left for this task.");
}

TEST_F(BrowserRoute, AnUnreachableBrowserWithoutATaskIsExplained) {
  auto ext = extension();
  lane->results = {unreachable("no reply")};
  auto r = post(json{{"action", "read"}, {"params", {{"browser", "Google Chrome"}}}});
  EXPECT_EQ(body_of(r)["error"],
            "The Korvel extension is not added in Google Chrome, so nothing was done; offer to set up the Korvel "
            "extension in Google Chrome; only if the user agrees, call korvel_app {action:'connect_browser', "
            "browser:'Google Chrome'}.");
}

TEST_F(BrowserRoute, ANamedBrowserWithoutItsExtensionIsOfferedTheSetup) {
  auto r = post(json{{"action", "read"}, {"params", {{"browser", "Brave"}}}, {"task", "t"}});
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(body_of(r)["route"], "accessibility");
  EXPECT_EQ(body_of(r)["browser"], "Brave Browser");
  EXPECT_EQ(offers, std::vector<std::string>{"brave"});
  auto unknown = post(json{{"action", "read"}, {"params", {{"browser", "Netscape"}}}});
  EXPECT_EQ(body_of(unknown)["error"], "not_a_browser: Netscape");
}

TEST_F(BrowserRoute, TheRouteQueryAndItsWindowIds) {
  auto ext = extension(chrome_peer(4123));
  EXPECT_EQ(body_of(post(json{{"action", "route"}, {"params", {{"window_id", "4123:777"}}}})),
            (json{{"browser", "Google Chrome"}, {"route", "extension"}}));
  for (std::string id : {"4124:777", "abc", "4123", "+:1", "-1:2"})
    EXPECT_EQ(body_of(post(json{{"action", "route"}, {"params", {{"window_id", id}}}})), (json{{"route", "native"}}))
        << id;
  EXPECT_EQ(kb::route::route_count(), 0u);  // the query stores no route
  auto failed = post(json{{"action", "route_failed"}, {"params", {{"route", "extension"}}}});
  EXPECT_EQ(body_of(failed)["error"], "route_failed names the route that failed: apple_events or accessibility");
}

TEST_F(BrowserRoute, ANamedTabRunsOnItsOwnHost) {
  auto chrome = extension();
  const auto host = hub->list_hosts().at(0);
  const std::string owner = kb::tab_ids::owner_key("v", host.browser_pid, kb::HostKey(host.host_id));
  json reply = json::object();
  kb::tab_ids::assign_tab_ids(owner, 7, "Title", "https://a.example/", std::nullopt, reply);
  const std::string window_id = reply["window_id"];

  auto r = post(json{{"action", "read"}, {"params", {{"window_id", window_id}}}, {"viewer", "v"}});
  EXPECT_EQ(r.status, 200u);
  ASSERT_EQ(lane->tasks.size(), 1u);
  EXPECT_EQ(lane->tasks[0].target.kind, kb::TaskTarget::Kind::host);
  ASSERT_TRUE(lane->tasks[0].tab);
  EXPECT_EQ(lane->tasks[0].tab->tab, 7);
  EXPECT_FALSE(lane->tasks[0].params.contains("window_id"));

  auto other = post(json{{"action", "read"}, {"params", {{"window_id", window_id}, {"browser", "Brave"}}}, {"viewer", "v"}});
  EXPECT_EQ(body_of(other)["error"], "that tab is in Google Chrome, not in the browser named");
  auto stranger = post(json{{"action", "read"}, {"params", {{"window_id", window_id}}}, {"viewer", "w"}});
  EXPECT_EQ(body_of(stranger)["error"], "this browser tab id belongs to another agent session");
  chrome->disconnect();
  auto gone = post(json{{"action", "read"}, {"params", {{"window_id", window_id}}}, {"viewer", "v"}});
  EXPECT_EQ(body_of(gone)["error"], "The browser this tab is in is no longer connected to Korvel, so nothing was done.");
}

TEST_F(BrowserRoute, PinsFollowTheViewerUntilItsBrowserGoes) {
  auto chrome = extension(chrome_peer(100));
  auto got = kb::pinning::repin_browser(kb::pinning::services(), std::nullopt, std::string("v"));
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(kb::pinning::pin_count(), 1u);
  chrome->disconnect();
  auto gone = kb::pinning::repin_browser(kb::pinning::services(), std::nullopt, std::string("v"));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(),
            "The browser this task was working in (Google Chrome) is no longer connected to Korvel, so nothing was "
            "done. Open the page again (desktop_interact open:{url}).");
  auto afresh = kb::pinning::repin_browser(kb::pinning::services(), std::nullopt, std::string("v"));
  ASSERT_TRUE(afresh);
  EXPECT_FALSE(*afresh);  // nothing connected: no host, no refusal

  kb::hub::BrowserHostInfo info;
  info.browser = "Google Chrome";
  for (int i = 0; i < 257; ++i) {
    info.host_id = static_cast<std::uint64_t>(i);
    kb::pinning::pin_host("viewer" + std::to_string(i), info);
    loop.clock().advance(1ms);
  }
  EXPECT_EQ(kb::pinning::pin_count(), kb::pinning::kMaxPins);
  EXPECT_FALSE(kb::pinning::pin_of("viewer0"));
  EXPECT_TRUE(kb::pinning::pin_of("viewer1"));
}

TEST_F(BrowserRoute, NotConnectedTextsNameTheConnectedBrowsersOnce) {
  auto edge1 = extension({"/usr/bin/microsoft-edge", "Microsoft Edge", 200, 201, false});
  auto edge2 = extension({"/usr/bin/microsoft-edge", "Microsoft Edge", 210, 211, false});
  auto brave = extension({"/usr/bin/brave", "Brave Browser", 300, 301, false});
  EXPECT_EQ(kb::pinning::not_connected_text(*hub, kb::hub::HostSelector::Browser("Google Chrome")),
            "The Korvel extension is not connected in Google Chrome. Connected: Brave Browser, Microsoft Edge. To "
            "work in Google Chrome, offer to set up the Korvel extension in Google Chrome; only if the user agrees, "
            "call korvel_app {action:'connect_browser', browser:'Google Chrome'}.");
  edge1->disconnect();
  edge2->disconnect();
  brave->disconnect();
  EXPECT_EQ(kb::pinning::not_connected_text(*hub, kb::hub::HostSelector::Profile("p")),
            "No browser is connected to Korvel, so nothing can be done in that browser. To work in it, offer to set "
            "up the Korvel extension in that browser; only if the user agrees, call korvel_app "
            "{action:'connect_browser', browser:'that browser'}.");
}

}  // namespace korvel_browser_route_test
