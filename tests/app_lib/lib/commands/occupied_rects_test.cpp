// What of the desktop a pin should not cover, as the overlays and the pins ask for it.
#include <gtest/gtest.h>

#include "app_lib/lib/commands/command_test_app.hpp"

namespace occupied_rects_test {
namespace {

using namespace command_test;
using nlohmann::json;

std::string asked(shell::App& app, std::string_view window) {
  auto answer = app.invoke(window, "desktop_occupied_rects", json::object());
  EXPECT_EQ(answer.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  return text(answer.get());
}

TEST(OccupiedRects, OtherPinsInLogicalPixelsForOverlaysAndPinsOnly) {
  auto app = make_app();  // windows "main", "setup", "display-2" and "pin-ab12"
  shell::Display display;
  display.id = 2;
  display.bounds = {0, 0, 3840, 2160};
  display.work_area = display.bounds;
  display.scale_factor = 2.0;
  display.primary = true;
  app.set_displays({display});
  for (auto [label, x, visible] : std::vector<std::tuple<const char*, double, bool>>{
           {"pin-ab12", 200, true}, {"pin-cd34", 1000, true}, {"pin-ef56", 1500, false}}) {
    if (!app.window(label)) {
      shell::WindowOptions o;
      o.label = label;
      ASSERT_TRUE(app.create_window(o));
    }
    ASSERT_TRUE(app.update_window(label, [&](shell::WindowRecord& w) {
      w.position = {x, 100};
      w.size = {150, 180};
      w.visible = visible;
    }));
  }
  // From a pin: the other visible pin, halved by the display's scale; never the caller nor a hidden one.
  EXPECT_EQ(asked(app, "pin-ab12"), R"([{"x":500.0,"y":50.0,"width":75.0,"height":90.0,"kind":"pin"}])");
  EXPECT_EQ(json::parse(asked(app, "display-2")).size(), 2u);
  EXPECT_EQ(asked(app, "setup"), "error: This window may not read the desktop");
}

}  // namespace
}  // namespace occupied_rects_test
