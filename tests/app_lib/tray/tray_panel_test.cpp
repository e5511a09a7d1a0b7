// The onboarding tray panel through show_onboarding_tray_panel: who may ask, the request every
// page receives, and the panel's acknowledgement, with the 3 s wait on a manual clock.
#include "app_lib/onboarding_tray_panel/show.hpp"

#include <future>

#include <gtest/gtest.h>

#include "app_lib/lib/commands/command_test_app.hpp"
#include "base/async/clock.hpp"
#include "peers/wait.hpp"

namespace {

namespace panel = app_lib::onboarding_tray_panel;
using nlohmann::json;
using namespace std::chrono_literals;

class TrayPanel : public testing::Test {
 protected:
  TrayPanel() {
    app_.set_displays({shell::Display{2, "two", {0, 0, 1920, 1080}, {0, 0, 1920, 1040}, 1.0, true}});
    EXPECT_TRUE(app_.update_window("display-2", [](shell::WindowRecord& w) { w.size = {1920, 1040}; }));
    settings_->clock = &clock_;
    app_.manage<panel::TrayPanelSettings>(settings_);
  }
  std::future<shell::InvokeResult> open(std::string window = "display-2") {
    return app_.invoke(window, "show_onboarding_tray_panel", json::object());
  }
  // The requests the overlay's page received so far.
  std::vector<json> requests() {
    std::vector<json> out;
    for (const auto& e : app_.page_events("display-2"))
      if (e.name == panel::kOpenEvent) out.push_back(json::parse(e.payload));
    return out;
  }
  json wait_for_request(std::size_t n) {
    peers::wait_until([&] { return requests().size() >= n; }, "the tray panel request");
    return requests()[n - 1];
  }
  void acknowledge(const json& request, json display, json rect = {{"x", 1}, {"y", 2}, {"width", 300}, {"height", 200}}) {
    nlohmann::ordered_json ack{{"requestId", request["requestId"]}, {"displayId", display}, {"rect", rect}};
    ASSERT_TRUE(app_.emit_from_page("display-2", std::nullopt, panel::kReadyEvent, ack));
  }
  std::string answer(std::future<shell::InvokeResult>& f) {
    if (f.wait_for(peers::kWaitTimeout) != std::future_status::ready) throw peers::WaitTimeout("no answer");
    return command_test::text(f.get());
  }
  // Lets the 3 s pass once the call waits on the clock.
  void time_out() {
    peers::wait_until([&] { return clock_.sleepers() > 0; }, "the acknowledgement wait");
    clock_.advance(panel::kConfirmWithin);
  }

  shell::App app_ = command_test::make_app();
  base::async::ManualClock clock_;
  std::shared_ptr<panel::TrayPanelSettings> settings_ = std::make_shared<panel::TrayPanelSettings>();
};

TEST_F(TrayPanel, OnlyAnExistingDisplayOverlayMayAsk) {
  shell::WindowOptions odd;
  odd.label = "display-02";
  ASSERT_TRUE(app_.create_window(odd));
  for (const char* window : {"main", "setup", "display-02"}) {
    auto f = open(window);
    EXPECT_EQ(answer(f), "error: Only a registered display window can open the onboarding tray panel.") << window;
  }
  EXPECT_TRUE(requests().empty());
}

TEST_F(TrayPanel, WithoutDisplaysThereIsNoAnchor) {
  app_.set_displays({});
  auto f = open();
  EXPECT_EQ(answer(f), "error: Korvel\u2019s tray panel anchor is not available.");
}

TEST_F(TrayPanel, TheMatchingAcknowledgementAnswersTheAnchor) {
  auto f = open();
  const auto request = wait_for_request(1);
  // The corner box of the work area: no tray host reported the icon's place.
  EXPECT_EQ(request.dump(), R"({"displayId":2,"forceOpen":true,"height":40.0,"requestId":)" +
                                request["requestId"].dump() + R"(,"width":40.0,"x":1720.0,"y":1000.0})");
  EXPECT_EQ(request["requestId"].get<std::string>().size(), 36u);
  acknowledge(request, 2);
  EXPECT_EQ(answer(f), R"({"displayId":2,"x":1720.0,"y":1000.0,"width":40.0,"height":40.0})");
}

TEST_F(TrayPanel, AMismatchedAcknowledgementTimesOut) {
  auto f = open();
  const auto request = wait_for_request(1);
  acknowledge(request, 3);                                                              // another display
  acknowledge(request, 2, {{"x", 1}, {"y", 2}, {"width", 0}, {"height", 200}});         // nothing drawn
  acknowledge(request, 2, {{"x", 1}, {"y", 2}, {"width", 300}});                        // no height
  acknowledge(json{{"requestId", "someone-else"}}, 2);                                  // another request
  EXPECT_EQ(f.wait_for(0ms), std::future_status::timeout);
  time_out();
  EXPECT_EQ(answer(f), "error: Korvel\u2019s tray panel did not confirm opening. Please try again.");
  // A late answer finds nobody listening.
  acknowledge(request, 2);
}

TEST_F(TrayPanel, TwoCallsEachWaitForTheirOwnAcknowledgement) {
  auto first = open();
  const auto a = wait_for_request(1);
  auto second = open();
  const auto b = wait_for_request(2);
  EXPECT_NE(a["requestId"], b["requestId"]);
  acknowledge(b, 2);
  EXPECT_EQ(answer(second).substr(0, 14), R"({"displayId":2)");
  EXPECT_EQ(first.wait_for(0ms), std::future_status::timeout);
  acknowledge(a, 2);
  EXPECT_EQ(answer(first).substr(0, 14), R"({"displayId":2)");
}

TEST(TrayCues, TokensOfOneTo128Bytes) {
  shell::App app = command_test::make_app();
  const struct {
    const char* command;
    json args;
    const char* expected;
  } cases[] = {
      {"blink_onboarding_tray", {{"token", std::string(128, 't')}, {"reducedMotion", true}}, "null"},
      {"blink_onboarding_tray", {{"token", ""}, {"reducedMotion", false}}, "error: Invalid setup tray cue token"},
      {"blink_onboarding_tray", {{"token", std::string(129, 't')}, {"reducedMotion", false}},
       "error: Invalid setup tray cue token"},
      {"cancel_onboarding_tray_blink", {{"token", "t"}}, "null"},
      {"cancel_onboarding_tray_blink", {{"token", ""}}, "error: Invalid setup tray cue token"},
  };
  for (const auto& c : cases) {
    auto f = app.invoke("main", c.command, c.args);
    ASSERT_EQ(f.wait_for(peers::kWaitTimeout), std::future_status::ready);
    EXPECT_EQ(command_test::text(f.get()), c.expected) << c.command << " " << c.args.dump();
  }
}

}  // namespace
