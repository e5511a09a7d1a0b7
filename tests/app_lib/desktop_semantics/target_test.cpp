// Re-validating a semantic target before an action, on the simulated desktop and tree: the
// snapshot and window checks, the live path walk, identity and bounds, password fields, and
// uncovering a covered element (refused when another process's window still holds its centre).
#include <gtest/gtest.h>
#include <unistd.h>

#include "app_lib/companion_core/desktop_semantics_uia_bounds.hpp"
#include "platform/desktop/simulated.hpp"
#include "platform/desktop/simulated_tree.hpp"

namespace target_test {

using namespace app_lib::companion_core;
using namespace app_lib::companion_core::desktop_semantics_uia_bounds;
using platform::desktop::BoxD;
using platform::desktop::ElementProperties;
using platform::desktop::WindowFacts;

ElementProperties props(int type, std::string name, std::optional<BoxD> box) {
  ElementProperties p;
  p.control_type = type;
  p.name = std::move(name);
  p.bounds = box;
  p.enabled = true;
  return p;
}

struct Target : ::testing::Test {
  platform::desktop::Simulated desktop;
  std::shared_ptr<platform::desktop::SimulatedTree> tree = std::make_shared<platform::desktop::SimulatedTree>();
  base::async::ManualClock clock;
  desktop_semantic_registry::SemanticSnapshotRegistry registry{clock};
  desktop_semantic_registry::Owner owner{"exec", std::nullopt};
  platform::desktop::WindowHandle form = 0;
  std::uint64_t root = 0, button = 0;

  Target() {
    desktop.set_accessibility(tree);
    desktop.set_process(40, {.image_path = std::string("/usr/bin/form"), .app_name = std::string("Form")});
    desktop.set_process(50, {.image_path = std::string("/usr/bin/editor"), .app_name = std::string("Editor")});
    form = desktop.add_window(WindowFacts{.pid = 40, .visible = true, .class_name = "Form", .title = "Form",
                                          .frame = platform::desktop::Rect{0, 0, 400, 300}});
    root = tree->add(props(50032, "Form", BoxD{0, 0, 400, 300}));
    tree->add(props(50020, "label", BoxD{0, 0, 10, 10}), root);
    button = tree->add(props(50000, "Save", BoxD{100, 100, 160, 120}), root);
    tree->set_window_root(form, root);
    admit({1});
  }
  void admit(std::vector<std::uint64_t> path) {
    desktop_semantic_registry::Admission a;
    a.snapshot_id = "snap";
    a.owner = owner;
    a.window_id = "40:1";
    a.pid = 40;
    a.window = element_record(app_lib::windows_ui_tree::element_actions_and_states(props(50032, "Form", BoxD{0, 0, 400, 300}),
                                                                                 std::nullopt, 0, {}));
    auto node = app_lib::windows_ui_tree::element_actions_and_states(props(50000, "Save", BoxD{100, 100, 160, 120}), 0, 1, path);
    a.elements.push_back({element_record(node), "e1", path, std::nullopt});
    ASSERT_TRUE(registry.admit_snapshot(std::move(a), desktop_actions::ReadPurpose::tree));
  }
  std::expected<LocatedElement, std::string> locate(const std::string& window_id = "40:1") {
    auto valid = validate_target_window(desktop, registry, {"snap", "e1", window_id}, owner);
    if (!valid) return std::unexpected(valid.error());
    return locate_element(desktop, valid->window.hwnd, valid->target);
  }
};

TEST_F(Target, WindowChecks) {
  EXPECT_EQ(locate("40:2").error(), "semantic target window does not match its snapshot");
  EXPECT_EQ(validate_target_window(desktop, registry, {"snap", "e1", "40:1"}, {"other", std::nullopt}).error(),
            "semantic snapshot belongs to another execution");
  desktop.close(form);
  EXPECT_EQ(locate().error(), "semantic target window has closed; refresh the UI tree");
}

TEST_F(Target, TheLiveElementAndItsBounds) {
  auto found = locate();
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(found->x, 100);
  EXPECT_EQ(found->width, 60);

  tree->update(button, [](ElementProperties& p) { p.bounds = BoxD{100, 100, 100, 120}; });
  EXPECT_EQ(locate().error(), "semantic element bounds are invalid");
  tree->update(button, [](ElementProperties& p) { p.bounds.reset(); });
  EXPECT_EQ(locate().error(), "semantic element is no longer visible on screen");
  tree->update(button, [](ElementProperties& p) {
    p.bounds = BoxD{100, 100, 160, 120};
    p.name = "Discard";
  });
  EXPECT_EQ(locate().error(), "semantic element changed; refresh the UI tree");
  tree->update(button, [](ElementProperties& p) { p.is_password = true; });
  EXPECT_TRUE(locate().error().starts_with("this is a password field, and Korvel does not fill password fields"));
  tree->update(root, [](ElementProperties& p) { p.control_type = 50033; });
  EXPECT_EQ(locate().error(), "semantic target window changed; refresh the UI tree");
}

TEST_F(Target, APathBeyondTheChildren) {
  admit({3});
  EXPECT_EQ(locate().error(), "the element is no longer at position 3 of its parent; refresh the UI tree");
}

TEST_F(Target, UncoveringRaisesTheWindowOrRefuses) {
  auto valid = validate_target_window(desktop, registry, {"snap", "e1", "40:1"}, owner);
  ASSERT_TRUE(valid);
  auto element = locate_element(desktop, valid->window.hwnd, valid->target);
  ASSERT_TRUE(element);
  EXPECT_EQ(centre_process(desktop, *element), 40u);

  auto editor = desktop.add_window(WindowFacts{.pid = 50, .visible = true, .title = "Editor",
                                               .frame = platform::desktop::Rect{50, 50, 300, 200}});
  EXPECT_EQ(centre_process(desktop, *element), 50u);
  EXPECT_EQ(blocker_name(desktop, 50), "Editor");
  EXPECT_EQ(blocker_name(desktop, 77), "another window");
  auto uncovered = uncover_target(desktop, valid->window, valid->target, "Editor");
  ASSERT_TRUE(uncovered) << uncovered.error();
  EXPECT_EQ(centre_process(desktop, *uncovered), 40u);

  // The window cannot come forward: the element's centre is still on the editor, so no action.
  desktop.bring_to_top(editor);
  desktop.set_foreground(editor);
  desktop.refuse_foreground(form);
  EXPECT_EQ(uncover_target(desktop, valid->window, valid->target, "Editor").error(),
            "semantic target is behind Editor; do not retry this - ask the user to move or close Editor, and do not fall "
            "back to a screenshot for a control the tree already describes");
  EXPECT_EQ(log_covered(false, *element, covered_refusal("Editor"), "40:1", "Editor").error(), covered_refusal("Editor"));

  // Raised, but the element's centre now lies outside every window.
  desktop.refuse_foreground(form, false);
  desktop.close(editor);
  desktop.update(form, [](WindowFacts& f) { f.frame = platform::desktop::Rect{0, 0, 50, 50}; });
  EXPECT_EQ(uncover_target(desktop, valid->window, valid->target, "Editor").error(),
            "semantic target is not on any visible window");
  EXPECT_TRUE(log_covered(true, *element, covered_refusal("Editor"), "40:1", "Editor"));
}

TEST_F(Target, ARaiseThatRenumbersTheWindowFails) {
  auto valid = validate_target_window(desktop, registry, {"snap", "e1", "40:1"}, owner);
  ASSERT_TRUE(valid);
  // The window comes forward under another process id.
  desktop.at(std::chrono::milliseconds(10), [&](platform::desktop::Simulated& d) {
    d.update(form, [](WindowFacts& f) { f.pid = 41; });
  });
  EXPECT_EQ(uncover_target(desktop, valid->window, valid->target, "Editor").error(),
            "semantic target window came to the front, but its window id changed; it is now 41:1 and 40:1 no longer names "
            "it - read the UI tree again and use the new id");
  // The window goes away while it is being raised.
  desktop.update(form, [](WindowFacts& f) { f.pid = 40; });
  desktop.set_foreground(std::nullopt);
  desktop.at(std::chrono::milliseconds(10), [&](platform::desktop::Simulated& d) { d.close(form); });
  EXPECT_EQ(uncover_target(desktop, valid->window, valid->target, "Editor").error(),
            "semantic target window could not be brought to the front, and its window id changed and can no longer be "
            "identified - another application is holding the foreground; read the UI tree again for the new id, and wait "
            "rather than retrying this");
}

TEST_F(Target, TheElementKeepsItsPlaceInItsWindow) {
  auto moved = [&](BoxD window_box, BoxD button_box) {
    tree->update(root, [&](ElementProperties& p) { p.bounds = window_box; });
    tree->update(button, [&](ElementProperties& p) { p.bounds = button_box; });
    return locate();
  };
  // The window moved with the element inside it; a wider window keeps a right-anchored element.
  EXPECT_TRUE(moved(BoxD{50, 20, 450, 320}, BoxD{150, 120, 210, 140}));
  EXPECT_TRUE(moved(BoxD{0, 0, 500, 300}, BoxD{200, 100, 260, 120}));
  EXPECT_TRUE(moved(BoxD{0, 0, 400, 300}, BoxD{102, 101, 162, 121}));
  // Same window, the element somewhere else.
  EXPECT_EQ(moved(BoxD{0, 0, 400, 300}, BoxD{100, 140, 160, 160}).error(), "semantic element changed; refresh the UI tree");
  tree->update(button, [](ElementProperties& p) {
    p.bounds = BoxD{100, 100, 160, 120};
    p.help_text = "Saves the form";
  });
  EXPECT_EQ(locate().error(), "semantic element changed; refresh the UI tree");
}

TEST(SameElement, MarksAndRootsDecideFirst) {
  IdentityRecord window{.bounds = std::array<double, 4>{0, 0, 400, 300}, .role = "Window", .first_text = "main"};
  IdentityRecord element{.bounds = std::array<double, 4>{10, 10, 50, 20}, .role = "Button", .title = "Save"};
  EXPECT_TRUE(same_element(element, element, window, window));
  auto secure = element;
  secure.secure = true;
  EXPECT_FALSE(same_element(secure, secure, window, window));
  auto unmarked = window;
  unmarked.no_compare = true;
  EXPECT_FALSE(same_element(element, element, window, unmarked));
  auto renamed = window;
  renamed.first_text = "other";
  EXPECT_FALSE(same_element(element, element, window, renamed));
  // A window without bounds: the element is compared where it stands on screen.
  auto boxless = window;
  boxless.bounds.reset();
  EXPECT_TRUE(same_element(element, element, boxless, boxless));
  EXPECT_FALSE(same_element(element, element, boxless, window));
  auto shifted = element;
  shifted.bounds = std::array<double, 4>{13, 10, 50, 20};
  EXPECT_FALSE(same_element(element, shifted, boxless, boxless));
}

struct WindowServices : Target {
  platform::desktop::WindowHandle dialog = 0, other = 0, own = 0;
  WindowServices() {
    dialog = desktop.add_window(WindowFacts{.pid = 40, .visible = true, .owned = true, .title = "Confirm",
                                            .frame = platform::desktop::Rect{500, 0, 600, 100}, .owner = form});
    other = desktop.add_window(WindowFacts{.pid = 50, .visible = true, .title = "Editor",
                                           .frame = platform::desktop::Rect{700, 0, 900, 200}});
    own = desktop.add_window(WindowFacts{.pid = static_cast<std::uint32_t>(::getpid()), .visible = true, .title = "Korvel",
                                         .frame = platform::desktop::Rect{1000, 0, 1100, 100}});
  }
  std::string id_of(platform::desktop::WindowHandle w) {
    return app_lib::windows_desktop_control::window_id_of_handle(desktop, w).value_or("?");
  }
};

TEST_F(WindowServices, HandleAndPointOnTheNamedWindow) {
  auto named = window_handle_for_id(desktop, "40:1");
  ASSERT_TRUE(named) << named.error();
  EXPECT_EQ(named->window, form);
  EXPECT_EQ(named->pid, 40u);
  EXPECT_EQ(window_handle_for_id(desktop, "40:9").error(),
            "window 40:9 is no longer open; refresh with desktop_interact look:{what:'state'}");

  const std::string mismatch =
      "element_at_point_window_mismatch: The app or window under the visible action changed; capture again and retry";
  struct Case {
    std::int32_t x, y;
    std::expected<std::uint32_t, std::string> want;
  };
  const Case cases[] = {
      {10, 10, 40u},
      {550, 50, 40u},                        // the window's own dialog
      {750, 50, std::unexpected(mismatch)},  // another process's window
      {2000, 2000, std::unexpected(std::string("no window is under that point"))},
  };
  for (const auto& c : cases) EXPECT_EQ(check_point_on_window(desktop, "40:1", c.x, c.y), c.want) << c.x;
  EXPECT_EQ(check_point_on_window(desktop, "bad", 10, 10).error(),
            "malformed window id: bad; refresh with desktop_interact look:{what:'state'}");
  desktop.update(dialog, [](WindowFacts& f) { f.owner.reset(); });
  EXPECT_EQ(check_point_on_window(desktop, "40:1", 550, 50).error(), mismatch);
  desktop.update(other, [](WindowFacts& f) { f.pid = 0; });
  EXPECT_EQ(check_point_on_window(desktop, "40:1", 750, 50).error(), "the window under that point has no process");
}

TEST_F(WindowServices, FrameOfAWindow) {
  auto frame = window_frame_for_id(desktop, id_of(other));
  ASSERT_TRUE(frame) << frame.error();
  EXPECT_EQ(frame->x, 700);
  EXPECT_EQ(frame->y, 0);
  EXPECT_EQ(frame->width, 200);
  EXPECT_EQ(frame->height, 200);
  EXPECT_EQ(window_frame_for_id(desktop, id_of(own)).error(), "that window belongs to Korvel and cannot be controlled");
  EXPECT_EQ(window_frame_for_id(desktop, "40:9").error(), "window 40:9 is no longer open");
}

TEST_F(WindowServices, FocusingAWindowForKeys) {
  desktop.set_foreground(other);
  desktop.minimize(form);
  auto focused = focus_window(desktop, "40:1");
  ASSERT_TRUE(focused) << focused.error();
  EXPECT_EQ(*focused, form);
  EXPECT_EQ(desktop.foreground_window(), form);
  EXPECT_FALSE(desktop.facts_of(form).iconic);
  // Already in front: nothing is raised again.
  const auto requests = desktop.foreground_requests();
  EXPECT_TRUE(focus_window(desktop, "40:1"));
  EXPECT_EQ(desktop.foreground_requests(), requests);

  // The window's dialog in front takes the keys.
  desktop.set_foreground(dialog);
  EXPECT_EQ(focus_window(desktop, "40:1"), dialog);
  EXPECT_EQ(desktop.foreground_requests(), requests);

  EXPECT_EQ(focus_window(desktop, id_of(own)).error(), "that window belongs to Korvel and cannot be controlled");
  EXPECT_EQ(focus_window(desktop, "40:9").error(), "window 40:9 is no longer open");

  desktop.set_foreground(other);
  desktop.refuse_foreground(form);
  EXPECT_EQ(focus_window(desktop, "40:1").error(),
            "window 40:1 would not come to the front, so no key was pressed; another application is holding the keyboard");

  desktop.minimize(form);
  desktop.refuse_restore(form);
  EXPECT_EQ(focus_window(desktop, "40:1").error(), "40:1 stayed minimized; it could not be shown without taking focus");
}

}  // namespace target_test
