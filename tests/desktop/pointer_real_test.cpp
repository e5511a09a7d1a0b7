// The pointer on a real X server: its position, its primary button, its picture (XFixes) and the
// session's idle time, as the cursor tracker and the idle report read them.
#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <thread>

#include "app_lib/user_input_idle.hpp"
#include "app_lib/windows_cursor_shape.hpp"
#include "app_lib/windows_cursor_tracker.hpp"
#include "app_lib/windows_displays.hpp"
#include "peers/wait.hpp"
#include "platform/desktop/x11.hpp"
#include "session.hpp"

namespace pointer_real_test {
namespace {

namespace pd = platform::desktop;

TEST(RealPointer, PositionButtonPictureAndIdleTime) {
  auto session = desktop_session::Session::start();
  if (!session) GTEST_SKIP() << "the private desktop could not start: " << session.error();
  auto desktop = pd::open_x11((*session)->display());
  ASSERT_TRUE(desktop) << desktop.error();
  auto& d = **desktop;

  ASSERT_TRUE(d.move_pointer({321, 123}));
  EXPECT_EQ(d.cursor_position(), (pd::Point{321, 123}));
  EXPECT_EQ(d.primary_button_down(), false);
  const std::array<pd::InputEvent, 1> press = {pd::ButtonInput{pd::PointerButton::Left, true}};
  ASSERT_EQ(d.send_input(press), 1u);
  EXPECT_TRUE(peers::poll_until([&] { return d.primary_button_down() == true; }, peers::kWaitTimeout));
  const std::array<pd::InputEvent, 1> release = {pd::ButtonInput{pd::PointerButton::Left, false}};
  ASSERT_EQ(d.send_input(release), 1u);
  EXPECT_TRUE(peers::poll_until([&] { return d.primary_button_down() == false; }, peers::kWaitTimeout));

  // The server's pointer picture, drawn as the overlays would get it.
  auto image = d.cursor_image();
  ASSERT_TRUE(image);
  EXPECT_GT(image->width, 0u);
  EXPECT_EQ(image->pixels.size(), static_cast<std::size_t>(image->width) * image->height * 4);
  app_lib::windows_cursor_shape::CursorPictureCache cache;
  auto picture = app_lib::windows_cursor_shape::cursor_svg(cache, 1.0, image);
  ASSERT_TRUE(picture);
  EXPECT_TRUE(picture->data_url.starts_with("data:image/svg+xml;base64,"));
  EXPECT_EQ(picture->width, image->width);

  // Just after the input above, the session has been idle for well under a minute.
  const auto report = app_lib::user_input_idle::user_input_idle(d);
  EXPECT_LT(report.idle_ms, 60'000u);

  // One poll of the tracker over the real pointer and the display the server reports.
  std::vector<shell::Display> displays;
  for (const auto& m : d.monitors()) {
    shell::Display s;
    s.id = static_cast<std::uint32_t>(displays.size() + 1);
    s.bounds = {double(m.frame.left), double(m.frame.top), double(m.frame.right - m.frame.left), double(m.frame.bottom - m.frame.top)};
    s.work_area = s.bounds;
    displays.push_back(s);
  }
  ASSERT_FALSE(displays.empty());
  app_lib::windows_cursor_tracker::TrackerState state;
  app_lib::windows_cursor_tracker::PollInputs inputs;
  inputs.cursor = d.cursor_position();
  inputs.displays = displays;
  inputs.primary_down = d.primary_button_down().value_or(false);
  auto event = app_lib::windows_cursor_tracker::poll(state, inputs);
  ASSERT_TRUE(event);
  EXPECT_EQ(event->name, "active-display-changed");
  EXPECT_EQ(event->payload["x"], 321.0);
  EXPECT_EQ(event->payload["y"], 123.0);
}

// The screen split into two monitors (as a user's two screens look to the program): the tracker
// over the program's own display list follows the pointer from one to the other.
TEST(RealPointer, TheTrackerFollowsThePointerAcrossTwoMonitors) {
  auto session = desktop_session::Session::start();
  if (!session) GTEST_SKIP() << "the private desktop could not start: " << session.error();
  auto& s = **session;
  auto xrandr = [&](const std::string& args) {
    return std::system(("DISPLAY=" + s.display() + " xrandr " + args + " >/dev/null 2>&1").c_str()) == 0;
  };
  ASSERT_TRUE(xrandr("--setmonitor LEFT 640/169x800/212+0+0 screen"));
  ASSERT_TRUE(xrandr("--setmonitor RIGHT 640/169x800/212+640+0 none"));
  auto opened = pd::open_x11(s.display());
  ASSERT_TRUE(opened) << opened.error();
  std::shared_ptr<pd::Desktop> desktop(std::move(*opened));
  shell::App app{shell::Context{}};
  app_lib::windows_displays::use_desktop_displays(app, desktop);
  const auto displays = app.displays();
  ASSERT_EQ(displays.size(), 2u);
  EXPECT_NE(displays[0].id, displays[1].id);
  const auto id_at = [&](double x) {
    for (const auto& d : displays)
      if (d.bounds.x <= x && x < d.bounds.x + d.bounds.width) return d.id;
    return std::uint32_t{0};
  };

  app_lib::windows_cursor_tracker::TrackerState state;
  auto poll_at = [&](pd::Point p) {
    EXPECT_TRUE(desktop->move_pointer(p));
    app_lib::windows_cursor_tracker::PollInputs inputs;
    inputs.cursor = desktop->cursor_position();
    inputs.displays = app.displays();
    auto event = app_lib::windows_cursor_tracker::poll(state, inputs);
    EXPECT_TRUE(event) << "no event at " << p.x << "," << p.y;
    return event.value_or(app_lib::windows_cursor_tracker::TrackerEvent{"none", nullptr});
  };
  struct Step {
    pd::Point at;
    std::string_view event;
  };
  for (const Step& step : {Step{{100, 100}, "active-display-changed"}, Step{{300, 400}, "cursor-position"},
                           Step{{900, 400}, "active-display-changed"}, Step{{1000, 10}, "cursor-position"},
                           Step{{5, 5}, "active-display-changed"}}) {
    SCOPED_TRACE(testing::Message() << "pointer at " << step.at.x << "," << step.at.y);
    const auto event = poll_at(step.at);
    EXPECT_EQ(event.name, step.event);
    EXPECT_EQ(event.payload["displayId"], id_at(step.at.x));
    EXPECT_EQ(event.payload["x"], double(step.at.x));
    EXPECT_EQ(event.payload["y"], double(step.at.y));
    EXPECT_EQ(event.payload["displayIds"].size(), 2u);
  }
}

}  // namespace
}  // namespace pointer_real_test
