// The bridge's browser operations against a simulated browser behind a scripted extension, on the
// manual clock: dispatch and the agent's failure texts, tabs, window placement, reads, pictures
// and open, with the session tab memory they keep.
#include <gtest/gtest.h>

#include <chrono>

#include "app_lib/companion_core/korvel_browser/hub.hpp"
#include "app_lib/companion_core/korvel_browser/lane.hpp"
#include "app_lib/companion_core/korvel_browser/open.hpp"
#include "app_lib/companion_core/korvel_browser/operations.hpp"
#include "app_lib/companion_core/korvel_browser/tab_ids.hpp"
#include "app_lib/companion_core/korvel_browser/tab_notices.hpp"
#include "app_lib/companion_core/korvel_browser/window.hpp"
#include "base/async/test_loop.hpp"
#include "fake_extension.hpp"
#include "sim_browser.hpp"

namespace korvel_browser_operations_test {

using namespace std::chrono_literals;
using korvel_browser_fakes::FakeExtension;
using korvel_browser_fakes::SimBrowser;
using korvel_browser_fakes::SimTab;
namespace kb = app_lib::companion_core::korvel_browser;
namespace ops = kb::operations;
using nlohmann::json;

class Operations : public ::testing::Test {
 protected:
  base::async::TestLoop loop;
  std::shared_ptr<kb::hub::BrowserHub> hub = std::make_shared<kb::hub::BrowserHub>(loop.clock());
  std::unique_ptr<FakeExtension> ext;
  std::unique_ptr<SimBrowser> browser;

  void SetUp() override {
    kb::tab_ids::clear_tab_ids();
    kb::tab_notices::clear_tab_notices();
    kb::set_page_services({});
    ext = std::make_unique<FakeExtension>(hub, loop.executor());
    ext->connect();
    ext->say_hello({{"profile_id", "p1"}});
    loop.drain();
    browser = std::make_unique<SimBrowser>(*ext);
  }
  void TearDown() override { kb::tab_notices::clear_tab_notices(); }

  std::shared_ptr<kb::OperationContext> context(std::chrono::seconds budget = 30s,
                                                std::optional<std::string> task = "t") {
    auto c = kb::lane::new_operation_context(loop.clock(), budget, task, *hub->host_info(kb::hub::HostSelector::Host(ext->host_id())));
    c->hub = hub;
    return c;
  }
  ops::Reply run(const std::string& name, json params, std::shared_ptr<kb::OperationContext> c = nullptr) {
    if (!c) c = context();
    return loop.run(kb::run_browser_operation(name, c, std::move(params)));
  }
  std::string viewer() { return *context()->owner_key; }
  json sent(const std::string& op, std::size_t i = 0) { return ext->requests_of(op).at(i)["params"]; }
  void tabs(std::vector<SimTab> list) { browser->tabs = std::move(list); }
};

// ---- dispatch and failure texts ----

TEST_F(Operations, AnUnknownNameAndTheExtensionsFixedWordsReachTheAgentAsSentences) {
  EXPECT_EQ(run("scroll", json::object()).error(), "unknown browser operation: scroll");
  EXPECT_EQ(run("act", json::object()).error(), "the act operation is not available in this version");
  struct Case {
    std::string error, expected;
  } cases[] = {
      {"internal_page: chrome://settings", std::string(ops::kInternalPage)},
      {"minimized and more", std::string(ops::kMinimized)},
      {"some other failure", "some other failure"},
      {"tab_taken_back_by_user: 5",
       "tab_taken_back_by_user: the user took back the tab you were working in. Stop this task and tell the user; do "
       "not open the page again unless they ask."},
  };
  for (const auto& c : cases) {
    browser->failures["screenshot"] = c.error;
    EXPECT_EQ(run("screenshot", json::object()).error(), c.expected) << c.error;
  }
}

TEST_F(Operations, ALostTabNamesTheTabAndAClosedPopUpHandsTheWorkBackToItsOpener) {
  ops::remember_session_tab(viewer(), 7, "Mail <inbox>\nnew", "https://mail.example/");
  EXPECT_EQ(ops::lost_tab_message(viewer(), "tab_closed_by_user"),
            "tab_closed_by_user: the tab you were working in was closed (\"Mail inbox new\", \"https://mail.example/\"). "
            "Stop this task and tell the user; do not open the page again unless they ask.");
  EXPECT_FALSE(kb::tab_notices::noted_tab_for_viewer(viewer()).first);

  kb::tab_notices::note_popup_tab(viewer(), 9, 7, "Mail", "https://mail.example/");
  EXPECT_EQ(ops::lost_tab_message(viewer(), "tab_closed_by_user"),
            "popup_closed: the pop-up you were working in closed itself, as a sign-in does once it is done; work goes on "
            "in the tab that opened it (\"https://mail.example/\"): send the request again.");
  EXPECT_EQ(kb::tab_notices::noted_tab_for_viewer(viewer()), std::make_pair(true, std::int64_t{7}));

  EXPECT_TRUE(ops::is_lost_tab_error("tab_closed_by_user"));
  EXPECT_TRUE(ops::is_lost_tab_error("tab_taken_back_by_user: 7"));
  EXPECT_FALSE(ops::is_lost_tab_error("tab_taken_back_by_use"));
}

TEST_F(Operations, PageEventsAreCleanedAndCut) {
  ops::TabState state;
  state.dialogs.push_back({{"message", std::string(1500, 'a')}});
  state.downloads.push_back({{"file", 5}});
  json result = json::object();
  ops::write_page_events(state, result);
  EXPECT_EQ(result["dialogs"][0]["message"].get<std::string>().size(), 1000u);
  EXPECT_EQ(result["downloads"][0]["file"], 5);
}

// ---- tabs ----

TEST_F(Operations, TabsAreListedWithTheUsersOwnAndActionsAreChecked) {
  tabs({{1, "https://a.example/", "A", true}, {2, "https://b.example/", "B"}});
  auto listed = run("tabs", {{"action", nullptr}});
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_EQ((*listed)["tabs"].size(), 2u);
  EXPECT_EQ((*listed)["user_tabs_listed"], true);
  EXPECT_EQ(sent("tabs")["users"], true);
  for (json action : {json(5), json("List")})
    EXPECT_EQ(run("tabs", {{"action", action}}).error(), "action must be list, switch or close");
}

TEST_F(Operations, TabDesignationsResolveByNumberWordsOrIdAndSayWhyNot) {
  std::vector<kb::tabs::TabRecord> list(3);
  list[0] = {1, "News Today", "https://news.example/"};
  list[1] = {2, "Weather", "https://today.example/w"};
  list[2] = {3, "Bank", "https://bank.example/", false, false, false, 0, false, std::nullopt, true};
  const auto v = std::optional<std::string>(viewer());
  struct Case {
    json designation;
    std::string expected;  // the tab's title, or the failure
  } cases[] = {
      {2, "Weather"},
      {4, "there is no tab 4; the browser has 3"},
      {0, "tab must be a tab number from the list"},
      {-1, "tab must be a tab number from the list"},
      {1.5, "tab must be a tab number from the list"},
      {nullptr, "tab must be a tab number from the list"},
      {3, "tab 3 is the user's own: name it by its window_id or words of its title - its number moves as the user "
          "goes from tab to tab"},
      {"  WEATHER ", "Weather"},
      {"TODAY", "2 tabs match \"TODAY\": 1 \"News Today\", 2 \"Weather\"; switch to one by its number"},
      {"", "no tab's title or address has \"\"; list the tabs (look what:'state', include:['tabs'])"},
      {"browser:nope", "the tab browser:nope is no longer open: list the tabs (look what:'state', include:['tabs'])"},
  };
  for (const auto& c : cases) {
    auto r = ops::resolve_tab(list, c.designation, v);
    EXPECT_EQ(r ? r->title : r.error(), c.expected) << c.designation;
  }
  const std::string id = kb::tab_ids::window_id_for_tab(*v, 3, "Bank", "https://bank.example/", true);
  EXPECT_EQ(ops::resolve_tab(list, id, v)->id, 3);
  EXPECT_FALSE(ops::resolve_tab(list, id, std::string("someone else")));
}

TEST_F(Operations, SwitchingMakesTheTabTheSessionsAndReadsItUnlessToldNot) {
  tabs({{1, "https://a.example/", "A", true}, {2, "https://b.example/", "B"}});
  auto quiet = run("tabs", {{"action", "switch"}, {"tab", 2}, {"read", false}});
  ASSERT_TRUE(quiet) << quiet.error();
  EXPECT_TRUE(ext->requests_of("settle").empty());
  EXPECT_TRUE(ext->requests_of("snapshot").empty());
  EXPECT_EQ(sent("activate_tab")["id"], 2);
  EXPECT_FALSE(sent("activate_tab").contains("tab_id"));
  EXPECT_EQ(kb::tab_notices::noted_tab_for_viewer(viewer()), std::make_pair(true, std::int64_t{2}));

  auto read = run("tabs", {{"action", "switch"}, {"tab", 1}, {"front", true}});
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(sent("settle")["max_ms"], 3000);
  EXPECT_EQ(sent("snapshot")["on_screen"], true);
  EXPECT_EQ((*read)["page"]["title"], "A");
  EXPECT_EQ((*read)["in_front"], true);
  EXPECT_EQ((*read)["tabs"].size(), 2u);
  EXPECT_TRUE((*read)["window_id"].get<std::string>().starts_with("browser:"));
}

TEST_F(Operations, ClosingRefusesTheUsersTabsBeforeClosingAnyAndForgetsTheClosed) {
  SimTab mine{1, "https://a.example/", "A", true};
  SimTab users{2, "https://bank.example/", "Bank"};
  users.user_tab = true;
  tabs({mine, users, {3, "https://c.example/", "C"}});
  EXPECT_EQ(run("tabs", {{"action", "close"}, {"tab", json::array({1, "bank"})}}).error(),
            "\"Bank\" is the user's own tab: Korvel closes only its own tabs; ask the user to close it");
  EXPECT_EQ(run("tabs", {{"action", "close"}}).error(), "tab must be a tab number from the list");
  EXPECT_TRUE(ext->requests_of("close_tabs").empty());

  ops::remember_session_tab(viewer(), 3, "C", "https://c.example/");
  auto closed = run("tabs", {{"action", "close"}, {"tab", 3}});
  ASSERT_TRUE(closed) << closed.error();
  EXPECT_EQ(sent("close_tabs")["ids"], json::array({3}));
  EXPECT_EQ((*closed)["tabs"].size(), 2u);
  EXPECT_FALSE(kb::tab_notices::noted_tab_for_viewer(viewer()).first);
}

// ---- window ----

TEST_F(Operations, WindowParametersAreCheckedBeforeAnythingIsSent) {
  struct Case {
    json params;
    std::string expected;
  } cases[] = {
      {json::object(), "say what to change: state, half, front or zoom"},
      {{{"state", nullptr}}, "say what to change: state, half, front or zoom"},
      {{{"state", "tiny"}}, "state must be one of normal, maximized, fullscreen, minimized"},
      {{{"half", "middle"}}, "half must be one of left, right, top, bottom"},
      {{{"front", "yes"}}, "front must be true or false"},
      {{{"zoom", 24.9}}, "zoom must be a percentage from 25 to 500"},
      {{{"zoom", "100"}}, "zoom must be a percentage from 25 to 500"},
      {{{"state", "minimized"}, {"front", true}}, "a minimized window cannot be in front"},
      {{{"half", "left"}, {"state", "maximized"}}, "half places the window at its normal size; leave state out"},
  };
  for (const auto& c : cases) EXPECT_EQ(run("window", c.params).error(), c.expected) << c.params;
  EXPECT_TRUE(ext->requests_of("window").empty());

  ASSERT_TRUE(run("window", {{"zoom", 25}}));
  EXPECT_EQ(sent("window", 0)["zoom"], 0.25);
  ASSERT_TRUE(run("window", {{"zoom", 500}, {"state", "minimized"}, {"front", false}}));
  EXPECT_EQ(sent("window", 1)["zoom"], 5.0);
  EXPECT_EQ(sent("window", 1)["state"], "minimized");
}

TEST_F(Operations, AHalfIsComputedFromTheWorkAreaAndCheckedAgainstWhereTheWindowWent) {
  browser->work_area = {{"left", 0}, {"top", 0}, {"width", 1921}, {"height", 1081}};
  browser->zoom = 1.254;
  auto right = run("window", {{"half", "right"}});
  ASSERT_TRUE(right) << right.error();
  EXPECT_EQ(sent("window", 0)["state"], "normal");
  EXPECT_EQ(sent("window", 1)["left"], 961);
  EXPECT_EQ(sent("window", 1)["width"], 960);
  EXPECT_EQ(*right, (json{{"window", "normal"}, {"half", "right"}, {"in_front", false}, {"zoom", "125%"}}));

  ASSERT_TRUE(run("window", {{"half", "bottom"}}));
  EXPECT_EQ(sent("window", 3)["top"], 541);
  EXPECT_EQ(sent("window", 3)["height"], 540);

  browser->placement_error = 16;
  EXPECT_EQ((*run("window", {{"half", "left"}}))["half"], "left");
  browser->placement_error = 17;
  EXPECT_EQ((*run("window", {{"half", "left"}}))["not_placed"],
            "the window did not fit the left half exactly: it is 977x1081 at 0,0");
}

TEST_F(Operations, AScreenSizeThatOverflowsOrIsMissingIsUnreadable) {
  const std::int64_t max = INT64_MAX;
  EXPECT_EQ(kb::window::half_bounds({{"left", max}, {"top", 0}, {"width", 2}, {"height", 2}}, "right").error(),
            kb::window::kUnreadableScreen);
  EXPECT_EQ(kb::window::half_bounds({{"left", 0}, {"top", max}, {"width", 2}, {"height", max}}, "bottom").error(),
            kb::window::kUnreadableScreen);
  EXPECT_EQ(kb::window::half_bounds({{"left", 0}, {"top", 0}, {"width", 1.5}, {"height", 2}}, "left").error(),
            kb::window::kUnreadableScreen);
  EXPECT_EQ(kb::window::half_bounds({{"left", 0}, {"top", 0}, {"width", 18446744073709551615u}, {"height", 2}}, "left")
                .error(),
            kb::window::kUnreadableScreen);
  EXPECT_EQ(kb::window::half_bounds({{"left", -5}, {"top", 0}, {"width", 11}, {"height", 2}}, "right")->left, 1);
  // The ±16 check cannot overflow either.
  EXPECT_EQ(kb::window::check_placement("left", {INT64_MIN, 0, 1, 1},
                                        {{"bounds", {{"left", max}, {"top", 0}, {"width", 1}, {"height", 1}}}})
                .first,
            "not_placed");
  EXPECT_EQ(kb::window::check_placement("left", {0, 0, 1, 1}, json::object()).second,
            "the window did not fit the left half exactly: it is ?x? at ?,?");

  browser->work_area = nullptr;
  ext->answer("window", {{"state", "normal"}});
  EXPECT_EQ(run("window", {{"half", "top"}}).error(), kb::window::kNoScreen);
}

// ---- reads and pictures ----

TEST_F(Operations, ReadsAskForTheMainPartUnlessTheWholePageOrAnElementIsWanted) {
  struct Case {
    json params, request;
  } cases[] = {
      {json::object(), {{"main", true}}},
      {{{"all", true}}, json::object()},
      {{{"element", "e5"}, {"all", false}}, {{"ref", "e5"}}},
      {{{"max_chars", nullptr}}, {{"main", true}}},
      {{{"max_chars", "300"}}, {{"main", true}, {"max_chars", "300"}}},
  };
  std::size_t i = 0;
  for (const auto& c : cases) {
    ASSERT_TRUE(run("read", c.params));
    json request = sent("text", i++);
    request.erase("deadline_ms");
    EXPECT_EQ(request, c.request) << c.params;
  }
  ops::remember_session_tab(viewer(), 1, "A", "https://a.example/");
  tabs({{1, "https://a.example/", "A", true}});
  auto main = run("read", json::object());
  EXPECT_EQ((*main)["part"], ops::kMainPart);
  EXPECT_EQ(sent("text", i)["tab_id"], 1);
  EXPECT_EQ((*run("read", {{"all", true}}))["part"], "all");
}

TEST_F(Operations, APictureLosesItsTabIdAndASnapshotOfVanishedTabsFails) {
  ops::remember_session_tab(viewer(), 1, "A", "https://a.example/");
  tabs({{1, "https://a.example/", "A", true}});
  auto picture = run("screenshot", json::object());
  ASSERT_TRUE(picture);
  EXPECT_EQ(*picture, (json{{"image", "data:image/png;base64,AAAA"}}));

  auto snapshot = run("snapshot", {{"links", "yes"}, {"limit", 0}});
  ASSERT_TRUE(snapshot) << snapshot.error();
  EXPECT_EQ(sent("snapshot")["limit"], 0);
  EXPECT_EQ((*snapshot)["title"], "A");
  EXPECT_TRUE(snapshot->contains("window_id"));

  tabs({});
  EXPECT_EQ(run("snapshot", json::object()).error(), app_lib::companion_core::korvel_browser::kPagesGone);
}

// ---- open ----

TEST(OpenKeys, AddressesShowTheSameSiteOrPageByTheirKeys) {
  namespace o = kb::open;
  EXPECT_EQ(o::site_key("HTTPS://WWW.Example.COM./a"), "example.com");
  EXPECT_EQ(o::site_key("http://example.com:8080/"), "example.com:8080");
  EXPECT_EQ(o::site_key("http://example.com:80/"), "example.com");
  EXPECT_EQ(o::site_key("https://www./"), std::nullopt);
  EXPECT_EQ(o::site_key("ftp://example.com/"), std::nullopt);
  EXPECT_TRUE(o::same_page("https://www.example.com/docs/", "https://example.com/docs"));
  EXPECT_TRUE(o::same_page("https://example.com./docs?#", "https://example.com/docs"));
  EXPECT_FALSE(o::same_page("https://example.com/docs?a=1", "https://example.com/docs"));
  EXPECT_TRUE(o::is_site_root("https://example.com"));
  EXPECT_FALSE(o::is_site_root("https://example.com/x"));
}

TEST_F(Operations, OpenChecksItsAddress) {
  for (json url : {json(nullptr), json(5)}) EXPECT_EQ(run("open", {{"url", url}}).error(), "url is required");
  for (const char* url : {"javascript:alert(1)", "example.com", "file:///etc/passwd"})
    EXPECT_EQ(run("open", {{"url", url}}).error(), "only http and https pages can be opened");
  EXPECT_TRUE(ext->requests().empty());
}

TEST_F(Operations, OpenUsesATabThatAlreadyShowsThePage) {
  tabs({{1, "https://other.example/", "Other", true}, {2, "https://www.example.com/docs/", "Docs"}});
  auto opened = run("open", {{"url", "HTTPS://example.com/docs"}});
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(sent("activate_tab")["id"], 2);
  EXPECT_TRUE(ext->requests_of("navigate").empty());
  EXPECT_EQ((*opened)["already_open"], true);
  EXPECT_EQ((*opened)["tab"], "2 of 2");
  EXPECT_EQ((*opened)["title"], "Docs");
  EXPECT_FALSE(opened->contains("still_loading"));
  EXPECT_EQ(kb::tab_notices::noted_tab_for_viewer(viewer()), std::make_pair(true, std::int64_t{2}));
}

TEST_F(Operations, OpeningAnotherPageOfTheSiteNavigatesThatTab) {
  tabs({{2, "https://example.com/docs", "Docs", true}});
  browser->titles["https://example.com/blog"] = "Blog";
  auto opened = run("open", {{"url", "https://example.com/blog"}});
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(sent("navigate")["tab_id"], 2);
  EXPECT_FALSE(opened->contains("already_open"));
  EXPECT_FALSE(opened->contains("tab"));  // a single tab
  EXPECT_EQ((*opened)["title"], "Blog");
}

TEST_F(Operations, TheSettleTimeIsWhatIsLeftLessTenSeconds) {
  tabs({{2, "https://example.com/", "Home", true}});
  struct Case {
    std::chrono::milliseconds left;
    std::uint64_t max_ms;
  } cases[] = {{8s, 0}, {45s, 20000}, {25500ms, 15500}};
  std::size_t i = 0;
  for (const auto& c : cases) {
    auto ctx = context(60s);
    loop.advance(60s - c.left);
    ASSERT_TRUE(run("open", {{"url", "https://example.com/"}}, ctx));
    EXPECT_EQ(sent("settle", i++)["max_ms"], c.max_ms);
  }
}

TEST_F(Operations, ANewTabIsOpenedWhenNothingFitsAndAPageThatDoesNotAnswerIsReportedUnread) {
  tabs({{1, "https://other.example/", "Other", true}});
  browser->failures["snapshot"] = "the browser did not answer within 20 s";
  auto opened = run("open", {{"url", "https://new.example/"}});
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(ext->requests_of("take_users_tab").size(), 1u);
  EXPECT_EQ(sent("take_users_tab")["any_page"], true);
  EXPECT_EQ(ext->requests_of("new_tab").size(), 1u);
  EXPECT_EQ((*opened)["unread"], kb::open::kUnread);
  EXPECT_EQ((*opened)["still_loading"], true);
  EXPECT_EQ((*opened)["in_front"], false);
  EXPECT_EQ((*opened)["url"], "https://new.example/");

  // Without a known tab it is a failure.
  ext->answer("navigate", {{"url", "https://x.example/"}});
  browser->failures["snapshot"] = "the browser did not answer within 20 s";
  EXPECT_EQ(run("open", {{"url", "https://x.example/"}, {"new_tab", false}}, context(30s, std::nullopt)).error(),
            "the browser did not answer within 20 s");
}

TEST_F(Operations, ALostSessionTabDuringNavigationIsForgottenAndTheNavigationSentAgainWithoutIt) {
  tabs({{5, "https://a.example/", "A", true}});
  ops::remember_session_tab(viewer(), 5, "A", "https://a.example/");
  browser->failures["navigate"] = "tab_closed_by_user: 5";
  auto opened = run("open", {{"url", "https://b.example/"}, {"new_tab", false}});
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(sent("navigate", 0)["tab_id"], 5);
  EXPECT_FALSE(sent("navigate", 1).contains("tab_id"));
  EXPECT_NE(kb::tab_notices::noted_tab_for_viewer(viewer()).second, 5);
}

}  // namespace korvel_browser_operations_test
