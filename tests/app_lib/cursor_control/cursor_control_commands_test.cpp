// The overlays' cursor-control commands through the program's dispatcher, on a simulated desktop
// with two displays: who may answer, allowing with the pointer on the right display, stopping,
// and the fixed pointer preference.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "app_lib/cursor_control/cursor_control.hpp"
#include "app_lib/cursor_control/cursor_control_commands.hpp"
#include "app_lib/lib/invoke_handler.hpp"
#include "app_lib/owner/owner.hpp"
#include "base/json/text.hpp"
#include "platform/desktop/simulated.hpp"
#include "app_lib/lib/commands/command_test_app.hpp"
#include "shell/app.hpp"

namespace {

namespace cc = app_lib::cursor_control;
using nlohmann::json;
namespace pd = platform::desktop;

class CursorCommands : public ::testing::Test {
 protected:
  CursorCommands() : app(command_test::test_context()), owner(std::make_shared<app_lib::owner::OwnerState>()) {
    app.set_dispatcher(&app_lib::lib::invoke_handler);
    for (const char* label : {"main", "display-1", "display-2"}) {
      shell::WindowOptions o;
      o.label = label;
      EXPECT_TRUE(app.create_window(o));
    }
    app.manage(owner);
    owner->change("display-1");  // epoch 1
    desktop = std::make_shared<pd::Simulated>();
    desktop->set_monitors({pd::Monitor{1, "left", true, {0, 0, 3000, 1800}, {0, 0, 3000, 1760}, 1.5},
                           pd::Monitor{2, "right", false, {3000, 0, 4920, 1080}, {3000, 0, 4920, 1080}, 1.0}});
    desktop->set_cursor(pd::Point{1500, 900});
    pd::set_system_desktop(desktop);
    cc::process_state()->reset();
  }
  ~CursorCommands() override {
    cc::process_state()->reset();
    pd::set_system_desktop(nullptr);
  }

  std::string call(std::string_view window, std::string command, json args = json::object()) {
    auto f = app.invoke(window, std::move(command), std::move(args));
    EXPECT_EQ(f.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    auto r = f.get();
    return r ? base::json::dump(*r) : "error: " + r.error();
  }

  // A pointer request of exec-a waiting on display 1.
  std::string ask() {
    auto c = cc::process_state()->ask_confirmation(app, "exec-a", "click_point", cc::new_cancel_flag(), {10, 10, 1});
    EXPECT_TRUE(c);
    return c ? c->request_id : "";
  }

  json answer(const std::string& id, bool allow, std::uint32_t display = 1, std::uint64_t epoch = 1,
              bool always = false) {
    return json{{"requestId", id}, {"allow", allow}, {"alwaysAllow", always}, {"displayId", display},
                {"ownerEpoch", epoch}};
  }

  shell::App app;
  std::shared_ptr<app_lib::owner::OwnerState> owner;
  std::shared_ptr<pd::Simulated> desktop;
};

TEST_F(CursorCommands, OnlyTheRequestsOverlayWithTheCurrentEpochMayAnswer) {
  const auto id = ask();
  EXPECT_EQ(call("display-2", "cursor_control_respond", answer(id, true)),
            "error: presentation acknowledgement came from the wrong display");
  EXPECT_EQ(call("main", "cursor_control_ready", {{"requestId", id}, {"displayId", 1}, {"ownerEpoch", 1}}),
            "error: presentation acknowledgement came from the wrong display");
  EXPECT_EQ(call("display-1", "cursor_control_respond", answer(id, true, 1, 0)),
            "error: presentation acknowledgement has a stale owner epoch");
  EXPECT_EQ(call("display-2", "cursor_control_respond", answer(id, true, 2)),
            "error: Cursor confirmation belongs to another request or display");
  EXPECT_EQ(call("display-1", "cursor_control_respond", answer("other", true)),
            "error: Cursor confirmation belongs to another request or display");
  EXPECT_FALSE(cc::process_state()->current()->allowed);
}

TEST_F(CursorCommands, AllowNeedsThePointerOnTheConfirmationDisplayAndIsRecordedInLogicalPixels) {
  const auto id = ask();
  EXPECT_EQ(call("display-1", "cursor_control_ready", {{"requestId", id}, {"displayId", 1}, {"ownerEpoch", 1}}),
            "error: Cursor control is not approved");
  desktop->set_cursor(pd::Point{3100, 40});
  EXPECT_EQ(call("display-1", "cursor_control_respond", answer(id, true)),
            "error: Return to the cursor confirmation display before allowing control");
  EXPECT_EQ(call("display-1", "cursor_control_respond", answer(id, true, 1, 1, true)),
            "error: Return to the cursor confirmation display before allowing control");
  desktop->set_cursor(pd::Point{1500, 900});
  EXPECT_EQ(call("display-1", "cursor_control_respond", answer(id, true, 1, 1, true)),
            "error: Persistent physical pointer control is available on macOS only");
  EXPECT_EQ(call("display-1", "cursor_control_respond", answer(id, true)), "null");
  const auto request = cc::process_state()->current();
  EXPECT_TRUE(request->allowed);
  EXPECT_EQ(request->x, 1000);
  EXPECT_EQ(request->y, 600);
  EXPECT_EQ(app.page_events("main").back().json()["phase"], "active");

  const auto events_before = app.page_events("main").size();
  EXPECT_EQ(call("display-1", "cursor_control_ready", {{"requestId", id}, {"displayId", 1}, {"ownerEpoch", 1}}),
            "null");
  EXPECT_TRUE(cc::process_state()->current()->ready);
  EXPECT_EQ(app.page_events("main").size(), events_before);
  EXPECT_EQ(call("display-1", "cursor_control_respond", answer(id, false)),
            "error: Cursor request was already answered");
}

TEST_F(CursorCommands, ADeclineEndsTheRequestAndLaterAnswersFindItGone) {
  const auto id = ask();
  EXPECT_EQ(call("display-1", "cursor_control_respond", answer(id, false, 1, 1, true)), "null");
  EXPECT_EQ(call("display-1", "cursor_control_respond", answer(id, true)), "error: Cursor request has ended");
  EXPECT_EQ(cc::process_state()->check_execution_not_paused("exec-a").error(), cc::kPausedText);
}

TEST_F(CursorCommands, ReadyForANonPointerRequestChangesNothing) {
  auto id = cc::process_state()->begin_action(app, "exec-a", "press_key", 1, cc::new_cancel_flag());
  ASSERT_TRUE(id);
  EXPECT_EQ(call("display-1", "cursor_control_ready", {{"requestId", *id}, {"displayId", 1}, {"ownerEpoch", 1}}),
            "null");
  EXPECT_FALSE(cc::process_state()->current()->ready);
}

// The snapshot is the object the request's last event carried, its position included.
TEST_F(CursorCommands, SnapshotAndStops) {
  EXPECT_EQ(call("main", "cursor_control_snapshot"), "null");
  const auto id = ask();
  EXPECT_EQ(call("main", "cursor_control_snapshot"),
            R"({"requestId":")" + id + R"(","executionId":"exec-a","phase":"confirm","action":"click_point",)" +
                R"("x":10.0,"y":10.0,"displayId":1,"revision":)" + std::to_string(cc::process_state()->change_counter()) +
                R"(,"pointer":true})");
  EXPECT_EQ(call("main", "cursor_control_stop", {{"requestId", id}}),
            "error: Cursor control requires a desktop window");
  EXPECT_EQ(call("display-2", "cursor_control_stop", {{"requestId", "x"}}), "error: Cursor request has ended");
  EXPECT_EQ(call("display-2", "cursor_control_stop", {{"requestId", id}}), "null");
  EXPECT_EQ(call("main", "cursor_control_snapshot"), "null");
  EXPECT_EQ(call("display-1", "cursor_control_stop_execution", {{"executionId", "   "}}),
            "error: Stopping cursor control needs an execution id");
  EXPECT_EQ(call("display-1", "cursor_control_stop_execution", {{"executionId", "exec-z"}}), "null");
  EXPECT_EQ(cc::process_state()->paused(), (std::vector<std::string>{"exec-a", "exec-z"}));
}

TEST_F(CursorCommands, ThePointerPreferenceIsFixed) {
  EXPECT_EQ(call("main", "pointer_control_policy_status"),
            R"({"policy":"ask_every_task","accessibility":false,"postEvent":false})");
  const auto set = [&](std::string_view window, std::string policy, std::uint32_t display) {
    return call(window, "set_pointer_control_policy",
                {{"policy", std::move(policy)}, {"displayId", display}, {"ownerEpoch", 1}});
  };
  EXPECT_EQ(set("display-1", "always_allow", 1), "error: Persistent physical pointer control is available on macOS only");
  EXPECT_EQ(set("display-2", "never_allow", 2), "error: Pointer preferences require the current desktop owner");
  EXPECT_EQ(set("display-2", "never_allow", 1), "error: presentation acknowledgement came from the wrong display");
  EXPECT_TRUE(set("display-1", "sometimes", 1).starts_with("error: invalid args `policy`")) << set("display-1", "sometimes", 1);
}

TEST(PointerPosition, FromTheCursorSnapshot) {
  const std::vector<pd::Monitor> displays = {pd::Monitor{1, "a", true, {}, {}, 1.5},
                                             pd::Monitor{2, "b", false, {}, {}, 0.5}};
  struct Case {
    const char* snapshot;
    const char* expected;
  } cases[] = {
      {R"({"cursor":{"screen_id":1,"x":1500,"y":900}})", "1000,600 on 1"},
      {R"({"cursor":{"screen_id":2,"x":10,"y":20.5}})", "10,20.5 on 2"},   // factor below 1 counts as 1
      {R"({"cursor":{"screen_id":7,"x":10,"y":20}})", "10,20 on 7"},       // unknown display: 1
      {R"({"cursor":{"screen_id":null,"x":10,"y":20}})", "The current pointer display is unavailable"},
      {R"({"cursor":{"screen_id":-1,"x":10,"y":20}})", "The current pointer display is unavailable"},
      {R"({"cursor":{"screen_id":4294967296,"x":10,"y":20}})", "The current pointer display is unavailable"},
      {R"({"cursor":{"screen_id":1.0,"x":10,"y":20}})", "The current pointer display is unavailable"},
      {R"({"cursor":{"screen_id":1,"y":20}})", "Pointer x is unavailable"},
      {R"({"cursor":{"screen_id":1,"x":"1","y":20}})", "Pointer x is unavailable"},
      {R"({"cursor":{"screen_id":1,"x":1}})", "Pointer y is unavailable"},
      {R"({})", "The current pointer display is unavailable"},
  };
  for (const auto& c : cases) {
    auto p = cc::pointer_position_from(json::parse(c.snapshot), displays);
    const std::string got = p ? fmt::format("{},{} on {}", p->x, p->y, p->display_id) : p.error();
    EXPECT_EQ(got, c.expected) << c.snapshot;
  }
}

}  // namespace
