// The hub with scripted extensions: eligibility, lookups, ranking, intake, hellos and requests.
#include <gtest/gtest.h>

#include <chrono>

#include "app_lib/companion_core/korvel_browser/hub.hpp"
#include "app_lib/companion_core/korvel_browser/hub_hello.hpp"
#include "app_lib/companion_core/korvel_browser/hub_request.hpp"
#include "app_lib/companion_core/korvel_browser/browser_id.hpp"
#include "base/async/test_loop.hpp"
#include "fake_extension.hpp"
#include "peers/log_capture.hpp"

namespace korvel_browser_hub_test {

using namespace std::chrono_literals;
using korvel_browser_fakes::chrome_peer;
using korvel_browser_fakes::FakeExtension;
namespace kb = app_lib::companion_core::korvel_browser;
namespace hub = kb::hub;
using hub::HostSelector;
using nlohmann::json;
using Result = std::expected<json, std::string>;

class Hub : public ::testing::Test {
 protected:
  base::async::TestLoop loop;
  std::shared_ptr<hub::BrowserHub> browser_hub = std::make_shared<hub::BrowserHub>(loop.clock());

  std::unique_ptr<FakeExtension> extension(hub::HostPeer peer = chrome_peer()) {
    auto fake = std::make_unique<FakeExtension>(browser_hub, loop.executor(), std::move(peer));
    fake->connect();
    return fake;
  }
  base::async::TestTask<Result> request(std::string op, HostSelector selector, std::chrono::nanoseconds timeout,
                                       json params = json::object()) {
    return loop.spawn(hub::request(browser_hub, timeout, std::move(params), std::move(selector), std::move(op)));
  }
};

TEST_F(Hub, AHostIsInvisibleUntilItsHelloAndEveryLookupIsEmptyWithoutOne) {
  EXPECT_FALSE(browser_hub->has_host(HostSelector::Browser("Google Chrome")));
  EXPECT_EQ(browser_hub->send_frame(HostSelector::KorvelBrowser(), 1, "tabs", json::object()).error(),
            "the browser's Korvel extension is not connected");
  auto chrome = extension();
  EXPECT_FALSE(browser_hub->has_host(HostSelector::Host(chrome->host_id())));
  EXPECT_TRUE(browser_hub->list_hosts().empty());
  EXPECT_FALSE(browser_hub->best_host({}));

  auto changed = browser_hub->changed().current();
  chrome->say_hello({{"profile_id", "Profile-1"}});
  EXPECT_TRUE(changed->is_set());
  auto info = browser_hub->host_info(HostSelector::Browser("google chrome"));
  ASSERT_TRUE(info);
  EXPECT_EQ(info->protocol, 11u);
  EXPECT_EQ(info->version, "1.0.0");
  EXPECT_EQ(info->profile_id, "Profile-1");
  EXPECT_TRUE(browser_hub->has_host(HostSelector::Profile("Profile-1")));
  EXPECT_FALSE(browser_hub->has_host(HostSelector::KorvelBrowser()));
}

TEST_F(Hub, ProfileIdsAndFocusedWindowsOfAHello) {
  struct Case {
    json profile_id;
    bool kept;
  };
  for (const Case& c : {Case{std::string(64, 'a'), true}, Case{std::string(65, 'a'), false}, Case{"", false},
                        Case{"a_b", false}, Case{"a b", false}, Case{5, false}}) {
    auto chrome = extension();
    chrome->say_hello({{"profile_id", c.profile_id}});
    auto info = browser_hub->host_info(HostSelector::Host(chrome->host_id()));
    ASSERT_TRUE(info);
    EXPECT_EQ(info->profile_id.has_value(), c.kept) << c.profile_id;
  }

  auto windows = [](std::size_t focused_at, json focused_window) {
    json list = json::array();
    for (std::size_t i = 0; i < 70; ++i)
      list.push_back(i == focused_at ? focused_window
                                     : json{{"id", i}, {"left", 0}, {"top", 0}, {"width", 1}, {"height", 1}});
    return list;
  };
  const json good = {{"id", 7}, {"left", 0.5}, {"top", 0}, {"width", 1}, {"height", 1}, {"focused", true}};
  json no_height = good;
  no_height.erase("height");
  // Two hosts, the later greeted; focus makes the earlier one the best.
  auto first = extension(chrome_peer(10));
  auto second = extension(chrome_peer(20));
  first->say_hello({{"windows", windows(64, good)}});  // the 65th window is not looked at
  second->say_hello({{"windows", windows(0, no_height)}});
  EXPECT_EQ(browser_hub->best_host({})->host_id, second->host_id());  // no focus: the latest hello
  first->say_hello({{"windows", windows(63, good)}});
  second->say_hello();
  EXPECT_EQ(browser_hub->best_host({})->host_id, first->host_id());  // focused beats a later hello
  EXPECT_EQ(browser_hub->best_host({20, 10})->host_id, second->host_id());  // front window first
}

TEST_F(Hub, TurnedOffBrowsersHideTheirHostsButNeverTheKorvelBrowser) {
  auto chrome = extension();
  auto korvel = extension(chrome_peer(30, true));
  chrome->say_hello();
  korvel->say_hello();
  auto changed = browser_hub->changed().current();
  browser_hub->set_disconnected_browsers({kb::BrowserId::chrome});
  EXPECT_TRUE(changed->is_set());
  EXPECT_FALSE(browser_hub->has_host(HostSelector::Browser("Google Chrome")));
  EXPECT_TRUE(browser_hub->has_host(HostSelector::KorvelBrowser()));
  EXPECT_TRUE(browser_hub->is_browser_disconnected("GOOGLE CHROME"));
  EXPECT_FALSE(browser_hub->best_host({}));  // the Korvel browser's host is never the best host
  browser_hub->set_disconnected_browsers({});
  EXPECT_TRUE(browser_hub->has_host(HostSelector::Browser("Google Chrome")));
}

TEST_F(Hub, TwoProfilesOfOneBrowserAreListedInConnectionOrder) {
  auto a = extension(chrome_peer(10));
  auto b = extension(chrome_peer(20));
  b->say_hello();
  a->say_hello();
  auto listed = browser_hub->list_connections(HostSelector::Browser("google chrome"));
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].host_id, a->host_id());
  EXPECT_EQ(browser_hub->newest_matching_host(HostSelector::Browser("Google Chrome"), b->host_id())->host_id,
            a->host_id());
  EXPECT_EQ(browser_hub->newest_matching_host(HostSelector::Browser("Google Chrome"), 0)->host_id, a->host_id());
}

TEST_F(Hub, ReloadClaimsMakeOnlyOutdatedHostsUnusable) {
  hub::BrowserHostInfo current{.host_id = 1, .protocol = 11, .browser_pid = 5};
  hub::BrowserHostInfo outdated{.host_id = 2, .protocol = 10, .browser_pid = 5};
  EXPECT_TRUE(browser_hub->claim_extension_reload(current));
  EXPECT_TRUE(browser_hub->is_usable(current));
  EXPECT_TRUE(browser_hub->claim_extension_reload(outdated));
  EXPECT_FALSE(browser_hub->is_usable(outdated));
  EXPECT_FALSE(browser_hub->claim_extension_reload(outdated));
}

TEST_F(Hub, MessagesWithoutAUsableIdAreLoggedAndIgnored) {
  peers::LogCapture logs;
  auto chrome = extension();
  chrome->say_hello();
  for (const json& message : {json{{"id", 5.0}, {"ok", true}}, json{{"id", -1}, {"ok", true}}, json::array({1}),
                              json{{"something", 1}}})
    chrome->send(message);
  EXPECT_EQ(logs.count("korvel browser: message without an id ignored"), 4);
  EXPECT_EQ(logs.count("korvel browser: extension in Google Chrome said hello"), 1);
  chrome->say_hello();
  EXPECT_EQ(logs.count("korvel browser: extension in Google Chrome said hello again"), 1);
}

TEST_F(Hub, RepliesAreDeliveredByIdAndOnlyFromTheHostAsked) {
  auto a = extension(chrome_peer(10));
  auto b = extension(chrome_peer(20));
  a->say_hello();
  b->say_hello();
  auto first = request("tabs", HostSelector::Host(a->host_id()), 5s);
  auto second = request("tabs", HostSelector::Host(a->host_id()), 5s);
  auto frames = a->requests();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_NE(frames[0]["id"], frames[1]["id"]);
  EXPECT_EQ(frames[0].dump(), R"({"id":)" + frames[0]["id"].dump() + R"(,"op":"tabs","params":{}})");
  // The other host's answer with the same id completes nothing.
  b->send({{"id", frames[1]["id"]}, {"ok", true}, {"result", 1}});
  loop.drain();
  EXPECT_FALSE(second.done());
  a->send({{"id", frames[1]["id"]}, {"ok", true}});  // no result: null
  a->send({{"id", frames[0]["id"]}, {"ok", false}, {"error", 3}});
  loop.drain();
  ASSERT_TRUE(second.done() && first.done());
  EXPECT_EQ(second.get(), Result(json(nullptr)));
  EXPECT_EQ(first.get(), Result(std::unexpected(std::string("the browser reported an unknown error"))));
  EXPECT_EQ(browser_hub->pending_count(), 0u);
}

TEST_F(Hub, ARequestToAHostSelectorFailsAtOnceWithoutAHello) {
  auto chrome = extension();
  auto task = request("tabs", HostSelector::Host(chrome->host_id()), 5s);
  ASSERT_TRUE(task.done());
  EXPECT_EQ(task.get().error(), "the browser this task was working in disconnected");
}

TEST_F(Hub, ARequestWaitsForItsHostUnderTheOneDeadline) {
  auto korvel = extension(chrome_peer(30, true));
  korvel->answer("tabs", json{{"tabs", json::array()}});
  auto answered = request("tabs", HostSelector::KorvelBrowser(), 8s);
  loop.advance(7s);
  korvel->say_hello();
  loop.drain();
  ASSERT_TRUE(answered.done());
  EXPECT_EQ(answered.get(), Result(json{{"tabs", json::array()}}));

  auto nobody = request("tabs", HostSelector::Browser("Microsoft Edge"), 8s);
  loop.advance(8s);
  ASSERT_TRUE(nobody.done());
  EXPECT_EQ(nobody.get().error(), "the browser did not answer within 8 s");
  auto short_one = request("tabs", HostSelector::Browser("Microsoft Edge"), 500ms);
  loop.advance(500ms);
  EXPECT_EQ(short_one.get().error(), "the browser did not answer within 0 s");
}

TEST_F(Hub, AnUnansweredRequestIsCancelledOnHostsOfProtocolTenOrHigher) {
  peers::LogCapture logs;
  for (int protocol : {9, 10}) {
    auto chrome = extension();
    chrome->say_hello({{"protocol", protocol}});
    auto task = request("tabs", HostSelector::Host(chrome->host_id()), 2s);
    loop.advance(2s);
    ASSERT_TRUE(task.done());
    EXPECT_EQ(task.get().error(), "the browser did not answer within 2 s");
    auto cancels = chrome->requests_of("cancel");
    if (protocol == 9) {
      EXPECT_TRUE(cancels.empty());
    } else {
      ASSERT_EQ(cancels.size(), 1u);
      EXPECT_EQ(cancels[0]["params"], (json{{"id", chrome->requests_of("tabs")[0]["id"]}}));
      EXPECT_NE(cancels[0]["id"], chrome->requests_of("tabs")[0]["id"]);
    }
    EXPECT_EQ(browser_hub->pending_count(), 0u);
  }
  auto lines = logs.records();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](auto& l) { return l.message.ends_with(" 2000 ms failed") && l.message.starts_with("korvel browser: tabs #"); }),
            2);
}

TEST_F(Hub, AHostThatGoesAwayFailsItsPendingRequestsWithoutACancel) {
  auto chrome = extension();
  auto other = extension(chrome_peer(50));
  chrome->say_hello();
  other->say_hello();
  auto a = request("tabs", HostSelector::Host(chrome->host_id()), 5s);
  auto b = request("tabs", HostSelector::Host(chrome->host_id()), 5s);
  auto c = request("tabs", HostSelector::Host(other->host_id()), 5s);
  chrome->disconnect();
  loop.drain();
  EXPECT_EQ(a.get().error(), "the browser disconnected before it answered");
  EXPECT_EQ(b.get().error(), "the browser disconnected before it answered");
  EXPECT_FALSE(c.done());
  EXPECT_TRUE(chrome->requests_of("cancel").empty());
  loop.advance(5s);
  EXPECT_TRUE(c.done());
}

TEST_F(Hub, ARequestDroppedByItsCallerCancelsOnlyWhatWasSent) {
  peers::LogCapture logs;
  auto chrome = extension();
  chrome->say_hello();
  auto dropped = [&](HostSelector selector) {
    return loop.spawn(base::async::with_timeout(
        loop.clock(), 1s, hub::request(browser_hub, 10s, json::object(), std::move(selector), "tabs")));
  };
  auto sent = dropped(HostSelector::Host(chrome->host_id()));
  auto waiting = dropped(HostSelector::Browser("Microsoft Edge"));
  loop.advance(1s);
  ASSERT_TRUE(sent.done() && waiting.done());
  EXPECT_EQ(chrome->requests_of("cancel").size(), 1u);
  EXPECT_EQ(chrome->requests_of("tabs").size(), 1u);
  EXPECT_EQ(browser_hub->pending_count(), 0u);
  auto lines = logs.records();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](auto& l) { return l.message.starts_with("korvel browser: tabs #"); }),
            1);
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](auto& l) { return l.message.ends_with("ms failed"); }), 1);
}

TEST_F(Hub, ARequestTooLargeForTheBrowserFailsBeforeAnyHostIsLookedUp) {
  json params = {{"text", std::string(1 << 20, 'x')}};
  EXPECT_EQ(browser_hub->send_frame(HostSelector::Browser("nobody"), 1, "type", params).error(),
            "the type request is too large for the browser");
  auto chrome = extension();
  chrome->say_hello();
  auto task = request("type", HostSelector::Host(chrome->host_id()), 1s, params);
  EXPECT_EQ(task.get().error(), "the type request is too large for the browser");
  EXPECT_EQ(browser_hub->pending_count(), 0u);
}

TEST_F(Hub, RefreshingAHelloRecordsOnlyARealHello) {
  auto chrome = extension();
  chrome->say_hello({{"consent_given", false}});
  chrome->answer("hello", json{{"ok", 1}});
  auto refused = loop.spawn(kb::hub_hello::refresh_hello(browser_hub, 5s, chrome->host_id()));
  loop.drain();
  EXPECT_EQ(refused.get(), false);
  auto info = *browser_hub->host_info(HostSelector::Host(chrome->host_id()));
  EXPECT_FALSE(kb::hub_hello::consent_given(*browser_hub, info));

  chrome->answer("hello", json{{"hello", true}, {"protocol", 12}, {"consent_given", true}});
  auto fresh = loop.spawn(kb::hub_hello::refresh_hello(browser_hub, 5s, chrome->host_id()));
  loop.drain();
  EXPECT_EQ(fresh.get(), true);
  info = *browser_hub->host_info(HostSelector::Host(chrome->host_id()));
  EXPECT_EQ(info.protocol, 12u);
  EXPECT_TRUE(kb::hub_hello::consent_given(*browser_hub, info));
}

TEST_F(Hub, WaitingForAHostSeesAHelloThatComesWhileItWaits) {
  auto chrome = extension();
  auto waiting = loop.spawn(hub::wait_for_host(browser_hub, 3s, HostSelector::Browser("Google Chrome")));
  loop.advance(1s);
  EXPECT_FALSE(waiting.done());
  chrome->say_hello();
  loop.drain();
  ASSERT_TRUE(waiting.done());
  EXPECT_TRUE(waiting.get());
  auto never = loop.spawn(hub::wait_for_host(browser_hub, 3s, HostSelector::KorvelBrowser()));
  loop.advance(3s);
  EXPECT_FALSE(never.get());
}

TEST_F(Hub, ATaskWorksInTheBestHostOrNamesTheBrowserThatLacksTheExtension) {
  std::vector<std::string> log;
  hub::BrowserHub::TaskBrowserServices services;
  std::vector<std::uint32_t> front = {7, 7, 10, 20};
  services.front_window_process_ids = [&] { return front; };
  services.browser_display_name_of_process = [&](std::uint32_t pid) -> std::optional<std::string> {
    log.push_back("name " + std::to_string(pid));
    if (pid == 20 || pid == 10) return "Brave";
    return std::nullopt;
  };
  services.pin_task_to_host = [&](const std::string& task, const hub::BrowserHostInfo& host) {
    log.push_back("pin " + task + " " + std::to_string(host.browser_pid));
  };
  services.unpin_task = [&](const std::string& task) { log.push_back("unpin " + task); };

  auto outdated = extension(chrome_peer(10));
  outdated->say_hello({{"protocol", 10}});
  auto info = *browser_hub->host_info(HostSelector::Host(outdated->host_id()));
  ASSERT_TRUE(browser_hub->claim_extension_reload(info));  // unusable now
  auto korvel = extension(chrome_peer(30, true));
  korvel->say_hello();

  auto choice = browser_hub->choose_task_browser("t1", services);
  EXPECT_FALSE(choice.host);
  EXPECT_EQ(choice.browser_without_extension, "Brave");  // pid 10's host cannot serve: looked at
  EXPECT_EQ(log, (std::vector<std::string>{"name 7", "name 10", "unpin t1"}));

  log.clear();
  auto chrome = extension(chrome_peer(20));
  chrome->say_hello();
  choice = browser_hub->choose_task_browser("t2", services);
  ASSERT_TRUE(choice.host);
  EXPECT_EQ(choice.host->host_id, chrome->host_id());
  EXPECT_EQ(log, (std::vector<std::string>{"pin t2 20"}));
}

}  // namespace korvel_browser_hub_test
