// The pointer as the overlays follow it: the tracker's events, the pointer's picture, and the
// idle report.
#include <gtest/gtest.h>

#include "app_lib/user_input_idle.hpp"
#include "app_lib/windows_cursor_shape.hpp"
#include "app_lib/windows_cursor_tracker.hpp"
#include "base/text/base64.hpp"
#include "peers/log_capture.hpp"

namespace pointer_tracker_test {
namespace {

namespace ct = app_lib::windows_cursor_tracker;
namespace cs = app_lib::windows_cursor_shape;
using platform::desktop::CursorImage;
using platform::desktop::Point;

shell::Display tracker_display(std::uint32_t id, shell::Rect bounds, double scale, shell::Rect work = {}) {
  shell::Display d;
  d.id = id;
  d.bounds = bounds;
  d.work_area = work.width > 0 ? work : bounds;
  d.scale_factor = scale;
  return d;
}

ct::PollInputs at(Point point, std::vector<shell::Display> displays) {
  ct::PollInputs inputs;
  inputs.cursor = point;
  inputs.displays = std::move(displays);
  return inputs;
}

// A picture of `width` x `height` pixels, every pixel with alpha `alpha` (colour white).
CursorImage filled(std::uint32_t width, std::uint32_t height, std::uint8_t alpha, std::int32_t hot_x = 0,
                   std::int32_t hot_y = 0) {
  CursorImage image;
  image.width = width;
  image.height = height;
  image.hot_x = hot_x;
  image.hot_y = hot_y;
  image.pixels.assign(static_cast<std::size_t>(width) * height * 4, 0);
  for (std::size_t i = 0; i < static_cast<std::size_t>(width) * height; ++i) {
    image.pixels[i * 4] = image.pixels[i * 4 + 1] = image.pixels[i * 4 + 2] = alpha ? 255 : 0;
    image.pixels[i * 4 + 3] = alpha;
  }
  return image;
}

std::string svg_of(const cs::CursorPicture& picture) {
  const std::string prefix = "data:image/svg+xml;base64,";
  EXPECT_TRUE(picture.data_url.starts_with(prefix));
  auto bytes = base::text::base64_decode(picture.data_url.substr(prefix.size()));
  return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
}

TEST(CursorTracker, TheFirstEventAndEveryChangeOfDisplayAreDisplayChanges) {
  const std::vector<shell::Display> two = {tracker_display(7, {0, 0, 1920, 1080}, 1.0),
                                           tracker_display(9, {1920, 0, 1920, 1080}, 1.0)};
  ct::TrackerState state;
  std::vector<std::string> names;
  for (Point p : {Point{10, 10}, Point{20, 10}, Point{2000, 10}, Point{2001, 10}, Point{5, 5}}) {
    auto event = ct::poll(state, at(p, two));
    ASSERT_TRUE(event);
    names.emplace_back(event->name);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"active-display-changed", "cursor-position", "active-display-changed",
                                             "cursor-position", "active-display-changed"}));
  auto event = ct::poll(state, at({2500, 500}, two));
  ASSERT_TRUE(event);
  EXPECT_EQ(event->payload["displayId"], 9);
  EXPECT_EQ(event->payload["displayIds"], nlohmann::ordered_json::array({7, 9}));
  EXPECT_EQ(event->payload["primaryDown"], false);
  EXPECT_TRUE(event->payload["cursorShape"].is_null()) << "the pointer is not driven";
}

TEST(CursorTracker, PositionsAndWorkAreasAreInTheDisplaysLogicalPixels) {
  struct Case {
    const char* name;
    shell::Display display;
    Point cursor;
    double x, y;
    nlohmann::ordered_json work;
  };
  const std::vector<Case> cases = {
      {"scale 1.5", tracker_display(1, {0, 0, 3840, 2160}, 1.5), {3000, 300}, 2000, 200,
       {{"x", 0.0}, {"y", 0.0}, {"width", 2560.0}, {"height", 1440.0}}},
      {"scale 0 counts as 1", tracker_display(1, {0, 0, 800, 600}, 0.0), {30, 40}, 30, 40,
       {{"x", 0.0}, {"y", 0.0}, {"width", 800.0}, {"height", 600.0}}},
      {"scale 2 work area", tracker_display(1, {0, 0, 2560, 1440}, 2.0, {0, 0, 2560, 1400}), {100, 100}, 50, 50,
       {{"x", 0.0}, {"y", 0.0}, {"width", 1280.0}, {"height", 700.0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ct::TrackerState state;
    auto event = ct::poll(state, at(c.cursor, {c.display}));
    ASSERT_TRUE(event);
    EXPECT_EQ(event->payload["x"], c.x);
    EXPECT_EQ(event->payload["y"], c.y);
    EXPECT_EQ(event->payload["workArea"], c.work);
  }
}

TEST(CursorTracker, NoEventWithoutAPositionADisplayListOrADisplayUnderThePointer) {
  peers::LogCapture logs;
  base::log::set_max_level(base::log::Level::Trace);
  ct::TrackerState state;
  const std::vector<shell::Display> one = {tracker_display(1, {0, 0, 100, 100}, 1.0)};
  ct::PollInputs unreadable;
  EXPECT_FALSE(ct::poll(state, unreadable));
  EXPECT_FALSE(ct::poll(state, unreadable));
  EXPECT_EQ(logs.count("cursor tracker: GetCursorPos unavailable (locked session?)"), 1) << "once per streak";
  EXPECT_FALSE(ct::poll(state, at({5, 5}, {})));
  EXPECT_FALSE(ct::poll(state, at({100, 5}, one))) << "the right edge is outside";
  EXPECT_TRUE(ct::poll(state, at({99, 99}, one)));
  EXPECT_FALSE(ct::poll(state, unreadable));
  EXPECT_EQ(logs.count("cursor tracker: GetCursorPos unavailable (locked session?)"), 2);
  EXPECT_EQ(ct::pace(false), std::chrono::milliseconds(33));
  EXPECT_EQ(ct::pace(true), std::chrono::milliseconds(16));
}

TEST(CursorTracker, ADrivenPointerCarriesItsPictureRebuiltOnlyWhenItChanges) {
  int reads = 0;
  CursorImage picture = filled(2, 1, 255);
  auto inputs = at({10, 10}, {tracker_display(1, {0, 0, 100, 100}, 2.0)});
  inputs.driven = true;
  inputs.cursor_image = [&]() -> std::optional<CursorImage> {
    ++reads;
    return picture;
  };
  ct::TrackerState state;
  auto first = ct::poll(state, inputs);
  ASSERT_TRUE(first);
  const auto shape = first->payload["cursorShape"];
  ASSERT_TRUE(shape.is_object());
  EXPECT_EQ(shape["width"], 1.0);
  EXPECT_EQ(shape["height"], 0.5);
  const std::string url = state.cache.data_url;
  ct::poll(state, inputs);
  EXPECT_EQ(state.cache.data_url, url);
  picture = filled(2, 1, 128);
  auto changed = ct::poll(state, inputs);
  EXPECT_NE(state.cache.data_url, url);
  EXPECT_EQ(reads, 3);
  inputs.cursor_image = [] { return std::optional<CursorImage>(); };
  EXPECT_TRUE(ct::poll(state, inputs)->payload["cursorShape"].is_null()) << "a hidden pointer has no picture";
}

TEST(CursorShape, OpacityRunsBecomeRectanglesWithFourDecimals) {
  // Row 0: two opaque, one half, one clear; row 1: all clear.
  CursorImage image = filled(4, 2, 0);
  for (int i : {0, 1}) image.pixels[i * 4 + 3] = 255;
  image.pixels[2 * 4 + 3] = 128;
  cs::CursorPictureCache cache;
  auto picture = cs::cursor_svg(cache, 1.0, image);
  ASSERT_TRUE(picture);
  EXPECT_EQ(svg_of(*picture),
            "<svg xmlns='http://www.w3.org/2000/svg' width='4' height='2' viewBox='0 0 4 2' fill='white'>"
            "<rect x='0' y='0' width='2' height='1' opacity='1.0000'/>"
            "<rect x='2' y='0' width='1' height='1' opacity='0.5020'/></svg>");
  // Sizes and hot spot in logical pixels; a scale of 0 or not a number leaves pixels.
  image = filled(32, 32, 255, 4, 6);
  for (auto [scale, size, hot] : std::vector<std::tuple<double, double, double>>{
           {2.0, 16, 2}, {0.0, 32, 4}, {std::nan(""), 32, 4}}) {
    auto p = cs::cursor_svg(cache, scale, image);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->width, size);
    EXPECT_EQ(p->height, size);
    EXPECT_EQ(p->hot_spot_x, hot);
  }
  EXPECT_FALSE(cs::cursor_svg(cache, 1.0, std::nullopt));
  EXPECT_FALSE(cs::cursor_svg(cache, 1.0, filled(2000, 2, 255))) << "wider than any pointer";
}

TEST(CursorShape, MonochromeAndColourOpacity) {
  // An I-beam style mask, 2 wide and 4 high: AND mask rows on top, XOR mask rows below.
  auto px = [](std::uint8_t v) { return std::vector<std::uint8_t>{v, v, v, 0}; };
  std::vector<std::uint8_t> mask;
  for (auto v : {0xFF, 0x00, 0xFF, 0xFF, /* XOR */ 0x00, 0x00, 0xFF, 0x00}) {
    auto p = px(static_cast<std::uint8_t>(v));
    mask.insert(mask.end(), p.begin(), p.end());
  }
  // transparent (AND set, XOR clear), opaque (AND clear), inverting (XOR set) counts opaque, transparent
  EXPECT_EQ(cs::mask_opacity(mask, 2, 4), (std::vector<std::uint8_t>{0, 255, 255, 0}));
  std::vector<std::uint8_t> color = {0, 0, 0, 0, 9, 0, 0, 0, 0, 0, 0, 0};
  std::vector<std::uint8_t> and_mask = {0xFF, 0, 0, 0, 0xFF, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(cs::color_opacity(color, and_mask, false), (std::vector<std::uint8_t>{0, 255, 255}));
  color[3] = 77;
  EXPECT_EQ(cs::color_opacity(color, and_mask, true), (std::vector<std::uint8_t>{77, 0, 0}));
}

TEST(UserInputIdle, TheReportAndThePresenceNotice) {
  EXPECT_EQ(app_lib::user_input_idle::to_json({300'000, std::nullopt}).dump(), R"({"idleMs":300000,"keyMs":null})");
  EXPECT_EQ(app_lib::user_input_idle::to_json({0, 1500}).dump(), R"({"idleMs":0,"keyMs":1500})");
  namespace cp = app_lib::cursor_input_presence;
  const auto now = std::chrono::system_clock::time_point(std::chrono::microseconds(1'700'000'000'123'500));
  EXPECT_EQ(cp::presence_payload("display-2", now).dump(),
            R"({"windowLabel":"display-2","show":false,"at":1700000000123.5})");
  const auto before = std::chrono::system_clock::time_point(-std::chrono::seconds(5));
  EXPECT_EQ(cp::presence_payload("main", before)["at"], 0.0);
}

}  // namespace
}  // namespace pointer_tracker_test
