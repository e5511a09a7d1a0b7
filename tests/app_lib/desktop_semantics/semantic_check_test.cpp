// The check every action on a snapshot element runs first (cancel flag, registry, window id, live
// window, the walk along the recorded path, the window's and the element's identity), the
// preconditions of acting on the element, and the visibility check before a pointer action.
#include "semantic_fixture.hpp"

namespace semantic_check_test {

using namespace app_lib::companion_core;
using namespace app_lib::companion_core::desktop_semantic_actions_uia;
using semantic_fixture::BoxD;
using semantic_fixture::ElementProperties;
using semantic_fixture::WindowFacts;

struct SemanticCheck : semantic_fixture::SemanticDesktop {
  std::expected<Relocated, std::string> check(SemanticTargetParams params, CancelFlag cancel = nullptr) {
    auto checked = check_target(context, params, owner, cancel);
    if (!checked) return std::unexpected(checked.error());
    return relocate(desktop, checked->window.hwnd, checked->target, kTimeoutMs);
  }
  std::string error(SemanticTargetParams params, CancelFlag cancel = nullptr) {
    auto r = check(std::move(params), std::move(cancel));
    return r ? std::string("ok") : r.error();
  }
};

TEST_F(SemanticCheck, TheChecksInTheirOrder) {
  auto cancel = std::make_shared<std::atomic<bool>>(true);
  EXPECT_EQ(error({"gone", "e1", "40:1"}, cancel), "this action was cancelled before it ran");
  EXPECT_EQ(error({"gone", "e1", "40:2"}),
            "semantic snapshot is stale: it was replaced by a later read of the same window, or its execution has ended; "
            "call desktop_interact look:{what:'tree'} again");
  EXPECT_EQ(error({"snap", "e9", "40:2"}), "element_id is not part of this semantic snapshot");
  EXPECT_EQ(error({"snap", "e1", "40:2"}), "semantic target window does not match its snapshot");
  EXPECT_EQ(check_target(context, target(), {"other", std::nullopt}, nullptr).error(),
            "semantic snapshot belongs to another execution");
  EXPECT_EQ(check_target(context, target(), {"exec", std::string("second")}, nullptr).error(),
            "semantic snapshot belongs to another execution");
  EXPECT_EQ(error(target()), "ok");
  desktop.close(form);
  EXPECT_EQ(error(target()), "semantic target window has closed; refresh the UI tree");
}

TEST_F(SemanticCheck, SnapshotsExpireAfterNinetySecondsWithoutUse) {
  clock.advance(std::chrono::seconds(89));
  EXPECT_EQ(error(target()), "ok");
  clock.advance(std::chrono::seconds(90));
  EXPECT_EQ(error(target()), "ok");  // exactly 90 s after the last use
  clock.advance(std::chrono::seconds(91));
  EXPECT_EQ(error(target()),
            "semantic snapshot is stale: it expired after 90s; call desktop_interact look:{what:'tree'} again");
}

TEST_F(SemanticCheck, AnotherProcessOrThisProgramsWindow) {
  desktop.update(form, [](WindowFacts& f) { f.pid = 41; });
  // The id names process 40's window; it is gone, and a window of process 41 does not take its id.
  EXPECT_EQ(error(target()), "semantic target window has closed; refresh the UI tree");
  desktop.update(form, [](WindowFacts& f) { f.pid = 40; });
  desktop.set_process(40, {.image_path = std::string("/usr/bin/korvel-desktop"), .app_name = std::string("korvel-desktop")});
  EXPECT_EQ(error(target()), "that window belongs to Korvel and cannot be controlled");
}

TEST_F(SemanticCheck, TheWalkAlongThePath) {
  admit(root, {});
  auto at_root = check(target());
  ASSERT_TRUE(at_root) << at_root.error();
  EXPECT_EQ(at_root->depth, 0);
  EXPECT_EQ(at_root->state.control_type, "Window");

  admit(button, {4294967296ull});
  EXPECT_EQ(error(target()), "no element at position 4294967296 of its parent any more; refresh the UI tree");
  admit(button, {1});
  tree->fail_children(root, platform::desktop::CallError{platform::desktop::CallFault::Gone, "gone"});
  EXPECT_EQ(error(target()), "the element is no longer reachable in this window; refresh the UI tree");
  tree->fail_children(root, std::nullopt);
  // Each step is checked against the deadline.
  tree->on_call([&] { desktop.sleep_for(std::chrono::milliseconds(1500)); });
  EXPECT_EQ(error(target()), "this window took too long to answer");
}

TEST_F(SemanticCheck, IdentityOfTheWindowAndTheElement) {
  tree->update(button, [](ElementProperties& p) { p.name = "Discard"; });
  EXPECT_EQ(error(target()), "that element changed since it was inspected; refresh the UI tree");
  tree->update(button, [](ElementProperties& p) {
    p.name = "Save";
    p.value_pattern = true;
    p.value = "typed since";  // the value is not part of the identity
  });
  EXPECT_EQ(error(target()), "ok");
  tree->update(button, [](ElementProperties& p) { p.class_name = "Other"; });
  EXPECT_EQ(error(target()), "that element changed since it was inspected; refresh the UI tree");
  tree->update(button, [](ElementProperties& p) { p.class_name.reset(); });
  tree->update(root, [](ElementProperties& p) { p.name = "Renamed"; });  // the window's title is not compared
  EXPECT_EQ(error(target()), "ok");
  tree->update(root, [](ElementProperties& p) { p.automation_id = "main"; });
  EXPECT_EQ(error(target()), "that window changed since it was inspected; refresh the UI tree");
}

TEST_F(SemanticCheck, AWindowWidenedKeepsARightAlignedButton) {
  tree->update(root, [](ElementProperties& p) { p.bounds = BoxD{0, 0, 500, 300}; });
  tree->update(button, [](ElementProperties& p) { p.bounds = BoxD{200, 100, 260, 120}; });
  EXPECT_EQ(error(target()), "ok");
  tree->update(button, [](ElementProperties& p) { p.bounds = BoxD{150, 100, 260, 120}; });
  EXPECT_EQ(error(target()), "that element changed since it was inspected; refresh the UI tree");
}

TEST_F(SemanticCheck, Preconditions) {
  auto state = [&] {
    auto r = check(target());
    EXPECT_TRUE(r) << r.error();
    return r ? r->state : UiaElementState{};
  };
  auto checked = context.registry.check_snapshot("snap", "e1", owner);
  ASSERT_TRUE(checked);
  EXPECT_EQ(check_preconditions(desktop, *checked, state()).value(), std::nullopt);
  auto s = state();
  s.enabled.reset();
  EXPECT_EQ(check_preconditions(desktop, *checked, s).error(), "that control is disabled");
  s.is_password = true;
  EXPECT_EQ(check_preconditions(desktop, *checked, s).error(), kPasswordRefusal);
  s = state();
  s.offscreen = true;
  EXPECT_EQ(check_preconditions(desktop, *checked, s).error(), "that control is not on screen right now; reveal it and inspect again");
  s = state();
  s.bounds.reset();  // a zero-width rectangle reads as none
  EXPECT_EQ(check_preconditions(desktop, *checked, s).error(), "that control is not on screen right now; reveal it and inspect again");
  desktop.add_window(WindowFacts{.pid = 50, .visible = true, .title = "Editor", .frame = platform::desktop::Rect{50, 50, 300, 200}});
  EXPECT_EQ(check_preconditions(desktop, *checked, state()).value(), std::optional<std::string>("Editor"));
}

TEST_F(SemanticCheck, VisualClickHint) {
  UiaElementState s;
  s.bounds = app_lib::windows_ui_tree::NodeBounds{100, 100, 60, 20};
  EXPECT_EQ(visual_click_hint("the application refused the press: no", s), "the application refused the press: no");
  EXPECT_EQ(visual_click_hint("this element does not advertise a press; use a visual click", s),
            "this element does not advertise a press; use a visual click at global_point x=130 y=110, which is the centre "
            "of this element - use those coordinates rather than reading a position off a screenshot");
  s.actions = {"setvalue"};
  s.bounds->height = 60;
  EXPECT_TRUE(visual_click_hint("x; use a visual click", s)
                  .starts_with("x; use a visual click at global_point x=112 y=112, which is the FIRST LINE of this field"));
  s.offscreen = true;
  EXPECT_EQ(visual_click_hint("x; use a visual click", s), "x; use a visual click");
}

TEST_F(SemanticCheck, VisibilityBeforeAPointerAction) {
  // The semantic pointer worker: the target's checks, then its visibility.
  auto visible = [&] { return desktop_semantics_uia_bounds::semantic_pointer_target(desktop, registry, target(), owner); };
  auto ok = visible();
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->pid, 40u);
  EXPECT_EQ((std::array<double, 4>{ok->x, ok->y, ok->width, ok->height}), (std::array<double, 4>{100, 100, 60, 20}));
  // A pop-up of the same program over the button is fine.
  auto popup = desktop.add_window(WindowFacts{.pid = 40, .visible = true, .owned = true, .frame = platform::desktop::Rect{90, 90, 200, 200}});
  EXPECT_TRUE(visible());
  desktop.close(popup);
  // Another application's window over the button: the form is raised and the button aimed at.
  const auto editor =
      desktop.add_window(WindowFacts{.pid = 50, .visible = true, .title = "Editor", .frame = platform::desktop::Rect{50, 50, 300, 200}});
  auto uncovered = visible();
  ASSERT_TRUE(uncovered) << uncovered.error();
  EXPECT_EQ(uncovered->pid, 40u);
  EXPECT_EQ(desktop.foreground_window(), form);
  // A form that will not come to the front leaves the button covered: refused.
  desktop.bring_to_top(editor);
  desktop.refuse_foreground(form);
  EXPECT_EQ(visible().error(),
            "semantic target is behind Editor; do not retry this - ask the user to move or close Editor, and do not fall "
            "back to a screenshot for a control the tree already describes");
  tree->update(button, [](ElementProperties& p) { p.enabled = false; });
  EXPECT_EQ(visible().error(), "semantic fallback target became disabled");
  EXPECT_EQ(desktop_semantics_uia_bounds::semantic_pointer_target(desktop, registry, target(), {"other", std::nullopt}).error(),
            "semantic snapshot belongs to another execution");
  desktop.close(form);
  EXPECT_EQ(visible().error(), "semantic target window has closed; refresh the UI tree");
}

}  // namespace semantic_check_test
