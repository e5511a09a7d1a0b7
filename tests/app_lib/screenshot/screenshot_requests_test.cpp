// Screenshot requests on the simulated desktop: the request's checks in their order, the plans and
// their arithmetic, the answers' layout, and the marked road's page marks.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <thread>

#include "app_lib/screenshot.hpp"
#include "app_lib/windows_screenshot.hpp"
#include "base/async/runtime.hpp"
#include "base/text/base64.hpp"
#include "platform/desktop/simulated.hpp"
#include "platform/media/jpeg.hpp"
#include "peers/wait.hpp"

namespace {

using namespace app_lib;
using nlohmann::json;
using platform::desktop::Monitor;
using platform::desktop::Point;
using platform::desktop::Rect;
using windows_displays::DisplayRecord;
namespace ws = windows_screenshot;

Monitor monitor(std::string name, Rect frame, double scale = 1.0) {
  Monitor m;
  m.device_name = std::move(name);
  m.frame = frame;
  m.work_area = frame;
  m.scale_factor = scale;
  return m;
}

std::pair<std::uint32_t, std::uint32_t> jpeg_size(const std::string& base64) {
  auto bytes = base::text::base64_decode(base64);
  EXPECT_TRUE(bytes) << bytes.error();
  auto size = platform::media::jpeg_size(*bytes);
  EXPECT_TRUE(size) << size.error();
  return *size;
}

class ScreenshotRequests : public ::testing::Test {
 protected:
  void SetUp() override {
    desktop->set_monitors({monitor("left", {0, 0, 640, 400}), monitor("right", {640, 0, 1280, 480}, 2.0)});
    desktop->set_cursor(Point{700, 10});
  }
  std::expected<json, std::string> run(json request) {
    return runtime.block_on(ws::run_request(desktop, std::move(request)));
  }
  std::uint32_t id(const char* name) { return windows_displays::display_id_for(name); }

  base::async::Runtime runtime{base::async::Runtime::Options{1, 1, 0}};
  std::shared_ptr<platform::desktop::Simulated> desktop = std::make_shared<platform::desktop::Simulated>();
};

TEST_F(ScreenshotRequests, RefusalsInTheirOrder) {
  struct Case {
    json request;
    std::string error;
  };
  const std::string left = std::to_string(id("left"));
  const std::vector<Case> cases = {
      {json{{"cmd", 5}}, "the screenshot request named no command"},
      {json::object(), "the screenshot request named no command"},
      {json{{"cmd", "zoom"}}, "unknown screenshot command: zoom"},
      {json{{"cmd", "screenshot"}, {"scope", "primary"}}, "unknown scope: primary"},
      {json{{"cmd", "screenshot"}, {"scope", "display"}}, "a display capture needs a display_id"},
      {json{{"cmd", "screenshot"}, {"scope", "display"}, {"display_id", 1.5}}, "a display capture needs a display_id"},
      {json{{"cmd", "screenshot"}, {"scope", "display"}, {"display_id", 7}}, "no display with id 7"},
      {json{{"cmd", "screenshot_area"}, {"display_id", id("left")}, {"x", 0}, {"y", 0}, {"width", 10}},
       "screenshot_area requires display_id, x, y, width, height"},
      {json{{"cmd", "screenshot_area"}, {"display_id", 9}, {"x", 0}, {"y", 0}, {"width", 0}, {"height", 1}},
       "display not found: 9"},
      {json{{"cmd", "screenshot_area"}, {"display_id", id("left")}, {"x", 0}, {"y", 0}, {"width", 0}, {"height", 1}},
       "requested area is empty: width and height must both be greater than 0"},
      {json{{"cmd", "screenshot_area"}, {"display_id", id("left")}, {"x", 0}, {"y", 0}, {"width", 0}, {"height", 0}},
       "requested area is empty: width and height must both be greater than 0"},
      {json{{"cmd", "screenshot_area"}, {"display_id", id("left")}, {"x", -100000}, {"y", 0}, {"width", 1e9},
            {"height", 1e9}},
       "requested area 1000000000x1000000000 at (-100000, 0) reaches far beyond its display (640x400 at (0, 0)); ask "
       "for an area on the display"},
      {json{{"cmd", "screenshot_area"}, {"display_id", id("left")}, {"x", 0}, {"y", 0}, {"width", 1281}, {"height", 10}},
       "requested area 1281x10 at (0, 0) reaches far beyond its display (640x400 at (0, 0)); ask for an area on the "
       "display"},
      {json{{"cmd", "screenshot_area"}, {"display_id", id("left")}, {"x", 700}, {"y", 0}, {"width", 5}, {"height", 5}},
       "requested area is outside display bounds"},
      {json{{"cmd", "screenshot_area"}, {"display_id", id("left")}, {"x", 0}, {"y", 0}, {"width", 5}, {"height", 5},
            {"ocr", "Fast"}},
       "ocr must be fast or accurate"},
      {json{{"cmd", "capture_face_and_ocr"}}, std::string(ws::kFaceOcrUnsupported)},
  };
  for (const auto& c : cases) {
    auto answer = run(c.request);
    ASSERT_FALSE(answer) << c.request.dump();
    EXPECT_EQ(answer.error(), c.error) << c.request.dump();
  }
  EXPECT_TRUE(desktop->grabs().empty());
}

TEST_F(ScreenshotRequests, PermissionProbesAnswerWithoutADisplay) {
  desktop->set_monitors({});
  for (const char* cmd : {"permissions.check", "permissions.request", "permissions.verify_capture"}) {
    auto answer = run(json{{"cmd", cmd}});
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(*answer, (json{{"screenRecording", "granted"}}));
  }
  EXPECT_EQ(run(json{{"cmd", "screenshot"}}).error(), "no displays available");
}

TEST_F(ScreenshotRequests, AllDisplaysAreLabelledByTheCursorAndScaled) {
  auto answer = run(json{{"cmd", "screenshot"}, {"scope", 7}});  // a scope that is not text counts as absent
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_DOUBLE_EQ((*answer)["cursorX"].get<double>(), 350.0);  // divided by the cursor display's scale
  const auto& screens = (*answer)["screens"];
  ASSERT_EQ(screens.size(), 2u);
  EXPECT_EQ(screens[0]["label"], "screen 1 of 2 \u2014 secondary screen");
  EXPECT_EQ(screens[1]["label"], "screen 2 of 2 \u2014 cursor is on this screen (primary focus)");
  EXPECT_EQ(screens[1]["isCursorScreen"], true);
  EXPECT_EQ(screens[1]["displayId"], id("right"));
  EXPECT_DOUBLE_EQ(screens[1]["originX"].get<double>(), 320.0);
  EXPECT_EQ(screens[1]["widthPx"], 640);
  EXPECT_EQ(jpeg_size(screens[1]["jpegBase64"]), (std::pair<std::uint32_t, std::uint32_t>{640, 480}));
  EXPECT_EQ(jpeg_size(screens[1]["previewJpegBase64"]), (std::pair<std::uint32_t, std::uint32_t>{160, 120}));
  EXPECT_EQ(desktop->grabs(), (std::vector<Rect>{{0, 0, 640, 400}, {640, 0, 1280, 480}}));
  EXPECT_FALSE(screens[0].contains("ocr"));
}

TEST_F(ScreenshotRequests, OneDisplayIsTheUsersScreenWhereverTheCursorIs) {
  auto one = run(json{{"cmd", "screenshot"}, {"scope", "display"}, {"display_id", id("left")}});
  ASSERT_TRUE(one) << one.error();
  EXPECT_EQ((*one)["screens"][0]["label"], "user's screen (cursor is here)");
  EXPECT_EQ((*one)["screens"][0]["isCursorScreen"], false);
  // The cursor on no display: its screen is the first, and it is not the cursor's.
  desktop->set_cursor(Point{-50, -50});
  auto cursor = run(json{{"cmd", "screenshot"}, {"scope", "cursor_screen"}});
  ASSERT_TRUE(cursor) << cursor.error();
  EXPECT_EQ((*cursor)["screens"][0]["displayId"], id("left"));
  EXPECT_EQ((*cursor)["screens"][0]["isCursorScreen"], false);
  EXPECT_DOUBLE_EQ((*cursor)["cursorX"].get<double>(), -50.0);
}

TEST_F(ScreenshotRequests, AnAreaIsRoundedClippedAndFittedToItsLongestSide) {
  desktop->set_monitors({monitor("big", {0, 0, 3000, 2000}, 0.0)});
  auto answer = run(json{{"cmd", "screenshot_area"}, {"display_id", id("big")}, {"x", -10.5}, {"y", 1000.4},
                         {"width", 5000}, {"height", 2000}});
  ASSERT_TRUE(answer) << answer.error();
  const auto& a = *answer;
  // The area answered is the one captured; the request is beside it.
  EXPECT_EQ(a["x"], 0);
  EXPECT_EQ(a["y"], 1000);
  EXPECT_EQ(a["width"], 3000);
  EXPECT_EQ(a["height"], 1000);
  EXPECT_EQ(a["requested"], (json{{"x", -11}, {"y", 1000}, {"width", 5000}, {"height", 2000}}));
  EXPECT_EQ(a["widthPx"], 3000);
  EXPECT_EQ(a["heightPx"], 1000);
  EXPECT_EQ(a["scaleFactor"], 1.0);  // a scale of 0 counts as 1
  EXPECT_EQ(a["originX"], 0.0);
  EXPECT_EQ(a["scaledWidth"], 1600);
  EXPECT_EQ(a["scaledHeight"], 533);
  EXPECT_EQ(jpeg_size(a["jpegBase64"]), (std::pair<std::uint32_t, std::uint32_t>{1600, 533}));
  EXPECT_EQ(desktop->grabs(), (std::vector<Rect>{{0, 1000, 3000, 2000}}));
}

TEST(ScreenshotRequestValues, NumbersAndLongestSides) {
  EXPECT_EQ(ws::read_i32(json(10.5)), 11);
  EXPECT_EQ(ws::read_i32(json(-10.5)), -11);
  EXPECT_EQ(ws::read_i32(json(1e12)), 2147483647);
  EXPECT_EQ(ws::read_i32(json(-1e12)), -2147483647 - 1);
  EXPECT_EQ(ws::read_i32(json(std::numeric_limits<std::uint64_t>::max())), 2147483647);
  EXPECT_EQ(ws::read_i32(json(std::nan(""))), 0);
  EXPECT_EQ(ws::read_i32(json("3")), std::nullopt);
  EXPECT_EQ(ws::read_display_id(json{{"display_id", 0x100000005ull}}), 5u);
  EXPECT_EQ(ws::read_display_id(json{{"display_id", -1}}), std::nullopt);
  for (auto [value, expected] : std::vector<std::pair<json, std::uint32_t>>{
           {5000, 1600}, {0, 0}, {-1, 1600}, {"800", 1600}, {800, 800}, {80.0, 1600}}) {
    EXPECT_EQ(ws::max_dimension(json{{"max_dimension", value}}), expected) << value.dump();
  }
  EXPECT_EQ(ws::max_dimension(json::object()), 1600u);
  DisplayRecord d;
  d.x = 2147483600;
  d.width = 100;
  d.height = 10;
  auto clipped = ws::clip_to_display(d, 2147483640, 0, 100, 5);  // the sums saturate
  ASSERT_TRUE(clipped);
  EXPECT_EQ(clipped->width, 7);
}

TEST_F(ScreenshotRequests, FailedGrabNamesItsDisplayAndGivesNoPartialResult) {
  desktop->fail_grabs("the screen is not readable right now (no device context)");
  auto answer = run(json{{"cmd", "screenshot"}});
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "could not capture left: the screen is not readable right now (no device context)");
}

TEST_F(ScreenshotRequests, MarkedCapturesOverlapUnderOneMarkAndTheOwnInterfaceIsNotMarked) {
  shell::App app{shell::Context{}};
  shell::WindowOptions o;
  o.label = "main";
  ASSERT_TRUE(app.create_window(o));
  auto service = std::make_shared<screenshot::Screenshot>();
  base::async::ManualClock clock;
  screenshot::CaptureContext context{service, app, desktop, &clock};
  std::vector<std::future<std::expected<json, std::string>>> captures;
  for (int i = 0; i < 2; ++i) {
    captures.push_back(boost::asio::co_spawn(runtime.executor(), screenshot::capture(json{{"cmd", "screenshot"}}, context),
                                             boost::asio::use_future));
  }
  peers::wait_until([&] { return clock.sleepers() >= 2; }, "both requests asleep on the clock");
  ASSERT_EQ(clock.sleepers(), 2u);
  EXPECT_EQ(service->capture_count(), 2u);
  EXPECT_TRUE(desktop->grabs().empty());  // nothing is grabbed before the pages had 80 ms
  clock.advance(std::chrono::milliseconds(80));
  for (auto& c : captures) EXPECT_TRUE(c.get());
  EXPECT_EQ(service->capture_count(), 0u);
  EXPECT_EQ(app.window("main")->evaluated_scripts,
            (std::vector<std::string>{std::string(screenshot::kMarkScript), std::string(screenshot::kUnmarkScript)}));
  auto own = runtime.block_on(screenshot::capture(json{{"cmd", "screenshot_korvel_ui"}, {"settle", true}}, context));
  ASSERT_TRUE(own) << own.error();
  EXPECT_FALSE(own->contains("settle"));
  EXPECT_EQ(app.window("main")->evaluated_scripts.size(), 2u);
}

TEST_F(ScreenshotRequests, SettledCaptureReportsItsSettleAndNeverMarks) {
  shell::App app{shell::Context{}};
  auto service = std::make_shared<screenshot::Screenshot>();
  screenshot::CaptureContext context{service, app, desktop, nullptr};
  auto all = runtime.block_on(screenshot::capture(json{{"cmd", "screenshot"}, {"settle", json::object()}}, context));
  ASSERT_TRUE(all) << all.error();
  EXPECT_EQ((*all)["settle"], (json{{"settled", false}, {"ms", 0}, {"samples", 0}, {"reason", "sample_failed"}}));
  auto one = runtime.block_on(screenshot::capture(
      json{{"cmd", "screenshot"}, {"scope", "cursor_screen"}, {"settle", {{"max_ms", 5000}}}}, context));
  ASSERT_TRUE(one) << one.error();
  // The simulated screen never changes: the first sample at or after 250 ms says so.
  EXPECT_EQ((*one)["settle"], (json{{"settled", true}, {"ms", 300}, {"samples", 4}, {"reason", "stable"}}));
  auto face = runtime.block_on(screenshot::capture(json{{"cmd", "capture_face_and_ocr"}, {"settle", 1}}, context));
  ASSERT_FALSE(face);
  EXPECT_EQ(face.error(), "unknown screenshot command: capture_face_and_ocr");
  EXPECT_EQ(service->capture_count(), 0u);
}

}  // namespace
