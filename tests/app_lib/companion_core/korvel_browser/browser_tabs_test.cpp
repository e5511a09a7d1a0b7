// Agent tab ids, tab notices, the task route table, profile extension state and single requests
// under an operation's deadline against a scripted extension.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "app_lib/companion_core/korvel_browser/extension_state.hpp"
#include "app_lib/companion_core/korvel_browser/hub.hpp"
#include "app_lib/companion_core/korvel_browser/requests.hpp"
#include "app_lib/companion_core/korvel_browser/route.hpp"
#include "app_lib/companion_core/korvel_browser/tab_ids.hpp"
#include "app_lib/companion_core/korvel_browser/tab_notices.hpp"
#include "base/async/test_loop.hpp"
#include "fake_extension.hpp"

namespace korvel_browser_tabs_test {

using namespace std::chrono_literals;
using korvel_browser_fakes::FakeExtension;
namespace kb = app_lib::companion_core::korvel_browser;
namespace ids = kb::tab_ids;
namespace notices = kb::tab_notices;
using nlohmann::json;
namespace fs = std::filesystem;

class TabIds : public ::testing::Test {
 protected:
  void SetUp() override { ids::clear_tab_ids(); }
  static json look(const std::string& owner, std::int64_t tab, std::optional<ids::PageIdentity> identity) {
    json reply = {{"rows", json::array({{{"role", "AXButton"}, {"id", 12}}, {{"role", "button"}, {"id", 3}},
                                        {{"role", "AXLink"}, {"id", -1}}, {{"role", "AXLink"}, {"id", 1.5}}})}};
    ids::assign_tab_ids(owner, tab, "T", "https://a.example/", identity, reply);
    return reply;
  }
};

TEST_F(TabIds, TabsAndSnapshotsKeepTheirIds) {
  const std::string a = "v@1:profile:p", b = "w@1:profile:p";
  auto first = look(a, 5, ids::PageIdentity{"d1:7", "n"});
  EXPECT_TRUE(first["window_id"].get<std::string>().starts_with("browser:"));
  EXPECT_EQ(look(a, 5, std::nullopt)["window_id"], first["window_id"]);
  EXPECT_NE(look(b, 5, std::nullopt)["window_id"], first["window_id"]);
  // Only the document text before its first colon counts.
  EXPECT_EQ(look(a, 5, ids::PageIdentity{"d1:9", "n"})["snapshot_id"], first["snapshot_id"]);
  auto renumbered = look(a, 5, ids::PageIdentity{"d1", "m"});
  EXPECT_NE(renumbered["snapshot_id"], first["snapshot_id"]);

  const std::string snap = first["snapshot_id"];
  EXPECT_EQ(first["rows"][0]["element_id"], "dom:" + snap + ":12");
  for (int i : {1, 2, 3}) EXPECT_FALSE(first["rows"][i].contains("element_id")) << i;
  auto plain = look(a, 6, std::nullopt);
  EXPECT_FALSE(plain.contains("snapshot_id"));
  EXPECT_FALSE(plain["rows"][0].contains("element_id"));
}

TEST_F(TabIds, OnlyTheLastEightIdentitiesOfATabResolve) {
  const std::string owner = "v@1:connection:9";
  std::vector<std::string> snaps;
  for (int i = 0; i < 9; ++i) snaps.push_back(look(owner, 1, ids::PageIdentity{"doc" + std::to_string(i), "n"})["snapshot_id"]);
  json params = {{"snapshot_id", snaps[0]}};
  EXPECT_EQ(ids::resolve_tab_target(params, std::string("v")).error(), "unknown snapshot_id: read the page again");
  params = {{"snapshot_id", snaps[1]}, {"url", "x"}};
  auto target = ids::resolve_tab_target(params, std::string("v"));
  ASSERT_TRUE(target && *target);
  EXPECT_EQ(std::get<std::uint64_t>((*target)->host), 9u);
  EXPECT_EQ((*target)->tab, 1);
  EXPECT_EQ(params, (json{{"url", "x"}}));
}

TEST_F(TabIds, TheIdsAgentsSendBackAreChecked) {
  const std::string wid = look("v@1:profile:p", 5, ids::PageIdentity{"d", "n"})["window_id"];
  const std::string other = look("v@1:profile:p", 6, ids::PageIdentity{"e", "n"})["snapshot_id"];
  struct Case {
    json params;
    std::optional<std::string> viewer;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{{"window_id", ""}}, "v", "window_id must be an id from an earlier reply"},
      {{{"window_id", 5}}, "v", "window_id must be an id from an earlier reply"},
      {{{"snapshot_id", false}}, "v", "snapshot_id must be an id from an earlier reply"},
      {{{"window_id", wid}}, std::nullopt, "window_id and snapshot_id need the agent session's viewer"},
      {{{"window_id", "tab:1"}}, "v", "window_id must be a browser: tab id"},
      {{{"window_id", "browser:0f0e0d0c-0000-4000-8000-000000000000"}}, "v",
       "unknown browser tab id: it is from another path or too old; list the tabs again"},
      {{{"window_id", wid}, {"snapshot_id", other}}, "v", "window_id and snapshot_id name different tabs"},
      {{{"window_id", wid}}, "w", "this browser tab id belongs to another agent session"},
  };
  for (auto c : cases) {
    auto got = ids::resolve_tab_target(c.params, c.viewer);
    ASSERT_FALSE(got) << c.params;
    EXPECT_EQ(got.error(), c.error) << c.params;
  }
  json none = json::array();
  EXPECT_FALSE(*ids::resolve_tab_target(none, std::string("v")));
}

TEST_F(TabIds, AUserTabTheAgentWorkedInStaysTheAgents) {
  const std::string owner = "v@1:profile:p";
  const std::string id = ids::window_id_for_tab(owner, 3, "T", "https://u.example/", true);
  json params = {{"window_id", id}};
  EXPECT_TRUE((*ids::resolve_tab_target(params, std::string("v")))->user_tab);
  look(owner, 3, std::nullopt);
  EXPECT_EQ(ids::window_id_for_tab(owner, 3, "T", "https://u.example/", true), id);
  params = {{"window_id", id}};
  EXPECT_FALSE((*ids::resolve_tab_target(params, std::string("v")))->user_tab);
  EXPECT_EQ(ids::tab_for_window_id(owner, id), 3);
  EXPECT_FALSE(ids::tab_for_window_id("w@1:profile:p", id));
}

TEST_F(TabIds, TheLeastRecentlyUsedRecordMakesRoom) {
  const std::string first = look("v@1:profile:p", 0, std::nullopt)["window_id"];
  for (int i = 1; i < static_cast<int>(ids::kMaxRecords); ++i) ids::window_id_for_tab("v@1:profile:p", i, "", "", false);
  EXPECT_EQ(ids::tab_record_count(), ids::kMaxRecords);
  ids::window_id_for_tab("v@1:profile:p", 5000, "", "", false);
  EXPECT_EQ(ids::tab_record_count(), ids::kMaxRecords);
  json params = {{"window_id", first}};
  EXPECT_FALSE(ids::resolve_tab_target(params, std::string("v")));
}

TEST(PageReachable, StoresAndOtherSchemesAreNot) {
  for (auto [url, reachable] : std::vector<std::pair<std::string, bool>>{
           {"https://chromewebstore.google.com/detail/x", false},
           {"https://chrome.google.com/webstore/detail/x", false},
           {"https://chrome.google.com/webstore", false},
           {"https://chrome.google.com/webstores", true},
           {"https://chrome.google.com/", true},
           {"https://microsoftedge.microsoft.com/addons", false},
           {"https://example.com/", true},
           {"chrome://settings", false},
           {"not a url", false}})
    EXPECT_EQ(ids::page_reachable(url), reachable) << url;
}

TEST(TabNotices, OneNoticePerOwnerNewestFirst) {
  notices::clear_tab_notices();
  notices::push_tab_notice({"K", "a", "u", 1, nullptr});
  notices::push_tab_notice({"L", "b", "u", 2, nullptr});
  notices::push_tab_notice({"K", "c", "u", 3, nullptr});
  EXPECT_EQ(notices::tab_notice_count(), 2u);
  EXPECT_EQ(notices::noted_tab_for_viewer(std::string("K")), std::pair(true, std::int64_t{3}));
  for (int i = 0; i < 70; ++i) notices::push_tab_notice({"k" + std::to_string(i), "", "", i, nullptr});
  EXPECT_EQ(notices::tab_notice_count(), notices::kMaxNotices);
  EXPECT_FALSE(notices::noted_tab_for_viewer(std::string("K")).first);

  notices::note_popup_tab(std::nullopt, 12, 7, "t", "u");
  EXPECT_EQ(notices::tab_notice_count(), notices::kMaxNotices);
  notices::note_popup_tab(std::string("P"), 12, 7, "t", "u");
  EXPECT_EQ(notices::noted_opener_tab(std::string("P"), 12), 7);
  EXPECT_FALSE(notices::noted_opener_tab(std::string("P"), 7));
  EXPECT_EQ(notices::noted_tab_for_viewer(std::string("P")).second, 12);
  auto taken = notices::take_tab_notice(std::string("P"));
  ASSERT_TRUE(taken && taken->opener);
  EXPECT_EQ(taken->opener->title, "t");
  EXPECT_FALSE(notices::take_tab_notice(std::string("P")));
}

class TaskRoutes : public ::testing::Test {
 protected:
  base::async::ManualClock clock;
  bool ready = false;
  void SetUp() override {
    kb::route::clear_routes();
    kb::route::RouteServices s;
    s.clock = &clock;
    s.extension_ready = [this](const std::string&) { return ready; };
    kb::route::set_route_services(s);
  }
  void TearDown() override { kb::route::set_route_services({}); }
};

TEST_F(TaskRoutes, ARouteSwitchesOnceAndMovesBackWhenTheExtensionConnects) {
  kb::route::record_route(kb::route::new_route(std::nullopt, "t"), {std::nullopt, "Google Chrome", kb::RouteKind::extension});
  using K = kb::RouteKind;
  EXPECT_FALSE(kb::route::next_route(std::nullopt, "t", K::accessibility));  // not its way
  EXPECT_EQ(kb::route::next_route(std::nullopt, "t", K::extension)->kind, K::accessibility);
  EXPECT_EQ(kb::route::next_route(std::nullopt, "t", K::extension)->kind, K::accessibility);  // as it stands
  EXPECT_FALSE(kb::route::next_route(std::nullopt, "t", K::accessibility));
  EXPECT_FALSE(kb::route::next_route(std::nullopt, std::nullopt, K::extension));

  kb::route::record_route(kb::route::new_route(std::string("v"), "u"), {"Google Chrome", "Google Chrome", K::accessibility});
  EXPECT_FALSE(kb::route::stored_route(std::string("v"), "u", std::string("Brave"), true));
  EXPECT_EQ(kb::route::stored_route(std::string("v"), "u", std::string("google chrome"), true)->route, K::accessibility);
  ready = true;
  auto moved = kb::route::stored_route(std::string("v"), "u", std::nullopt, true);
  EXPECT_EQ(moved->route, K::extension);
  EXPECT_TRUE(moved->moved_to_extension);
  // The extension way failing returns to the way it came from.
  EXPECT_EQ(kb::route::next_route(std::string("v"), "u", K::extension)->kind, K::accessibility);

  kb::route::record_route(kb::route::new_route(std::nullopt, "p"), {std::nullopt, std::nullopt, K::korvel_profile});
  kb::route::note_profile_probe(std::nullopt, "p", true, false, "Google Chrome");
  EXPECT_EQ(kb::route::next_route(std::nullopt, "p", K::korvel_profile)->kind, K::extension);
}

TEST_F(TaskRoutes, TheTableKeepsTheNewest256) {
  for (int i = 0; i < 257; ++i) {
    kb::route::record_route(kb::route::new_route(std::nullopt, std::to_string(i)), {});
    clock.advance(1ms);
  }
  EXPECT_EQ(kb::route::route_count(), kb::route::kMaxRoutes);
  EXPECT_FALSE(kb::route::stored_route(std::nullopt, "0", std::nullopt, false));
  EXPECT_TRUE(kb::route::stored_route(std::nullopt, "1", std::nullopt, false));
}

TEST(TaskRouteHint, TheHintFollowsTheExtensionState) {
  EXPECT_EQ(kb::route::install_hint("Microsoft Edge", kb::ExtensionState::turned_off),
            "Tell the user once: the Korvel extension is turned off in Microsoft Edge's extensions list; turned back "
            "on, it makes browser work faster. Connect on Microsoft Edge's row in Settings > Plugins > Connections > "
            "Browsers walks them through it. If they want it now, korvel_app connect_browser sets it up.");
}

TEST(ExtensionState, EntriesFilesAndProfiles) {
  using S = kb::ExtensionState;
  const std::vector<std::pair<json, S>> entries = {
      {{{"disable_reasons", {1}}}, S::turned_off}, {{{"disable_reasons", {4}}}, S::disabled},
      {{{"disable_reasons", json::array()}, {"state", 1}}, S::on}, {{{"disable_reasons", 3}}, S::turned_off},
      {{{"disable_reasons", 2}}, S::disabled}, {{{"state", 0}}, S::disabled}, {{{"state", 0.0}}, S::on},
      {{{"disable_reasons", -1}}, S::disabled}};
  for (const auto& [entry, state] : entries) EXPECT_EQ(kb::entry_extension_state(entry), state) << entry;

  const fs::path root = fs::temp_directory_path() / ("korvel-ext-state-" + std::to_string(::getpid()));
  fs::remove_all(root);
  auto write = [](const fs::path& p, const json& j) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << j.dump();
  };
  const std::string_view id_list[] = {"aaaa", "bbbb"};
  std::span<const std::string_view> two(id_list);
  write(root / "Default" / "Secure Preferences",
        {{"extensions", {{"settings", {{"aaaa", {{"state", 1}}}, {"bbbb", {{"path", "x"}, {"state", 1}}}}}}}});
  EXPECT_EQ(kb::extension_state_in_file(root / "Default", "Secure Preferences", two), S::on);
  write(root / "Profile 2" / "Secure Preferences", {{"other", 1}});
  write(root / "Profile 2" / "Preferences",
        {{"extensions", {{"settings", {{"aaaa", {{"path", "x"}, {"disable_reasons", {1}}}}}}}}});
  EXPECT_EQ(kb::profile_folder_state(root / "Profile 2", two), S::turned_off);
  EXPECT_EQ(kb::profile_extension_state(root, two), S::on);
  for (auto [value, name] : std::vector<std::pair<json, std::string>>{
           {"Profile 2", "Profile 2"}, {"a/b", "Default"}, {"..", "Default"}, {"", "Default"}, {7, "Default"}}) {
    write(root / "Local State", {{"profile", {{"last_used", value}}}});
    EXPECT_EQ(kb::last_used_profile(root), name) << value;
  }
  fs::remove_all(root);
}

class Requests : public ::testing::Test {
 protected:
  base::async::TestLoop loop;
  std::shared_ptr<kb::hub::BrowserHub> hub = std::make_shared<kb::hub::BrowserHub>(loop.clock());
  std::unique_ptr<FakeExtension> ext = std::make_unique<FakeExtension>(hub, loop.executor());

  void SetUp() override {
    ext->connect();
    ext->say_hello();
    loop.drain();
  }
  std::shared_ptr<kb::OperationContext> context(std::chrono::seconds left) {
    auto c = std::make_shared<kb::OperationContext>();
    c->clock = &loop.clock();
    c->deadline = loop.clock().now() + left;
    c->deadline_ms = 1000;
    c->steps_deadline_ms = 2000;
    c->host_id = ext->host_id();
    return c;
  }
  std::expected<json, std::string> send(std::string action, json params, std::shared_ptr<kb::OperationContext> c) {
    return loop.run(kb::requests::send_with_deadline(hub, std::move(action), std::move(params), std::move(c)));
  }
};

TEST_F(Requests, DeadlinesAndTheMarksOfReplies) {
  auto c = context(30s);
  ext->on("steps", [](const json& r) -> std::optional<json> {
    return json{{"id", r["id"]}, {"ok", true}, {"result", {{"user_picked", 3}, {"moved_to_window", {4, 4, 5}}, {"x", 1}}}};
  });
  ext->on("navigate", [](const json& r) -> std::optional<json> {
    return json{{"id", r["id"]}, {"ok", true}, {"result", {{"user_picked", "3"}, {"moved_to_window", {5, 6}}}}};
  });
  ext->on("read", [](const json& r) -> std::optional<json> {
    return json{{"id", r["id"]}, {"ok", false}, {"error", "gone away\nmoved_to_window: [9]"}};
  });
  EXPECT_EQ(send("steps", {{"deadline_ms", 1}}, c), (json{{"x", 1}}));
  EXPECT_EQ(ext->requests_of("steps").at(0)["params"]["deadline_ms"], 2000);
  EXPECT_TRUE(c->tabs_touched);
  EXPECT_EQ(send("navigate", nullptr, c), json::object());
  EXPECT_EQ(ext->requests_of("navigate").at(0)["params"]["deadline_ms"], 1000);
  EXPECT_EQ(send("read", json::object(), c), std::unexpected(std::string("gone away")));
  EXPECT_EQ(c->tab_state.user_picked, 3);
  EXPECT_EQ(c->tab_state.moved_to_window, (std::vector<std::int64_t>{4, 5, 6, 9}));

  auto late = context(0s);
  const auto sent = ext->requests().size();
  EXPECT_EQ(send("read", json::object(), late), std::unexpected(std::string(kb::requests::kOutOfTime)));
  EXPECT_EQ(ext->requests().size(), sent);
}

TEST_F(Requests, APauseEndsAtTheDeadline) {
  auto c = context(2s);
  auto pause = loop.spawn(kb::requests::sleep_within_deadline(5000ms, c));
  loop.advance(1999ms);
  EXPECT_FALSE(pause.done());
  loop.advance(1ms);
  EXPECT_TRUE(pause.done());
  auto after = loop.spawn(kb::requests::sleep_within_deadline(5000ms, c));
  EXPECT_TRUE(after.done());
}

TEST(BrowserRequestDecoding, ObjectAndArrayForms) {
  auto listed = kb::requests::decode_browser_request(R"(["read"])");
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->action, "read");
  EXPECT_TRUE(listed->params.is_null());
  auto full = kb::requests::decode_browser_request(R"({"action":"tabs","viewer":null,"task":"t","extra":1})");
  ASSERT_TRUE(full);
  EXPECT_FALSE(full->viewer);
  EXPECT_EQ(full->task, "t");
  EXPECT_EQ(kb::requests::decode_browser_request(R"({"action":"read"} x)").error().kind,
            kb::requests::DecodeRefusal::Kind::syntax);
  EXPECT_EQ(kb::requests::decode_browser_request(R"({"action":"read","viewer":5})").error().kind,
            kb::requests::DecodeRefusal::Kind::data);
}

}  // namespace korvel_browser_tabs_test
