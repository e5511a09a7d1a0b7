// The desktop action executor on the real X11 back-end, in a private desktop session with the
// GTK3 probe window and Debian's mousepad: agents' state, window and semantic reading actions as
// the receiver hands them over.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "peers/build_paths.hpp"
#include "platform/desktop/x11.hpp"
#include "real_executor.hpp"
#include "session.hpp"
#include "waits.hpp"

namespace {

using desktop_waits::eventually;
using nlohmann::json;

TEST(RealDesktopExecutor, ListsFocusesFramesAndReadsRealWindows) {
  auto session = desktop_session::Session::start();
  if (!session) GTEST_SKIP() << "the private desktop could not start: " << session.error();
  (*session)->enter();
  auto opened = platform::desktop::open_x11((*session)->display());
  ASSERT_TRUE(opened) << opened.error();
  desktop_real::RealExecutor real("korvel-executor-real");
  ASSERT_EQ(real.start(*opened), "");
  auto run = [&](std::string action, json params = nullptr) { return real.run(std::move(action), std::move(params)); };

  const std::string probe = std::string(KORVEL_FIXTURES_DIR) + "/desktop/probe_window.py";
  ASSERT_TRUE((*session)->launch({"/usr/bin/python3", probe, "entry"}, "ready"));
  auto notes = (*session)->home() / "notes.txt";
  std::ofstream(notes) << "first line\n";
  ASSERT_TRUE((*session)->launch({"mousepad", notes.string()}));

  std::string probe_id, editor_id;
  ASSERT_TRUE(eventually([&] {
    auto listed = run("get_windows");
    if (!listed) return false;
    for (const auto& w : (*listed)["windows"]) {
      if (w["title"] == "Probe entry") probe_id = w["window_id"];
      if (w["title"] == notes.string() + " - Mousepad") editor_id = w["window_id"];
    }
    return !probe_id.empty() && !editor_id.empty();
  })) << "the windows were not listed";

  auto focused = run("focus_window", {{"window_id", probe_id}});
  ASSERT_TRUE(focused) << focused.error();
  EXPECT_EQ((*focused)["window_id"], probe_id);
  auto state = run("get_state");
  ASSERT_TRUE(state) << state.error();
  EXPECT_EQ((*state)["focused_window"]["title"], "Probe entry");
  EXPECT_EQ((*state)["working_window"]["window"]["title"], "Probe entry");

  auto framed = run("set_window_frame", {{"window_id", editor_id}, {"x", 40}, {"y", 60}, {"width", 640}, {"height", 400}});
  ASSERT_TRUE(framed) << framed.error();
  EXPECT_TRUE(eventually([&] {
    auto listed = run("get_windows");
    if (!listed) return false;
    for (const auto& w : (*listed)["windows"])
      if (w["window_id"] == editor_id)
        return w["frame"]["x"] == 40.0 && w["frame"]["y"] == 60.0 && w["frame"]["width"] == 640.0 &&
               w["frame"]["height"] == 400.0;
    return false;
  })) << "the editor's frame did not become 40, 60, 640 x 400";

  // A key into the editor's window: it comes to the front and takes the key.
  auto pressed = run("press_key", {{"keys", "Ctrl+End"}, {"window_id", editor_id}, {"x", 0}, {"y", 0}});
  ASSERT_TRUE(pressed) << pressed.error();
  EXPECT_EQ((*pressed)["keys"], "Ctrl+End");
  auto front = run("get_state");
  ASSERT_TRUE(front) << front.error();
  EXPECT_EQ((*front)["focused_window"]["window_id"], editor_id);

  // The probe's tree through the semantic reader, and one labelled element found in it.
  json tree;
  ASSERT_TRUE(eventually([&] {
    auto read = run("get_ui_tree", {{"window_id", probe_id}});
    if (!read) return false;
    tree = *read;
    return tree.dump().find("hello probe") != std::string::npos;
  })) << tree.dump();
  EXPECT_TRUE(tree.contains("snapshot_id")) << tree.dump();
  EXPECT_EQ(tree["window"]["position_label"], "your display");
  EXPECT_EQ(tree["lane"], "accessibility");
}

}  // namespace
