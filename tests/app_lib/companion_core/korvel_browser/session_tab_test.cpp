// The session tab: the notes on what the user did to the agent's tabs during an operation, the
// picked-tab queue between agents, the take-over of a user's tab; and bringing the browser
// forward on a simulated desktop.
#include <gtest/gtest.h>

#include "../../desktop_windows/sim_desktop.hpp"
#include "app_lib/companion_core/korvel_browser/front.hpp"
#include "app_lib/companion_core/korvel_browser/hub.hpp"
#include "app_lib/companion_core/korvel_browser/session_tab.hpp"
#include "app_lib/companion_core/korvel_browser/tab_ids.hpp"
#include "app_lib/companion_core/korvel_browser/tab_notices.hpp"
#include "base/async/test_loop.hpp"
#include "fake_extension.hpp"

namespace korvel_browser_session_tab_test {

using namespace std::chrono_literals;
using korvel_browser_fakes::FakeExtension;
namespace kb = app_lib::companion_core::korvel_browser;
namespace st = kb::session_tab;
using nlohmann::json;

const std::string kA = "a@100:connection:1", kB = "b@100:connection:1";
const std::string kPickedOwn =
    "While you worked, the user brought your tab forward in the Korvel browser (tab 3); you stay in your own tab. If they "
    "are using the browser, tell them in a few words that you are working in it and ask them to leave it to you until "
    "you are done.";
const std::string kMoved =
    "was hidden in the Korvel browser window the user is in, so it was moved to another Korvel browser window to be "
    "shown there; what the user sees stayed as it was. Tab numbers changed with it";

class SessionTab : public ::testing::Test {
 protected:
  base::async::TestLoop loop;
  std::shared_ptr<kb::hub::BrowserHub> hub = std::make_shared<kb::hub::BrowserHub>(loop.clock());
  std::unique_ptr<FakeExtension> ext;
  std::vector<std::pair<std::string, json>> dispatched;

  void SetUp() override {
    kb::tab_notices::clear_tab_notices();
    kb::tab_ids::clear_tab_ids();
    st::clear_picked_tabs();
    kb::front::clear_front_notes();
    ext = std::make_unique<FakeExtension>(hub, loop.executor());
    ext->connect();
    ext->say_hello();
    ext->answer("tabs", {{"tabs", json::parse(R"([{"id":1},{"id":2},{"id":7},{"id":9}])")}});
    loop.drain();
  }
  std::shared_ptr<kb::OperationContext> context(std::optional<std::string> owner) {
    auto c = std::make_shared<kb::OperationContext>();
    c->clock = &loop.clock();
    c->deadline = loop.clock().now() + 30s;
    c->owner_key = std::move(owner);
    c->host_id = ext->host_id();
    c->browser_pid = 100;
    return c;
  }
  // An operation that reports what the extension said about tabs while it ran.
  st::WindowOperation operation(std::expected<json, std::string> answer, kb::TabState marks = {}) {
    return [this, answer, marks](std::string action, std::shared_ptr<kb::OperationContext> c,
                                 json params) -> boost::asio::awaitable<std::expected<json, std::string>> {
      dispatched.emplace_back(action, params);
      {
        std::lock_guard lock(c->tab_mutex);
        c->tab_state = marks;
      }
      co_return answer;
    };
  }
  kb::TaskResult run(const st::WindowOperation& op, std::shared_ptr<kb::OperationContext> c,
                     std::optional<kb::TabTarget> tab = std::nullopt, bool take_over = false, std::string action = "read") {
    return loop.run(st::run_in_session_tab(hub, op, action, json::object(), std::move(c), std::move(tab), take_over));
  }
};

TEST_F(SessionTab, TheUserBroughtTheAgentsOwnTabForward) {
  kb::tab_notices::push_tab_notice({kA, "", "", 7, nullptr});
  auto c = context(kA);
  auto result = run(operation(json{{"text", "hi"}}, {7, {}}), c);
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, (json{{"text", "hi"}, {"user_picked", kPickedOwn}}));
  EXPECT_FALSE(c->tab_state.user_picked);  // the tab state is emptied

  // Another tab that is in no list: no number.
  auto other = run(operation(json::object(), {42, {}}), context(kA));
  EXPECT_EQ((*other)["user_picked"],
            "While you worked, the user brought another tab forward in the Korvel browser; you stay in your own tab. If "
            "they are using the browser, tell them in a few words that you are working in it and ask them to leave it to "
            "you until you are done.");
  // Nothing happened: the extension is not asked for its tabs.
  const auto listings = ext->requests_of("tabs").size();
  EXPECT_EQ(*run(operation(json{{"x", 1}}), context(kA)), (json{{"x", 1}}));
  EXPECT_EQ(ext->requests_of("tabs").size(), listings);
}

TEST_F(SessionTab, APickOfAnotherAgentsTabIsKeptForThatAgent) {
  kb::tab_notices::push_tab_notice({kB, "", "", 9, nullptr});
  kb::tab_notices::push_tab_notice({kA, "", "", 7, nullptr});
  auto a = run(operation(json::object(), {9, {}}), context(kA));
  EXPECT_FALSE(a->contains("user_picked"));
  auto b = run(operation(json::object()), context(kB));
  EXPECT_EQ((*b)["user_picked"].get<std::string>().substr(0, 54), "While you worked, the user brought your tab forward in");
  EXPECT_NE((*b)["user_picked"].get<std::string>().find("(tab 4)"), std::string::npos);
  // Taken once.
  EXPECT_FALSE(run(operation(json::object()), context(kB))->contains("user_picked"));
  // The same tab of an agent on another connection is not that agent's.
  kb::tab_notices::push_tab_notice({"c@100:connection:2", "", "", 2, nullptr});
  EXPECT_TRUE(run(operation(json::object(), {2, {}}), context(kA))->contains("user_picked"));
}

TEST_F(SessionTab, MovedTabsAndFailures) {
  kb::tab_notices::push_tab_notice({kA, "", "", 2, nullptr});
  auto result = run(operation(json::object(), {std::nullopt, {2, 5}}), context(kA));
  EXPECT_EQ((*result)["tab_moved"], "Your tab " + kMoved + ": it is tab 2 now. A tab " + kMoved + ".");
  // A failed operation carries the notes after a line feed; a list is answered unchanged.
  auto failed = run(operation(std::unexpected(std::string("the page froze")), {std::nullopt, {9}}), context(kA));
  EXPECT_EQ(failed.error().text, "the page froze\nA tab " + kMoved + ": it is tab 4 now.");
  EXPECT_EQ(*run(operation(json::array({1}), {std::nullopt, {9}}), context(kA)), json::array({1}));
  // Without an owner key: picks are never attributed, moved tabs are anyone's.
  auto anonymous = run(operation(json::object(), {7, {2}}), context(std::nullopt));
  EXPECT_FALSE(anonymous->contains("user_picked"));
  EXPECT_EQ((*anonymous)["tab_moved"], "A tab " + kMoved + ": it is tab 2 now.");
}

TEST_F(SessionTab, ANamedTabBecomesTheSessionTabAndAUsersTabIsTakenOverFirst) {
  const kb::TabTarget target{std::uint64_t{1}, 100, 7, "Mail", "https://mail.example/", true};
  auto c = context(kA);
  ext->on("take_users_tab", [](const json& r) -> std::optional<json> {
    return json{{"id", r["id"]}, {"ok", true}, {"result", {{"tab_id", r["params"]["tab_id"]}}}};
  });
  ASSERT_TRUE(run(operation(json::object()), c, target, true));
  EXPECT_EQ(ext->requests_of("take_users_tab").at(0)["params"]["tab_id"], 7);
  EXPECT_EQ(kb::tab_notices::noted_tab_for_viewer(kA), std::pair(true, std::int64_t{7}));
  // Refused: the operation does not run and the session tab stays.
  ext->answer("take_users_tab", json::object());
  const kb::TabTarget other{std::uint64_t{1}, 100, 9, "News", "https://news.example/", true};
  EXPECT_EQ(run(operation(json::object()), context(kA), other, true).error().text, std::string(kb::front::kTabUnavailable));
  EXPECT_EQ(dispatched.size(), 1u);
  EXPECT_EQ(kb::tab_notices::noted_tab_for_viewer(kA).second, 7);
  // Closing the user's tab asks no take-over, but the tab is the session tab first.
  const auto asked = ext->requests_of("take_users_tab").size();
  ASSERT_TRUE(run(operation(json::object()), context(kA), other, false, "tabs"));
  EXPECT_EQ(ext->requests_of("take_users_tab").size(), asked);
  EXPECT_EQ(kb::tab_notices::noted_tab_for_viewer(kA).second, 9);
}

class Front : public SessionTab {
 protected:
  desktop_test::SimDesktop s;
  json forward(std::optional<std::int64_t> tab, std::string hint, std::optional<std::string> owner = kA) {
    json answer = json::object();
    auto task = loop.spawn(kb::front::bring_browser_forward(hub, s.sim, tab, context(owner), hint, answer));
    for (int i = 0; i < 20000 && !task.done(); ++i) {
      if (loop.drain() > 0) continue;
      loop.io().restart();
      if (loop.io().run_one_for(2ms) == 0) loop.advance(50ms);
    }
    EXPECT_TRUE(task.done());
    return answer;
  }
};

TEST_F(Front, TheBrowserComesForwardUnlessTheUserKeepsTyping) {
  s.process(100, "chromium");
  s.process(30, "editor");
  const auto first = s.window(100, "Inbox - Mail");
  const auto second = s.window(100, "Form - Shop");
  s.d.set_foreground(s.window(30, "notes"));
  ext->answer("activate_tab", json::object());
  ext->answer("window", json::object());

  EXPECT_EQ(forward(12, "  Form "), (json{{"in_front", true}}));
  EXPECT_EQ(s.d.foreground_window(), second);
  EXPECT_EQ(ext->requests_of("window").at(0)["params"]["tab_id"], 12);
  EXPECT_TRUE(kb::front::front_tab_is(kA, 12));
  s.d.set_foreground(std::nullopt);
  EXPECT_EQ(forward(std::nullopt, "Inbox"), (json{{"in_front", true}}));
  EXPECT_EQ(s.d.foreground_window(), first);
  s.d.set_foreground(std::nullopt);
  EXPECT_EQ(forward(std::nullopt, "nothing like it"), (json{{"in_front", true}}));  // the topmost of the browser's
  EXPECT_EQ(s.d.foreground_window(), first);
  EXPECT_EQ(ext->requests_of("activate_tab").size(), 1u);  // no tab: only "window"
  EXPECT_EQ(forward(4, "", std::nullopt), (json{{"in_front", true}}));  // no note without an owner key
  EXPECT_TRUE(kb::front::front_tab_is(kA, 12));

  // The user types on: after 20 pauses the browser stays behind and nothing was sent.
  s.d.set_input_activity({0ms, 0ms});
  const auto sent = ext->requests().size();
  EXPECT_EQ(forward(5, "Form"), (json{{"in_front", false}, {"not_in_front", std::string(kb::front::kUserBusy)}}));
  EXPECT_EQ(ext->requests().size(), sent);
  s.d.set_input_activity({std::nullopt, std::nullopt});

  ext->on("activate_tab", [](const json& r) -> std::optional<json> { return json{{"id", r["id"]}, {"ok", false}, {"error", "No tab with id: 5"}}; });
  EXPECT_EQ(forward(5, "Form"), (json{{"in_front", false}, {"not_in_front", "No tab with id: 5"}}));
  EXPECT_EQ(ext->requests_of("window").size(), 4u);  // not sent after the failed activation
  s.d.refuse_foreground(second);
  s.d.set_foreground(first);
  EXPECT_EQ(forward(std::nullopt, "Form"), (json{{"in_front", false}, {"not_in_front", std::string(kb::front::kFocusHeld)}}));
}

TEST(FrontNotes, OnePerOwnerAndAtMost64) {
  kb::front::clear_front_notes();
  kb::front::note_front_tab(std::string("o"), true, 1);
  kb::front::note_front_tab(std::string("o"), true, 2);
  EXPECT_FALSE(kb::front::front_tab_is(std::string("o"), 1));
  EXPECT_TRUE(kb::front::front_tab_is(std::string("o"), 2));
  kb::front::note_front_tab(std::string("o"), false, 3);
  EXPECT_TRUE(kb::front::front_tab_is(std::string("o"), 2));
  for (int i = 0; i < 64; ++i) kb::front::note_front_tab("k" + std::to_string(i), true, i);
  EXPECT_FALSE(kb::front::front_tab_is(std::string("o"), 2));
  EXPECT_TRUE(kb::front::front_tab_is(std::string("k0"), 0));
}

}  // namespace korvel_browser_session_tab_test
