// route_outcome's prepared steps (refusals in their order, the lane by the element's recorded
// actions, the display that holds the centre), the route records and the capability list, the
// median of recorded latencies, and the table of each execution's current application.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app_lib/companion_core/desktop_execution_targets.hpp"
#include "app_lib/companion_core/desktop_interaction_metrics.hpp"
#include "app_lib/companion_core/desktop_outcome_prepare_windows.hpp"
#include "app_lib/companion_core/desktop_outcome_router.hpp"
#include "app_lib/cursor_control/cursor_control.hpp"
#include "app_lib/desktop_text_windows.hpp"
#include "app_lib/lib/commands/command_test_app.hpp"
#include "base/async/test_loop.hpp"
#include "platform/desktop/simulated.hpp"

namespace outcome_routes_test {

using namespace app_lib::companion_core;
using nlohmann::json;
namespace reg = desktop_semantic_registry;

struct Outcomes : ::testing::Test {
  base::async::TestLoop loop;
  shell::App app{command_test::test_context()};
  std::shared_ptr<app_lib::cursor_control::CursorControlState> cursor =
      std::make_shared<app_lib::cursor_control::CursorControlState>(loop.clock(), loop.executor());
  reg::SemanticSnapshotRegistry registry{loop.clock()};
  platform::desktop::Simulated desktop;
  reg::Owner owner{"exec", std::nullopt};

  Outcomes() {
    platform::desktop::Monitor left, right;
    left.id = 7;
    left.frame = {0, 0, 100, 100};
    right.id = 8;
    right.frame = {100, 0, 200, 100};
    desktop.set_monitors({left, right});
    admit();
  }
  void admit(std::optional<std::array<double, 4>> bounds = std::array<double, 4>{10, 20, 1, 10},
             std::vector<std::string> actions = {"invoke"}, bool secure = false) {
    reg::Admission a;
    a.snapshot_id = "snap";
    a.owner = owner;
    a.window_id = "40:1";
    a.pid = 40;
    reg::IdentityRecord element;
    element.role = "Button";
    element.bounds = bounds;
    element.actions = std::move(actions);
    element.secure = secure;
    a.elements.push_back({element, "e1", {0}, std::nullopt});
    ASSERT_TRUE(registry.admit_snapshot(std::move(a), desktop_actions::ReadPurpose::tree));
  }
  std::expected<json, std::string> prepare(json params) {
    auto outcome = desktop_actions::parse_outcome(params);
    if (!outcome) return std::unexpected(outcome.error());
    return desktop_outcome_prepare_windows::prepare_outcome({*cursor, registry, desktop}, owner, *outcome);
  }
  static json target() { return {{"snapshot_id", "snap"}, {"element_id", "e1"}, {"window_id", "40:1"}}; }
};

TEST_F(Outcomes, PressAndMenuStepsAimAtTheRecordedCentre) {
  auto press = prepare({{"outcome", "press_control"}, {"target", target()}});
  ASSERT_TRUE(press) << press.error();
  EXPECT_EQ((*press)["status"], "ready");
  EXPECT_EQ((*press)["requires_foreground"], true);
  EXPECT_EQ((*press)["step"].dump(),
            R"({"background":false,"button":"left","click_count":1,"global_point":{"display_id":7,"x":10.5,"y":25.0},)"
            R"("kind":"click","semantic_target":{"element_id":"e1","snapshot_id":"snap","window_id":"40:1"}})");
  EXPECT_EQ((*press)["route"]["id"], "ui_automation.press");
  auto menu = prepare({{"outcome", "show_menu"}, {"target", target()}});
  ASSERT_TRUE(menu);
  EXPECT_EQ((*menu)["step"]["button"], "right");
  EXPECT_EQ((*menu)["route"]["id"], "physical.click");
  EXPECT_EQ((*menu)["route"]["moves_system_cursor"], true);
}

TEST_F(Outcomes, ScrollTakesTheAccessibilityLaneOnlyForAScrollableElement) {
  json scroll = {{"outcome", "scroll"}, {"target", target()}, {"direction", "down"}, {"amount", "page"}};
  auto pointer = prepare(scroll);
  ASSERT_TRUE(pointer);
  EXPECT_EQ((*pointer)["route"]["id"], "physical.scroll");
  EXPECT_EQ((*pointer)["step"]["amount"], "page");
  admit(std::array<double, 4>{10, 20, 1, 10}, {"scroll"});
  auto native = prepare(scroll);
  ASSERT_TRUE(native);
  EXPECT_EQ((*native)["route"]["id"], "ui_automation.scroll");
}

TEST_F(Outcomes, RefusalsComeInTheirOrder) {
  std::string long_text;
  for (int i = 0; i < 10000; ++i) long_text += "\xF0\x9F\x98\x80";
  EXPECT_TRUE(prepare({{"outcome", "insert_text"}, {"target", target()}, {"text", long_text}}));
  EXPECT_EQ(prepare({{"outcome", "insert_text"}, {"target", target()}, {"text", long_text + "x"}}).error(),
            "insert_text requires 1 to 10000 characters");
  EXPECT_EQ(prepare({{"outcome", "insert_text"}, {"target", target()}, {"text", ""}, {"background", true}}).error(),
            "insert_text requires 1 to 10000 characters");
  EXPECT_TRUE(prepare({{"outcome", "press_control"}, {"target", target()}, {"text", "x"}}).error().starts_with(
      "invalid desktop tool parameters: "));
  json stale = {{"snapshot_id", "gone"}, {"element_id", "e1"}, {"window_id", "40:1"}};
  EXPECT_EQ(prepare({{"outcome", "press_control"}, {"target", stale}, {"background", true}}).error(),
            "background is not available on Windows; send the entry without background");
  EXPECT_EQ(prepare({{"outcome", "scroll"}, {"target", stale}, {"direction", "up"}, {"amount", "edge"}, {"background", true}})
                .error(),
            "scrolling to an edge or an element needs a macOS browser page's element; no input was dispatched");
  json other_window = target();
  other_window["window_id"] = "40:2";
  EXPECT_EQ(prepare({{"outcome", "press_control"}, {"target", other_window}}).error(),
            "semantic target window does not match its snapshot");
  admit(std::nullopt);
  EXPECT_EQ(prepare({{"outcome", "press_control"}, {"target", target()}}).error(), "outcome target has no bounds");
  admit(std::array<double, 4>{10, 20, 0, 10});
  EXPECT_EQ(prepare({{"outcome", "press_control"}, {"target", target()}}).error(), "outcome target bounds are invalid");
  admit(std::array<double, 4>{10, 20, 1, 10}, {}, true);
  EXPECT_EQ(prepare({{"outcome", "press_control"}, {"target", target()}}).error(),
            "outcome target is unreadable, secure, or disabled; inspect fresh UI state");
  // A centre on the first display's right edge is the second display's; past the last one, none.
  admit(std::array<double, 4>{99, 0, 2, 10});
  EXPECT_EQ((*prepare({{"outcome", "press_control"}, {"target", target()}}))["step"]["global_point"]["display_id"], 8);
  admit(std::array<double, 4>{199, 0, 2, 10});
  EXPECT_EQ(prepare({{"outcome", "press_control"}, {"target", target()}}).error(),
            "outcome target is outside available displays");
  auto id = cursor->begin_action(app, "exec", "press_key", 7, app_lib::cursor_control::new_cancel_flag());
  ASSERT_TRUE(id);
  cursor->finish_request(true);
  EXPECT_EQ(prepare({{"outcome", "press_control"}, {"target", target()}}).error(), app_lib::cursor_control::kPausedText);
}

// One interaction carried out on `route`, taking `ms` milliseconds.
void record_route(const char* route, int ms) {
  desktop_interaction_metrics::InteractionMetricsGuard guard;
  guard.arm();
  desktop_interaction_metrics::record_interaction(guard, {{"route_id", route}}, std::chrono::milliseconds(ms));
}

TEST_F(Outcomes, CursorControlActivityMarksOnlyTheCurrentSession) {
  auto flag = app_lib::cursor_control::new_cancel_flag();
  auto id = cursor->begin_action(app, "exec", "scroll_at", 7, flag);
  ASSERT_TRUE(id);
  const auto before = cursor->change_counter();
  app_lib::desktop_text_windows::cursor_control_activity(*cursor, "another-session", false);
  EXPECT_EQ(cursor->change_counter(), before);
  app_lib::desktop_text_windows::cursor_control_activity(*cursor, *id, true);
  EXPECT_EQ(cursor->change_counter(), before + 1);
  EXPECT_EQ(cursor->current()->phase, app_lib::cursor_control::Phase::active);
  EXPECT_FALSE(cursor->current()->cancel_token);  // the session's handle was released
  EXPECT_FALSE(flag->load());
  app_lib::desktop_text_windows::cursor_control_activity(*cursor, *id, false);
  EXPECT_FALSE(cursor->current());
  const auto idle = cursor->change_counter();
  app_lib::desktop_text_windows::cursor_control_activity(*cursor, *id, false);
  EXPECT_EQ(cursor->change_counter(), idle);
}

TEST(OutcomeRoutes, CapabilitiesInTheirOrderWithSortedKeys) {
  for (auto ms : {30, 10, 20}) record_route("physical.click", ms);
  const auto caps = desktop_outcome_router::outcome_capabilities();
  std::vector<std::string> ids;
  for (const auto& c : caps["capabilities"]) ids.push_back(c["outcome"].get<std::string>() + " " + c["id"].get<std::string>());
  EXPECT_EQ(ids, (std::vector<std::string>{"press_control ui_automation.press", "insert_text ui_automation.insert_text",
                                           "scroll ui_automation.scroll", "press_control physical.click",
                                           "insert_text physical.paste", "scroll physical.scroll", "show_menu physical.click"}));
  EXPECT_EQ(caps["capabilities"][3]["measured_p50_ms"], 20);
  EXPECT_EQ(caps["capabilities"][6]["measured_p50_ms"], 20);
  EXPECT_TRUE(caps["capabilities"][0]["measured_p50_ms"].is_null());
  EXPECT_EQ(caps["capabilities"][1]["changes_focus"], true);
  EXPECT_EQ(caps["capabilities"][4]["changes_focus"], false);
  EXPECT_EQ(caps["capabilities"][4]["clipboard_use"], true);
  EXPECT_FALSE(caps["capabilities"][3].contains("preconditions"));
  EXPECT_EQ(caps["capabilities"][0].dump(),
            R"({"availability":"implemented_on_this_platform","capability_revalidation":"before_input",)"
            R"("changes_focus":false,"clipboard_use":false,"estimated_latency_ms":175,"id":"ui_automation.press",)"
            R"("lane":"accessibility","measured_p50_ms":null,"moves_system_cursor":false,"outcome":"press_control",)"
            R"("permission_status":"not_checked","permission_status_tool":"desktop_interact look:{what:'state', )"
            R"(include:['permissions']}","preconditions":["fresh execution-owned UI Automation target",)"
            R"("unchanged window and element identity","enabled non-password control; admitted visible )"
            R"(desktop_interact presentation"],"rank":2,"verification_expectation":)"
            R"("semantic_evidence_or_fresh_visual_inspection"})");
  EXPECT_EQ(caps["ranking"], "stable capability preference; not a measured latency guarantee");
}

TEST(OutcomeRoutes, MedianIsTheNearestRank) {
  using desktop_interaction_metrics::measured_p50_ms;
  EXPECT_EQ(measured_p50_ms("browser.dom.press"), std::nullopt);
  for (auto ms : {40, 10, 30, 20}) record_route("browser.dom.press", ms);
  EXPECT_EQ(measured_p50_ms("browser.dom.press"), 20u);
  record_route("browser.dom.scroll", 7);
  EXPECT_EQ(measured_p50_ms("browser.dom.scroll"), 7u);
  for (int i = 0; i < 200; ++i) record_route("browser.dom.fill", i < 100 ? 1000 : 5);
  EXPECT_EQ(measured_p50_ms("browser.dom.fill"), 5u);  // only the latest 128 count
}

TEST(OutcomeRoutes, ViewMovedNoticeWithAndWithoutDisplay) {
  shell::App app{command_test::test_context()};
  shell::WindowOptions o;
  o.label = "main";
  ASSERT_TRUE(app.create_window(o));
  desktop_outcome_prepare_windows::emit_agent_view_moved(app, "exec", std::nullopt, 5);
  desktop_outcome_prepare_windows::emit_agent_view_moved(app, "exec", 3u, 6);
  std::vector<std::string> got;
  for (const auto& e : app.page_events("main"))
    if (e.name == desktop_outcome_prepare_windows::kAgentViewMovedEvent) got.push_back(e.json().dump());
  EXPECT_EQ(got, (std::vector<std::string>{R"({"displayId":null,"executionId":"exec","since":5})",
                                           R"({"displayId":3,"executionId":"exec","since":6})"}));
}

TEST(ExecutionTargets, ResultsNameTheApplication) {
  using desktop_execution_targets::AppTarget;
  using desktop_execution_targets::ProcessTarget;
  std::vector<std::uint32_t> looked_up;
  desktop_execution_targets::ExecutionTargetTable table([&](std::uint32_t pid) -> std::optional<std::string> {
    looked_up.push_back(pid);
    return "/usr/bin/app" + std::to_string(pid);
  });
  auto record = [&](std::string id, std::string action, json result) { table.record_execution_target(id, action, result); };
  record("a", "click_point", {{"target_pid", 4242}});
  EXPECT_EQ(table.lookup("a"), desktop_execution_targets::ExecutionTarget(ProcessTarget{4242, "/usr/bin/app4242"}));
  record("a", "click_point", {{"target_pid", 3000000000u}, {"window_id", "77:2"}});
  EXPECT_EQ(table.lookup("a"), desktop_execution_targets::ExecutionTarget(ProcessTarget{77, "/usr/bin/app77"}));
  record("a", "click_point", {{"window_id", "x:1"}, {"target_window_id", "-5:1"}});
  EXPECT_EQ(table.lookup("a"), desktop_execution_targets::ExecutionTarget(ProcessTarget{-5, std::nullopt}));
  record("a", "click_point", {{"window_id", "12"}, {"app_name", "  Editor "}});
  EXPECT_EQ(table.lookup("a"), desktop_execution_targets::ExecutionTarget(AppTarget{"Editor"}));
  record("a", "click_point", {{"app_name", "   "}, {"app", "Mail"}});
  EXPECT_EQ(table.lookup("a"), desktop_execution_targets::ExecutionTarget(AppTarget{"Mail"}));
  record("a", "get_field_text", {{"status", "ok"}});
  EXPECT_TRUE(table.lookup("a"));
  record("a", "select_text", {{"status", "ok"}});
  EXPECT_FALSE(table.lookup("a"));
  table.record_execution_target(std::nullopt, "click_point", {{"app", "Mail"}});
  EXPECT_EQ(table.size(), 0u);
  EXPECT_EQ(looked_up, (std::vector<std::uint32_t>{4242, 77}));
}

TEST(ExecutionTargets, KeepsTheLatest256Executions) {
  desktop_execution_targets::ExecutionTargetTable table([](std::uint32_t) { return std::nullopt; });
  for (int i = 0; i < 257; ++i) table.record_execution_target("e" + std::to_string(i), "click_point", {{"app", "A"}});
  EXPECT_FALSE(table.lookup("e0"));
  EXPECT_TRUE(table.lookup("e1"));
  table.record_execution_target("e1", "click_point", {{"app", "B"}});  // moves to the back
  table.record_execution_target("e257", "click_point", {{"app", "A"}});
  EXPECT_TRUE(table.lookup("e1"));
  EXPECT_FALSE(table.lookup("e2"));
  EXPECT_EQ(table.size(), 256u);
}

}  // namespace outcome_routes_test
