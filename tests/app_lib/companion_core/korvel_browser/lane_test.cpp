// The browser lane against scripted extensions on the manual clock: one task at a time, the host
// settled by the pin, consent, the result's label and the agent's tab ids.
#include <gtest/gtest.h>

#include <chrono>

#include "app_lib/companion_core/korvel_browser/hub.hpp"
#include "app_lib/companion_core/korvel_browser/lane.hpp"
#include "app_lib/companion_core/korvel_browser/pinning.hpp"
#include "app_lib/companion_core/korvel_browser/tab_ids.hpp"
#include "app_lib/companion_core/korvel_browser/tab_notices.hpp"
#include "base/async/test_loop.hpp"
#include "fake_extension.hpp"
#include "sim_browser.hpp"

namespace korvel_browser_lane_test {

using namespace std::chrono_literals;
using korvel_browser_fakes::chrome_peer;
using korvel_browser_fakes::FakeExtension;
using korvel_browser_fakes::SimBrowser;
namespace kb = app_lib::companion_core::korvel_browser;
using nlohmann::json;

// An operation that waits until the test lets it end.
class HeldOperations final : public kb::OperationRunner {
 public:
  explicit HeldOperations(base::async::Clock& clock) : clock_(clock) {}
  boost::asio::awaitable<kb::TaskResult> run_in_session_tab(std::string, json, std::shared_ptr<kb::OperationContext>,
                                                            std::optional<kb::TabTarget>, bool) override {
    co_await clock_.sleep_for(25s);
    co_return json{{"held", true}};
  }

 private:
  base::async::Clock& clock_;
};

class Lane : public ::testing::Test {
 protected:
  base::async::TestLoop loop;
  std::shared_ptr<kb::hub::BrowserHub> hub = std::make_shared<kb::hub::BrowserHub>(loop.clock());
  kb::lane::TaskLane lane{hub, std::make_shared<kb::lane::ExtensionOperations>(hub)};

  void SetUp() override {
    kb::pinning::clear_pins();
    kb::tab_ids::clear_tab_ids();
    kb::tab_notices::clear_tab_notices();
    kb::pinning::PinningServices s;
    s.hub = hub;
    s.clock = &loop.clock();
    kb::pinning::set_services(s);
  }
  void TearDown() override { kb::pinning::set_services(kb::pinning::PinningServices{.hub = kb::hub::BrowserHub::instance()}); }
  std::unique_ptr<FakeExtension> extension(kb::hub::HostPeer peer = chrome_peer(), json hello = json::object()) {
    auto fake = std::make_unique<FakeExtension>(hub, loop.executor(), std::move(peer));
    fake->connect();
    fake->say_hello(hello);
    loop.drain();
    return fake;
  }
  kb::TaskResult run(kb::BrowserLane& l, kb::BrowserTask task) {
    kb::TaskMarks marks;
    return loop.run(l.run_browser_task(std::move(task), marks));
  }
  static kb::BrowserTask task(std::string action, json params = json::object(), std::optional<std::string> viewer = "v") {
    return kb::BrowserTask{{}, std::move(action), std::move(params), std::nullopt, std::move(viewer)};
  }
};

TEST_F(Lane, AnOperationReachesTheExtensionAndItsTabGetsTheAgentsIds) {
  auto ext = extension();
  SimBrowser browser(*ext);
  browser.titles["https://example.com/"] = "Example";
  auto result = run(lane, task("open", {{"url", "https://example.com/"}}));
  ASSERT_TRUE(result) << result.error().text;
  EXPECT_EQ((*result)["browser"], "Google Chrome");
  EXPECT_EQ((*result)["title"], "Example");
  EXPECT_TRUE((*result)["window_id"].get<std::string>().starts_with("browser:"));
  EXPECT_FALSE(result->contains("tab_id"));
  const auto sent = ext->requests_of("navigate").at(0)["params"];
  EXPECT_EQ(sent["url"], "https://example.com/");
  EXPECT_TRUE(sent.contains("deadline_ms"));
  // The next operation of the same viewer works in that tab.
  ASSERT_TRUE(run(lane, task("read")));
  EXPECT_EQ(ext->requests_of("text").at(0)["params"]["tab_id"], browser.tabs.at(0).id);
}

TEST_F(Lane, WithoutABrowserOrConsentNothingRuns) {
  auto none = run(lane, task("read"));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text, kb::lane::kNoBrowser);
  EXPECT_EQ(none.error().kind, kb::TaskError::Kind::unreachable);

  auto korvel = task("tabs");
  korvel.target.kind = kb::TaskTarget::Kind::korvel_browser;
  EXPECT_EQ(*run(lane, korvel), (json{{"note", kb::lane::kKorvelNotOpen}, {"tabs", json::array()}}));

  auto ext = extension(chrome_peer(), {{"consent_given", false}});
  kb::TaskMarks marks;
  auto refused = loop.spawn(lane.run_browser_task(task("read"), marks));
  loop.advance(2s);  // the hello refresh goes unanswered
  ASSERT_TRUE(refused.done());
  EXPECT_TRUE(refused.get().error().text.starts_with(
      "consent_required: the user has not agreed yet to let Korvel work in Google Chrome."));
  EXPECT_EQ(ext->requests_of("welcome").size(), 1u);
}

TEST_F(Lane, ATabListedBeforeTheBrowserRestartedIsRefused) {
  auto ext = extension(chrome_peer(500));
  auto t = task("read");
  t.target = {kb::TaskTarget::Kind::host, {}, kb::HostKey(ext->host_id())};
  t.tab = kb::TabTarget{kb::HostKey(ext->host_id()), 499, 3, "", "", false};
  auto r = run(lane, t);
  EXPECT_EQ(r.error().text, kb::lane::kRestarted);
}

TEST_F(Lane, ASecondTaskGivesUpAfterTwentySeconds) {
  auto ext = extension();
  kb::lane::TaskLane held(hub, std::make_shared<HeldOperations>(loop.clock()));
  kb::TaskMarks first_marks, second_marks;
  auto first = loop.spawn(held.run_browser_task(task("read"), first_marks));
  auto second = loop.spawn(held.run_browser_task(task("read", json::object(), "w"), second_marks));
  loop.advance(20s);
  ASSERT_TRUE(second.done());
  EXPECT_EQ(second.get().error().text, kb::lane::kBusy);
  EXPECT_FALSE(second_marks.waited);
  loop.advance(5s);
  ASSERT_TRUE(first.done());
  EXPECT_TRUE(first.get());
}

TEST_F(Lane, LabelsTellProfilesAndTheKorvelBrowserApart) {
  auto a = extension(chrome_peer(100), {{"profile_id", "1a2b3c4d5e"}});
  auto routes = hub->list_hosts();
  EXPECT_EQ(kb::lane::browser_label(*hub, routes.at(0)), "Google Chrome");
  auto b = extension(chrome_peer(200), {{"profile_id", "ffff"}});
  auto first = *hub->host_info(kb::hub::HostSelector::Profile("1a2b3c4d5e"));
  EXPECT_EQ(kb::lane::browser_label(*hub, first), "Google Chrome (profile 1a2b3c4d)");
  first.korvel_profile = true;
  EXPECT_EQ(kb::lane::browser_label(*hub, first), "Google Chrome (Korvel browser)");
}

}  // namespace korvel_browser_lane_test
