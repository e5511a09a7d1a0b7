// The step report: counts, statuses, follow-up instructions word for word, labels, candidates
// and the placeholder of a step that was never sent.
#include <gtest/gtest.h>

#include "app_lib/companion_core/korvel_browser/step_report.hpp"

namespace korvel_browser_step_report_test {

namespace kb = app_lib::companion_core::korvel_browser;
namespace sr = kb::step_report;
using nlohmann::json;

kb::page_view::PageView view_with(std::uint64_t id, std::string title) {
  kb::page_view::PageView v;
  v.rows.push_back({id, {{"title", std::move(title)}}});
  return v;
}

TEST(StepReport, CountsAndStatuses) {
  const kb::page_view::PageView none;
  EXPECT_EQ(sr::build_step_report(json::object(), none, true), (json{{"completed", 0}}));
  EXPECT_EQ(sr::build_step_report({{"results", "x"}}, none, true), (json{{"completed", 0}}));
  EXPECT_EQ(sr::build_step_report({{"results", {{{"status", "verified"}, {"reformatted", true}, {"now", "07/01"},
                                                  {"target", "Date"}},
                                                 {{"status", "verified"}, {"marked", false}, {"kind", "check"}}}}},
                                  none, true),
            (json{{"completed", 2}, {"reformatted", {{{"name", "Date"}, {"now", "07/01"}}}}, {"not_marked", {"check"}}}));
  const json two_then_stop = {{"results", {{{"status", "verified"}}, {{"status", "verified"}}, {{"status", "not_attempted"}, {"target", "Go"}}}},
                              {"stopped", {{"because", "page_changed"}}}};
  auto r = sr::build_step_report(two_then_stop, none, true);
  EXPECT_EQ(r["status"], "stopped");
  EXPECT_EQ(r["stopped"], "page_changed");
  EXPECT_EQ(r["not_attempted"], json({"Go"}));
  EXPECT_FALSE(r.contains("follow_up"));
  // The placeholder reply of a run whose steps were not sent.
  json placeholder = {{"results", {sr::describe_step({{"click", 4}}, 1), sr::describe_step({{"fill", "Name"}}, 2)}},
                      {"stopped", {{"step", 1}, {"because", "page_changed"}}}};
  auto p = sr::build_step_report(placeholder, view_with(4, "Save"), false);
  EXPECT_EQ(p, (json{{"completed", 0}, {"status", "page_changed"}, {"stopped", "page_changed"}, {"not_attempted", {"Save", "Name"}}}));
}

TEST(StepReport, FollowUpInstructions) {
  struct Case {
    json result;
    std::string next;
  };
  const std::vector<Case> cases = {
      {{{"status", "refused"}}, "refused"},
      {{{"status", "uncertain"}}, "uncertain; may have gone in: look at the page before sending it again"},
      {{{"status", "uncertain"}, {"reason", "slow"}}, "slow; may have gone in: look at the page before sending it again"},
      {{{"status", "refused"}, {"reason", "covered"}}, "covered by \"something\": close that first"},
      {{{"status", "refused"}, {"reason", "covered"}, {"by", "Cookie banner"}}, "covered by \"Cookie banner\": close that first"},
      {{{"status", "refused"}, {"reason", "replaced"}, {"now", "say \"hi\""}},
       "the page shows \"say \\\"hi\\\"\" instead: check it before sending again"},
      {{{"status", "refused"}, {"reason", "replaced"}, {"now", 5}}, "the page shows something else instead: check it before sending again"},
      {{{"status", "refused"}, {"reason", "not_found"}, {"candidates", {"A", 3, "B"}}}, "not on the page; closest: \"A\", \"B\""},
      {{{"status", "refused"}, {"reason", "not_found"}}, "not on the page"},
      {{{"status", "refused"}, {"reason", "not_a_link"}}, "not a link to a file: download takes a link, or \"page\""},
      {{{"status", "refused"}, {"reason", "no_such_option"}}, "the list has no such option yet"},
      {{{"status", "refused"}, {"reason", "no_such_option"}, {"candidates", {"Red"}}}, "choose one of \"Red\""},
      {{{"status", "refused"}, {"reason", "ambiguous_option"}}, "several options match: name one exactly of "},
      {{{"status", "refused"}, {"reason", "needs_interaction"}, {"options", {"S", "M"}}}, "a list to open: click it, then one of \"S\", \"M\""},
      {{{"status", "refused"}, {"reason", "needs_interaction"}}, "a list to open: click it, then the option"},
      {{{"status", "refused"}, {"reason", "reverted"}, {"now", "1,00"}},
       "the page took it back (shows \"1,00\"): send it as the page writes it"},
      {{{"status", "refused"}, {"reason", "gone"}}, "re-drawn: nothing carries its name now"},
  };
  for (const auto& c : cases) {
    auto r = sr::build_step_report({{"results", {c.result}}}, {}, true);
    ASSERT_TRUE(r.contains("follow_up")) << c.result;
    EXPECT_EQ(r["follow_up"][0]["next"], c.next) << c.result;
    EXPECT_EQ(r["status"], "incomplete");
  }
  auto refused = sr::build_step_report({{"results", {{{"status", "refused"}}}}}, {}, true);
  EXPECT_EQ(refused["follow_up"][0], (json{{"step", nullptr}, {"name", "step"}, {"reason", "refused"}, {"next", "refused"}}));
  EXPECT_EQ(refused["skipped_note"], "Send only the follow_up steps again, as their next says, in ONE call; the other steps are done.");
  auto with_skipped = sr::build_step_report({{"results", {{{"status", "refused"}}, {{"status", "not_attempted"}}}}}, {}, true);
  EXPECT_EQ(with_skipped["skipped_note"],
            "Send only the follow_up steps again, as their next says, in ONE call, then the steps in not_attempted; the "
            "other steps are done.");
  // A held press names the refused steps before it (not those refused for a page change).
  auto held = sr::build_step_report(
      {{"results", {{{"status", "refused"}, {"target", "Email"}}, {{"status", "refused"}, {"reason", "page_changed"}, {"target", "X"}},
                    {{"status", "refused"}, {"reason", "held_after_unfilled"}, {"kind", "press"}}}}},
      {}, true);
  EXPECT_EQ(held["follow_up"][2]["next"], "press held: \"Email\", \"press\" first");
}

TEST(StepReport, GoneElementsOfferedAgainByNumberOnlyWhileRefsAreCurrent) {
  const json gone = {{"status", "refused"}, {"reason", "gone"}, {"ref", 9}, {"step", 2},
                     {"candidates", {"12 AXButton \"Save\"", "14 AXLink \"Home\""}}};
  auto current = sr::build_step_report({{"results", {gone}}}, {}, true)["follow_up"][0];
  EXPECT_EQ(current["next"], "re-drawn: send it again by its number in now");
  EXPECT_EQ(current["now"], json::parse(R"([{"id":12,"role":"AXButton","title":"Save"},{"id":14,"role":"AXLink","title":"Home"}])"));
  EXPECT_EQ(current["ref"], 9);
  auto stale = sr::build_step_report({{"results", {gone}}}, {}, false)["follow_up"][0];
  EXPECT_EQ(stale["next"], "re-drawn; now: 12 AXButton \"Save\"; 14 AXLink \"Home\"");
  EXPECT_FALSE(stale.contains("now"));
  EXPECT_FALSE(stale.contains("ref"));
  json mixed = gone;
  mixed["candidates"] = {"12 AXButton \"Save\"", "3 Button \"x\""};
  EXPECT_EQ(sr::build_step_report({{"results", {mixed}}}, {}, true)["follow_up"][0]["next"],
            "re-drawn; now: 12 AXButton \"Save\"; 3 Button \"x\"");
}

TEST(StepReport, Candidates) {
  EXPECT_EQ(sr::parse_candidate("+7 AX \"a b\" "), (json{{"id", 7}, {"role", "AX"}, {"title", "a b"}}));
  for (const char* bad : {"- AXButton \"x\"", "+ AXButton \"x\"", " AXButton \"x\"", "1x AXButton \"x\"", "12 AXButton",
                          "18446744073709551616 AXB \"x\"", "1 AXB x", "1 AXB \"x\" y", "1 Button \"x\""})
    EXPECT_FALSE(sr::parse_candidate(bad)) << bad;
}

TEST(StepReport, LabelsAndPlaceholders) {
  const auto before = view_with(7, "Search");
  EXPECT_EQ(sr::step_label({{"ref", 7}, {"target", "box"}}, before), "Search");
  EXPECT_EQ(sr::step_label({{"ref", 7}, {"target", "box"}}, {}), "box");
  EXPECT_EQ(sr::step_label({{"ref", 7}}, {}), "element 7");
  EXPECT_EQ(sr::step_label({{"kind", ""}}, {}), "");
  EXPECT_EQ(sr::step_label(json::object(), {}), "step");
  EXPECT_EQ(sr::describe_step({{"click", 12}}, 3), (json{{"kind", "click"}, {"ref", 12}, {"status", "not_attempted"}, {"step", 3}}));
  EXPECT_EQ(sr::describe_step({{"scroll", "down"}, {"on", 5}}, 1)["ref"], 5);
  EXPECT_EQ(sr::describe_step({{"press", "Enter"}}, 1), (json{{"kind", "press"}, {"status", "not_attempted"}, {"step", 1}}));
  EXPECT_EQ(sr::describe_step({{"on", "the menu"}}, 2)["target"], "the menu");
  EXPECT_EQ(sr::describe_step({{"fill", 1.5}}, 2)["ref"], 1.5);
}

}  // namespace korvel_browser_step_report_test
