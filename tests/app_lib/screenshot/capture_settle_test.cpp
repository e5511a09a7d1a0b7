// The settle wait on the simulated desktop (virtual time): its verdicts and their timing, the
// regions it samples, the thumbnail it compares, and the program's overlays taken out of the
// picture for the wait and the grab and shown again afterwards.
#include <gtest/gtest.h>

#include <atomic>

#include "app_lib/windows_capture_exclusion.hpp"
#include "app_lib/windows_capture_settle.hpp"
#include "base/async/runtime.hpp"
#include "platform/desktop/simulated.hpp"

namespace {

using namespace app_lib;
using nlohmann::json;
using platform::desktop::Monitor;
using platform::desktop::Point;
using platform::desktop::Rect;
namespace wcs = windows_capture_settle;

struct Settle : ::testing::Test {
  std::shared_ptr<platform::desktop::Simulated> sim = std::make_shared<platform::desktop::Simulated>();
  base::async::Runtime runtime{base::async::Runtime::Options{1, 1, 0}};
  std::atomic<int> frame{0};

  void SetUp() override {
    sim->set_monitors({Monitor{1, "main", true, {0, 0, 200, 100}, {0, 0, 200, 100}, 1.0}});
    sim->set_cursor(Point{10, 10});
  }
  // A fresh screen where `share` of the columns change all the time (every 10 ms of virtual
  // time; the sampler pauses at least 60 ms between grabs, so every pair differs there).
  void animate(double share) {
    sim = std::make_shared<platform::desktop::Simulated>();
    SetUp();
    frame = 0;
    sim->set_pixel_model([this, share](std::int32_t x, std::int32_t) -> std::array<std::uint8_t, 3> {
      const bool moving = x < static_cast<std::int32_t>(200 * share);
      const auto v = static_cast<std::uint8_t>(moving ? (frame.load() * 50) % 256 : 40);
      return {v, v, v};
    });
    for (int k = 1; k <= 100; ++k) sim->at(std::chrono::milliseconds(10 * k), [this](auto&) { ++frame; });
  }
};

TEST_F(Settle, VerdictsAndTheirTiming) {
  struct Case {
    double share;
    std::uint64_t max_ms;
    wcs::SettleReport expected;
  };
  // Grabs at 0, 120, 240 (pauses of 120, then 60 up to 250), 300, 420, ...
  const std::vector<Case> cases = {
      {0.0, 0, {false, 0, 1, "cap"}},
      {0.0, 100, {false, 120, 2, "cap"}},
      {0.0, 800, {true, 300, 4, "stable"}},
      {0.01, 800, {true, 300, 4, "ambient"}},
      {0.33, 800, {false, 540, 6, "motion"}},
      {0.33, 5000, {false, 540, 6, "motion"}},
  };
  for (const auto& c : cases) {
    animate(c.share);
    const wcs::SettleReport report = wcs::sample_until_stable(*sim, sim->now(), c.max_ms, Rect{0, 0, 200, 100});
    EXPECT_EQ(report, c.expected) << "share " << c.share << " max_ms " << c.max_ms << ": " << report.reason << " "
                                  << report.ms << " " << report.samples;
  }
}

TEST_F(Settle, BoundsAndRegions) {
  EXPECT_EQ(wcs::settle_bound(json{{"settle", true}}), 800u);
  for (const json& bad : {json(-1), json(1.5), json("100")})
    EXPECT_EQ(wcs::settle_bound(json{{"settle", {{"max_ms", bad}}}}), 800u) << bad.dump();
  EXPECT_EQ(wcs::settle_bound(json{{"settle", {{"max_ms", 5000}}}}), 5000u);

  const std::vector<windows_displays::DisplayRecord> displays = {
      {"a", 1.0, 0, 0, 200, 100, {}, 1, true}, {"b", 1.0, 200, 0, 100, 100, {}, 2, false}};
  EXPECT_EQ(wcs::sample_region(displays, Point{250, 5}, json{{"cmd", "screenshot"}, {"scope", "cursor_screen"}}),
            (Rect{200, 0, 300, 100}));
  EXPECT_EQ(wcs::sample_region(displays, std::nullopt, json{{"cmd", "screenshot"}, {"scope", "cursor_screen"}}), std::nullopt);
  EXPECT_EQ(wcs::sample_region(displays, Point{0, 0}, json{{"cmd", "screenshot"}, {"scope", "all"}}), std::nullopt);
  EXPECT_EQ(wcs::sample_region(displays, Point{0, 0}, json{{"cmd", "screenshot"}, {"display_id", 2}}), (Rect{200, 0, 300, 100}));
  const json area = {{"cmd", "screenshot_area"}, {"display_id", 1}, {"x", 10.5}, {"y", -10.5}, {"width", 3e10}, {"height", 50}};
  EXPECT_EQ(wcs::sample_region(displays, Point{0, 0}, area), (Rect{11, 0, 200, 39}));
  json outside = area;
  outside["x"] = 500;
  EXPECT_EQ(wcs::sample_region(displays, Point{0, 0}, outside), std::nullopt);
  json incomplete = area;
  incomplete.erase("width");
  EXPECT_EQ(wcs::sample_region(displays, Point{0, 0}, incomplete), std::nullopt);
}

TEST(SettleThumbnail, AtMost160PixelsOfLuma) {
  std::vector<std::uint8_t> bgrx(400 * 100 * 4, 0);
  for (std::size_t i = 0; i < 400 * 100; ++i) {
    bgrx[i * 4 + 0] = 10;   // blue
    bgrx[i * 4 + 1] = 100;  // green
    bgrx[i * 4 + 2] = 200;  // red
  }
  auto t = wcs::thumbnail(bgrx, 400, 100);
  EXPECT_EQ(t.width, 160u);
  EXPECT_EQ(t.height, 40u);
  EXPECT_EQ(t.grey[0], (299 * 200 + 587 * 100 + 114 * 10) / 1000);
  auto tiny = wcs::thumbnail(std::vector<std::uint8_t>(1000 * 1 * 4, 0), 1000, 1);
  EXPECT_EQ(tiny.height, 1u);
}

TEST_F(Settle, AllDisplaysAreNotSampledButStillCaptured) {
  auto shot = runtime.block_on(wcs::wait_for_settle(sim, json{{"cmd", "screenshot"}, {"scope", "all"}, {"settle", json::object()}},
                                                    base::async::real_clock()));
  ASSERT_TRUE(shot) << shot.error();
  EXPECT_EQ((*shot)["settle"], (json{{"settled", false}, {"ms", 0}, {"samples", 0}, {"reason", "sample_failed"}}));
  EXPECT_EQ((*shot)["screens"].size(), 1u);
}

TEST_F(Settle, TheProgramsOverlaysAreLeftOutOfThePictureAndShownAgain) {
  const auto overlay = sim->add_own_overlay(Rect{0, 0, 200, 100}, {255, 0, 255});
  std::vector<bool> shown_during;
  wcs::SettledCaptureJob job;
  job.displays = windows_displays::list_displays(*sim);
  job.started = sim->now();
  job.request = json{{"cmd", "screenshot"}, {"display_id", 1}, {"settle", {{"max_ms", 0}}}};
  job.bound_ms = 0;
  job.prepare = [&] {
    shown_during.push_back(sim->overlay_shown(overlay));
    return wcs::PreparedCapture{json{{"cmd", "screenshot"}, {"display_id", 1}}, json{{"window_id", "1:1"}}};
  };
  auto shot = wcs::settled_capture_worker(*sim, std::move(job));
  ASSERT_TRUE(shot) << shot.error();
  EXPECT_EQ(shown_during, std::vector<bool>{false});
  EXPECT_TRUE(sim->overlay_shown(overlay));
  EXPECT_EQ((*shot)["window"], (json{{"window_id", "1:1"}}));
  // The grabbed pixels are the desktop's, not the overlay's magenta.
  auto pixels = sim->grab_pixels(Rect{0, 0, 1, 1});
  ASSERT_TRUE(pixels);
  EXPECT_EQ(pixels->pixels[2], 255) << "shown again after the capture";

  // keep_visible: nothing is hidden; the lock is still held for the guard's life.
  {
    auto guard = windows_capture_exclusion::exclude_own_windows(*sim, true);
    EXPECT_TRUE(sim->overlay_shown(overlay));
    EXPECT_FALSE(windows_capture_exclusion::capture_exclusion_lock().try_lock());
  }
  {
    auto guard = windows_capture_exclusion::exclude_own_windows(*sim, false);
    EXPECT_FALSE(sim->overlay_shown(overlay));
    auto grabbed = windows_capture_exclusion::grab_screen_pixels(*sim, 0, 0, 1, 1);
    ASSERT_TRUE(grabbed);
    EXPECT_NE(grabbed->pixels[2], 255);
    sim->close(overlay);  // closed during the capture: skipped on release
  }
  ASSERT_TRUE(windows_capture_exclusion::capture_exclusion_lock().try_lock());
  windows_capture_exclusion::capture_exclusion_lock().unlock();
}

}  // namespace
