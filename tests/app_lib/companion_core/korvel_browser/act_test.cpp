// The act operation against a scripted extension on the manual clock: the looks around the steps,
// stale runs, settling, new and closed tabs, a named tab and its restore, uploads by protocol.
#include <gtest/gtest.h>

#include <deque>
#include <fstream>

#include "app_lib/companion_core/korvel_browser/act.hpp"
#include "app_lib/companion_core/korvel_browser/front.hpp"
#include "app_lib/companion_core/korvel_browser/hub.hpp"
#include "app_lib/companion_core/korvel_browser/page_changes.hpp"
#include "app_lib/companion_core/korvel_browser/reports.hpp"
#include "app_lib/companion_core/korvel_browser/tab_ids.hpp"
#include "app_lib/companion_core/korvel_browser/tab_notices.hpp"
#include "base/async/test_loop.hpp"
#include "fake_extension.hpp"
#include "peers/temp_dir.hpp"

namespace korvel_browser_act_test {

using namespace std::chrono_literals;
using korvel_browser_fakes::FakeExtension;
namespace kb = app_lib::companion_core::korvel_browser;
namespace act = kb::act;
using nlohmann::json;

const std::string kOwner = "v@100:profile:p";

json form(json rows, std::string document = "doc1:1", std::string url = "https://a.example/form") {
  return {{"document", std::move(document)}, {"numbering", "n"}, {"url", std::move(url)}, {"title", "Form"}, {"rows", std::move(rows)}};
}
const json kRows = {{{"id", 1}, {"role", "textbox"}, {"title", "Name"}}, {{"id", 2}, {"role", "button"}, {"title", "Save"}}};

class Act : public ::testing::Test {
 protected:
  base::async::TestLoop loop;
  std::shared_ptr<kb::hub::BrowserHub> hub = std::make_shared<kb::hub::BrowserHub>(loop.clock());
  std::unique_ptr<FakeExtension> ext;
  std::deque<json> looks;  // the snapshot replies, in order (the last one repeats)

  void SetUp() override {
    kb::tab_ids::clear_tab_ids();
    kb::tab_notices::clear_tab_notices();
    kb::page_changes::clear_view_memory();
    kb::front::clear_front_notes();
    ext = std::make_unique<FakeExtension>(hub, loop.executor());
    ext->connect();
    ext->say_hello();
    ext->on("snapshot", [this](const json& r) -> std::optional<json> {
      json page = looks.front();
      if (looks.size() > 1) looks.pop_front();
      if (page.contains("error")) return json{{"id", r["id"]}, {"ok", false}, {"error", page["error"]}};
      return json{{"id", r["id"]}, {"ok", true}, {"result", page}};
    });
    loop.drain();
  }

  std::shared_ptr<kb::OperationContext> context(std::optional<std::string> owner = kOwner, std::uint64_t protocol = 11) {
    auto c = std::make_shared<kb::OperationContext>();
    c->clock = &loop.clock();
    c->start = loop.clock().now();
    c->deadline = c->start + 120s;
    c->owner_key = std::move(owner);
    c->host_id = ext->host_id();
    c->protocol = protocol;
    c->browser_pid = 100;
    return c;
  }
  // The agent works in tab 5 and has read the form's document there.
  void seen(std::string document = "doc1:1") {
    kb::tab_notices::push_tab_notice({kOwner, "Form", "https://a.example/form", 5, nullptr});
    json ignored = json::object();
    kb::tab_ids::assign_tab_ids(kOwner, 5, "Form", "https://a.example/form", kb::tab_ids::PageIdentity{document, "n"}, ignored);
  }
  // Runs on the manual clock, waiting briefly for the blocking pool's work when nothing is ready.
  std::string failure(json params, std::shared_ptr<kb::OperationContext> c) {
    auto r = run(std::move(params), std::move(c));
    return r ? "succeeded: " + r->dump() : r.error();
  }
  act::Reply run(json params, std::shared_ptr<kb::OperationContext> c) {
    auto task = loop.spawn(act::run_act({hub, nullptr}, std::move(c), std::move(params)));
    for (int i = 0; i < 20000 && !task.done(); ++i) {
      if (loop.drain() > 0) continue;
      loop.io().restart();
      if (loop.io().run_one_for(2ms) == 0) loop.advance(100ms);
    }
    EXPECT_TRUE(task.done());
    return task.get();
  }
  void answer_steps(json results, json extra = json::object()) {
    json reply = {{"results", std::move(results)}};
    reply.update(extra);
    ext->answer("steps", reply);
  }
};

TEST(ActParts, RefsScrollAndSamePage) {
  EXPECT_EQ(act::collect_step_refs(json::parse(R"([{"click":12},{"drag":3,"to":7},{"press":"Enter","on":5},{"fill":-1},{"fill":1.5},{"fill":"x"}])")),
            (std::vector<std::uint64_t>{12, 3, 7, 5}));
  EXPECT_TRUE(act::may_open_tab(json::parse(R"([{"fill":1},{"download":2}])")));
  EXPECT_FALSE(act::may_open_tab(json::parse(R"([{"fill":1},{"hover":2}])")));
  struct Case {
    json scrolled;
    std::string at;
  };
  for (const auto& c : std::vector<Case>{{{{"top", 0}, {"height", 800}, {"client", 800}}, "everything is in view"},
                                         {{{"top", 1}, {"height", 3000}, {"client", 800}}, "top"},
                                         {{{"top", 2199}, {"height", 3000}, {"client", 800}}, "bottom"},
                                         {{{"top", 814}, {"height", 3000}, {"client", 800}}, "37% down"},
                                         {{{"top", 11}, {"height", 1000}, {"client", 800}}, "6% down"},  // 5.5 rounds up
                                         {{{"top", 500.5}, {"height", 3000.0}, {"client", 800}}, "23% down"},
                                         {{{"top", 300}}, "everything is in view"}})
    EXPECT_EQ(act::scroll_position(c.scrolled)["at"], c.at) << c.scrolled;
  EXPECT_EQ(act::scroll_position({{"top", 0}, {"showing", {3, 9}}})["showing"], json({3, 9}));
  kb::page_view::PageView a, b;
  a.document = "d:1";
  b.document = "d:2";
  EXPECT_TRUE(act::same_page(a, b));
  b.numbering = "other";
  EXPECT_FALSE(act::same_page(a, b));
}

TEST_F(Act, TheStepsListIsChecked) {
  for (const json& params : {json::object(), json{{"steps", json::array()}}, json{{"steps", json::object()}}})
    EXPECT_EQ(run(params, context()).error(), "steps must be a non-empty list");
  EXPECT_EQ(failure({{"steps", {{{"click", 1}}, {{"upload", 2}}}}}, context()), "step 2: an upload takes 1 to 20 files");
  EXPECT_EQ(failure({{"steps", {{{"upload", 2}, {"files", {"/tmp/a", 5}}}}}}, context()), "step 1: files must be file paths");
  for (const json& tab : {json(0), json(-1), json(1.5), json("2"), json::array()})
    EXPECT_EQ(failure({{"steps", {{{"click", 1}}}}, {"tab", tab}}, context()), "tab must be a tab number from the list");
  EXPECT_TRUE(ext->requests_of("snapshot").empty());  // nothing reached the page
  EXPECT_TRUE(ext->requests_of("steps").empty());
}

TEST_F(Act, AFillThatWentInIsAllThatChanged) {
  seen();
  looks = {form(kRows) /*before*/, form({{{"id", 1}, {"role", "textbox"}, {"title", "Name"}, {"value", "Ann"}}, kRows[1]})};
  looks.front()["dialogs"] = {{{"message", "Welcome"}}};
  looks.front()["downloads"] = {{{"file", "a.pdf"}}};
  answer_steps({{{"step", 1}, {"kind", "fill"}, {"status", "verified"}, {"ref", 1}}});
  auto result = run({{"steps", {{{"fill", 1}, {"value", "Ann"}}}}}, context());
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ((*result)["changes"], "only what the steps set, each checked as it went in");
  EXPECT_EQ((*result)["completed"], 1);
  EXPECT_EQ((*result)["of"], 1);
  EXPECT_FALSE(result->contains("dialogs"));  // what the page showed before the steps
  EXPECT_EQ((*result)["downloads"], json::parse(R"([{"file":"a.pdf"}])"));
  EXPECT_TRUE((*result)["window_id"].get<std::string>().starts_with("browser:"));
  EXPECT_TRUE(result->contains("snapshot_id"));
  const auto first = ext->requests_of("snapshot").at(0)["params"];
  EXPECT_EQ(first["refs"], json({1}));
  EXPECT_EQ(first["tab_id"], 5);
  const auto steps = ext->requests_of("steps").at(0)["params"];
  EXPECT_EQ(steps["steps"], json::parse(R"([{"fill":1,"value":"Ann"}])"));
  EXPECT_EQ(steps["tab_id"], 5);
  EXPECT_EQ(ext->requests_of("snapshot").size(), 2u);  // no settle after a fill
  EXPECT_EQ(kb::tab_notices::noted_tab_for_viewer(kOwner), std::pair(true, std::int64_t{5}));
}

TEST_F(Act, StepsNumberedOnAPageTheAgentNeverReadAreNotSent) {
  kb::tab_notices::push_tab_notice({kOwner, "Form", "", 5, nullptr});  // a tab, but no document read in it
  looks = {form(kRows)};
  auto result = run({{"steps", {{{"click", 2}}, {{"press", "Enter"}}}}}, context());
  ASSERT_TRUE(result) << result.error();
  EXPECT_TRUE(ext->requests_of("steps").empty());
  EXPECT_EQ(ext->requests_of("snapshot").size(), 1u);
  EXPECT_EQ((*result)["status"], "page_changed");
  EXPECT_EQ((*result)["not_attempted"], json({"Save", "press"}));
  EXPECT_TRUE(result->contains("navigated_to"));
  EXPECT_FALSE(result->contains("changes"));
  EXPECT_FALSE(ext->requests().back()["op"] == "text");  // no main text for a stale run

  // The extension itself says the page changed.
  seen();
  looks = {form(kRows)};
  looks.front()["page_changed"] = true;
  auto told = run({{"steps", {{{"click", 2}}}}}, context());
  EXPECT_TRUE(ext->requests_of("steps").empty());
  EXPECT_EQ((*told)["stopped"], "page_changed");
}

TEST_F(Act, WithoutAViewerTheRefsCheckPasses) {
  looks = {form(kRows), form(kRows, "doc2:1", "https://a.example/done")};
  answer_steps({{{"step", 1}, {"kind", "click"}, {"status", "verified"}, {"ref", 2}}});
  ext->answer("text", {{"text", "Thanks!"}});
  ext->answer("tabs", {{"tabs", {{{"id", 5}, {"active", true}}}}});
  auto result = run({{"steps", {{{"click", 2}}}}}, context(std::nullopt));
  ASSERT_TRUE(result) << result.error();
  ASSERT_EQ(ext->requests_of("steps").size(), 1u);
  EXPECT_EQ((*result)["navigated_to"]["text"], "Thanks!");
  EXPECT_EQ((*result)["navigated_to"]["url"], "https://a.example/done");
  EXPECT_FALSE(result->contains("window_id"));
  EXPECT_FALSE(result->contains("user_activity"));
}

TEST_F(Act, AHoverThatSeemsToHaveDoneNothingIsLookedAtOnceMore) {
  seen();
  looks = {form(kRows)};
  answer_steps({{{"step", 1}, {"kind", "hover"}, {"status", "verified"}, {"ref", 2}}});
  auto result = run({{"steps", {{{"hover", 2}}}}}, context());
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(ext->requests_of("snapshot").size(), 3u);
  EXPECT_EQ((*result)["changes"], "none");
}

TEST_F(Act, AnotherDocumentInTheTabIsTheUsersActivity) {
  seen("doc0:3");
  looks = {form(kRows), form(kRows)};
  looks[1]["rows"].push_back({{"id", 3}, {"role", "alert"}, {"title", "Saved"}});
  answer_steps({{{"step", 1}, {"kind", "click"}, {"status", "verified"}}});
  ext->answer("tabs", {{"tabs", {{{"id", 5}, {"active", true}}}}});
  auto result = run({{"steps", {{{"click", "Save"}}}}}, context());
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ((*result)["user_activity"], std::string(app_lib::companion_core::korvel_browser::kUserActivity));
  EXPECT_EQ((*result)["changes"]["added"][0]["id"], 3);
  EXPECT_EQ(ext->requests_of("snapshot").size(), 2u);  // something changed: no settle
}

TEST_F(Act, APopUpTheStepsOpenedAndOtherNewTabs) {
  seen();
  looks = {form(kRows)};
  answer_steps({{{"step", 1}, {"kind", "click"}, {"status", "verified"}, {"ref", 2}}});
  int listing = 0;
  ext->on("tabs", [&listing](const json& r) -> std::optional<json> {
    json tabs = listing++ == 0 ? json::parse(R"([{"id":5,"active":true}])")
                               : json::parse(R"([{"id":5},{"id":8,"popup":true,"active":true,"title":"Sign in"},{"id":9}])");
    return json{{"id", r["id"]}, {"ok", true}, {"result", {{"tabs", tabs}}}};
  });
  auto result = run({{"steps", {{{"click", 2}}}}}, context());
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ((*result)["popup_tab"]["tab"], 2);
  EXPECT_EQ((*result)["popup_tab"]["title"], "Sign in");
  ASSERT_EQ((*result)["opened_tabs"].size(), 1u);
  EXPECT_EQ((*result)["opened_tabs"][0]["tab"], 3);
  EXPECT_TRUE(ext->requests_of("window").empty());  // nothing brought forward
  // The pop-up is the agent's session tab now, with its opener remembered.
  EXPECT_EQ(kb::tab_notices::noted_tab_for_viewer(kOwner).second, 8);
  EXPECT_EQ(kb::tab_notices::noted_opener_tab(kOwner, 8), 5);
}

TEST_F(Act, TheTabTheStepsRanInClosedItself) {
  seen();
  looks = {form(kRows)};
  answer_steps({{{"step", 1}, {"kind", "click"}, {"status", "verified"}}}, {{"closed", true}, {"opener_tab", 12}});
  ext->answer("tabs", {{"tabs", json::parse(R"([{"id":7,"active":true,"title":"Shop"},{"id":12,"title":"Cart"}])")}});
  auto result = run({{"steps", {{{"click", "Sign in"}}}}}, context());
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ((*result)["closed"], std::string(kb::reports::kOpenerClosed));
  EXPECT_EQ((*result)["opener_tab"]["tab"], 2);
  EXPECT_EQ((*result)["of"], 1);
  EXPECT_EQ(kb::tab_notices::noted_tab_for_viewer(kOwner).second, 12);

  // The second look fails and the tab is no longer listed: the same report, on the active tab.
  seen();
  looks = {form(kRows), json{{"error", "No tab with id: 5"}}};
  answer_steps({{{"step", 1}, {"kind", "click"}, {"status", "verified"}}});
  auto gone = run({{"steps", {{{"click", "Done"}}}}}, context());
  ASSERT_TRUE(gone) << gone.error();
  EXPECT_EQ((*gone)["closed"], std::string(kb::reports::kCurrentClosed));
  EXPECT_EQ((*gone)["current_tab"]["tab"], 1);
  // Still listed: the look's error.
  seen();
  looks = {form(kRows), json{{"error", "the page froze"}}};
  ext->answer("tabs", {{"tabs", json::parse(R"([{"id":5,"active":true}])")}});
  EXPECT_EQ(failure({{"steps", {{{"click", "Done"}}}}}, context()), "the page froze");
}

TEST_F(Act, ANamedTabIsBroughtForwardAndTheActiveOneRestoredAfterwards) {
  looks = {form(kRows)};
  ext->answer("tabs", {{"tabs", json::parse(R"([{"id":1,"active":true},{"id":2,"loading":true},{"id":3},{"id":4,"user_tab":true},{"id":5}])")}});
  ext->answer("activate_tab", json::object());
  ext->answer("settle", {{"dialogs", {{{"message", "Leave?"}}}}});
  answer_steps({{{"step", 1}, {"kind", "press"}, {"status", "verified"}}});
  auto result = run({{"steps", {{{"press", "Tab"}}}}, {"tab", 2}}, context());
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ((*result)["tab"], "2 of 5");
  EXPECT_FALSE(result->contains("dialogs"));
  auto activations = ext->requests_of("activate_tab");
  ASSERT_EQ(activations.size(), 2u);
  EXPECT_EQ(activations[0]["params"]["id"], 2);
  EXPECT_EQ(activations[1]["params"]["id"], 1);  // the tab that was in front, after the steps
  EXPECT_EQ(ext->requests_of("settle").at(0)["params"]["max_ms"], 10000);
  EXPECT_EQ(ext->requests_of("steps").at(0)["params"]["tab_id"], 2);

  EXPECT_EQ(failure({{"steps", {{{"click", 1}}}}, {"tab", 6}}, context()), "there is no tab 6; the browser has 5");
  EXPECT_EQ(failure({{"steps", {{{"click", 1}}}}, {"tab", 4}}, context()),
            "tab 4 is the user's own: name it by its window_id or words of its title - its number moves as the user goes "
            "from tab to tab");
  // The steps fail: the active tab is restored all the same; the active tab named needs no restore.
  ext->on("steps", [](const json& r) -> std::optional<json> { return json{{"id", r["id"]}, {"ok", false}, {"error", "page crashed"}}; });
  EXPECT_EQ(failure({{"steps", {{{"click", "Save"}}}}, {"tab", 3}}, context()), "page crashed");
  EXPECT_EQ(ext->requests_of("activate_tab").back()["params"]["id"], 1);
  const auto before = ext->requests_of("activate_tab").size();
  EXPECT_EQ(failure({{"steps", {{{"click", "Save"}}}}, {"tab", 1}}, context()), "page crashed");
  EXPECT_EQ(ext->requests_of("activate_tab").size(), before);
}

TEST_F(Act, UploadFilesGoAheadOnlyToExtensionsThatTakeParts) {
  peers::TempDir dir("korvel-act");
  std::ofstream(dir / "cv.pdf") << "%PDF";
  seen();
  looks = {form(kRows)};
  ext->answer("file_part", json::object());
  answer_steps({{{"step", 1}, {"kind", "upload"}, {"status", "verified"}}});
  const json params = {{"steps", {{{"upload", 1}, {"files", {(dir / "cv.pdf").string()}}}}}};
  ASSERT_TRUE(run(params, context(kOwner, 11)));
  EXPECT_EQ(ext->requests_of("steps").at(0)["params"]["steps"][0]["files"], json({(dir / "cv.pdf").string()}));
  EXPECT_TRUE(ext->requests_of("file_part").empty());
  ASSERT_TRUE(run(params, context(kOwner, 12)));
  const auto files = ext->requests_of("steps").at(1)["params"]["steps"][0]["files"];
  EXPECT_EQ(files[0]["name"], "cv.pdf");
  EXPECT_EQ(files[0]["type"], "application/pdf");
  EXPECT_EQ(files[0]["id"], ext->requests_of("file_part").at(0)["params"]["id"]);
  // A bad tab fails only after the files were sent.
  const auto parts = ext->requests_of("file_part").size();
  json bad = params;
  bad["tab"] = 0;
  EXPECT_EQ(run(bad, context(kOwner, 12)).error(), "tab must be a tab number from the list");
  EXPECT_EQ(ext->requests_of("file_part").size(), parts + 1);
}

}  // namespace korvel_browser_act_test
