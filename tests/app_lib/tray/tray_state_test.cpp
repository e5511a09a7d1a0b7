// What the tray icon shows: the pictures, the tooltip texts and the updater's timing on a
// manual clock.
#include <gtest/gtest.h>

#include <algorithm>

#include "app_lib/tray/state_images.hpp"
#include "app_lib/tray/tray_state.hpp"
#include "base/log.hpp"

namespace {

namespace ts = app_lib::tray_state;
namespace img = app_lib::tray_state_images;
using S = app_lib::lib::TrayVisualState;
using namespace std::chrono_literals;

std::uint8_t at(const img::Mask& m, double x, double y) {
  // The pixel whose centre is nearest the design point, at 44 x 44.
  const auto col = std::clamp(int(x), 0, 43), row = std::clamp(int(y), 0, 43);
  return m[std::size_t(row) * 44 + std::size_t(col)];
}

const img::ImageSet& images() {
  static const img::ImageSet set = img::render(img::logo_mask(), img::kLogoSize);
  return set;
}

TEST(TrayPictures, LogoBadgesAndTheirSelection) {
  const auto& set = images();
  EXPECT_EQ(at(set.logo, 22, 22), 255);  // the star's centre
  EXPECT_EQ(at(set.logo, 5, 5), 0);      // off every arm
  // The badges sit where the logo is empty.
  EXPECT_EQ(at(set.logo_live, 35.5, 36), 255);
  EXPECT_EQ(at(set.logo, 35.5, 36), 0);
  EXPECT_EQ(at(set.logo_attention, 39, 5), 255);
  EXPECT_GT(at(set.logo_dormant, 32, 40), 0);
  EXPECT_EQ(at(set.logo, 32, 40), 0);

  auto alpha = [](const shell::Icon& icon) {
    img::Mask m;
    for (std::size_t i = 3; i < icon.rgba.size(); i += 4) m.push_back(icon.rgba[i]);
    return m;
  };
  const auto white = img::Tint::White;
  EXPECT_EQ(alpha(img::select(set, S::Dormant, true, 0, white)), set.logo_live);  // live wins over the moon
  EXPECT_EQ(alpha(img::select(set, S::Dormant, false, 0, white)), set.logo_dormant);
  EXPECT_EQ(alpha(img::select(set, S::Listening, true, 3, white)), set.listening[3]);  // no live badge
  EXPECT_EQ(alpha(img::select(set, S::Attention, true, 0, white)), set.logo_attention_live);
  EXPECT_EQ(alpha(img::select(set, S::Working, true, 5, white)), set.working_live[5]);

  EXPECT_EQ(set.working.size(), 16u);
  EXPECT_EQ(set.listening.size(), 14u);
  EXPECT_EQ(set.sending.size(), 11u);
  EXPECT_EQ(set.speaking.size(), 10u);
}

TEST(TrayPictures, WorkingFrameZeroLightsTheSectorFromUpTo48Degrees) {
  const auto& f = images().working[0];
  const auto& logo = images().logo;
  // Straight up (a = 0, d = 60) is fully lit; the left arm (a = -90, d = 150) is at the 30 % floor.
  EXPECT_EQ(at(f, 22, 3), at(logo, 22, 3));
  EXPECT_EQ(at(f, 3, 22), std::uint8_t(std::round(0.3 * at(logo, 3, 22))));
  // The right arm (a = 90, d = 330) is also dark; the up-right diagonal end (a = 45) is lit.
  EXPECT_EQ(at(f, 41, 22), std::uint8_t(std::round(0.3 * at(logo, 41, 22))));
  EXPECT_EQ(at(f, 36, 8), at(logo, 36, 8));
}

TEST(TrayPictures, SpeakingBarsPulseAThirdOfACycleApart) {
  struct Case {
    float phase;
    std::array<float, 3> heights;
  };
  const Case cases[] = {
      {0.0f, {9.6f, 26.0f, 26.6f}},
      {0.5f, {32.0f, 15.6f, 15.0f}},
      {0.25f, {20.8f, 30.5f, 11.5f}},
      {1.0f, {9.6f, 26.0f, 26.6f}},    // a whole cycle later: the same frame
      {-0.9f, {9.6f, 9.6f, 9.6f}},     // every bar's position comes out negative: the lowest bar
      {std::nanf(""), {9.6f, 9.6f, 9.6f}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.phase);
    const auto got = img::tray_bar_heights(c.phase);
    for (std::size_t b = 0; b < 3; ++b) EXPECT_NEAR(got[b], c.heights[b], 0.05f) << "bar " << b;
  }
  // The renderer draws frame k of ten at the phase k / 10.
  img::Shape bars{2, {}};
  const auto third = img::tray_bar_heights(0.3f);
  std::copy(third.begin(), third.end(), bars.p.begin());
  EXPECT_EQ(images().speaking[3], img::rasterize(bars, img::kLogoSize));
}

TEST(TrayPictures, TintFollowsTheTheme) {
  auto dark = img::tinted({255}, 1, img::Tint::Dark);
  auto white = img::tinted({128}, 1, img::Tint::White);
  EXPECT_EQ(dark.rgba, (std::vector<std::uint8_t>{0x1C, 0x1C, 0x1E, 255}));
  EXPECT_EQ(white.rgba, (std::vector<std::uint8_t>{0xFF, 0xFF, 0xFF, 128}));
}

TEST(TrayTooltips, LabelsReasonsAndLanguages) {
  struct Case {
    S state;
    std::optional<std::string> reason;
    std::uint8_t language;
    std::string expected;
  };
  const std::string long_reason(200, 'x');
  std::string astral;
  for (int i = 0; i < 60; ++i) astral += "\xF0\x9F\x98\x80";  // U+1F600, two UTF-16 units each
  std::string astral_cut;
  for (int i = 0; i < 55; ++i) astral_cut += "\xF0\x9F\x98\x80";
  const Case cases[] = {
      {S::Idle, "ignored", 0, "Korvel"},
      {S::Working, std::nullopt, 0, "Korvel — Working"},
      {S::Dormant, std::nullopt, 0, "Korvel — Idle"},
      {S::Speaking, std::nullopt, 1, "Korvel — Spricht"},
      {S::Attention, "  Build failed\n", 0, "Korvel — Build failed"},
      {S::Attention, "   ", 0, "Korvel — Needs attention"},
      {S::Attention, "a\x01" "b\xC2\x85" "c", 0, "Korvel — abc"},
      {S::Attention, long_reason, 0, "Korvel — " + std::string(110, 'x')},
      {S::Attention, astral, 0, "Korvel — " + astral_cut},
      {S::Working, "a reason only counts for attention", 0, "Korvel — Working"},
  };
  for (const auto& c : cases) EXPECT_EQ(ts::tooltip_text(c.state, c.reason, c.language), c.expected) << c.expected;
}

TEST(TrayController, OnlyARealChangeWakesTheUpdater) {
  ts::TrayStateController c;
  ASSERT_TRUE(c.take_changed());  // the initial value is there to take
  EXPECT_FALSE(c.publish(ts::TrayVisual{}));
  EXPECT_FALSE(c.take_changed());
  EXPECT_TRUE(c.publish(ts::TrayVisual{S::Working, false, std::nullopt, 0}));
  EXPECT_TRUE(c.publish(ts::TrayVisual{S::Listening, false, std::nullopt, 0}));
  // A burst is seen as its latest value alone.
  EXPECT_EQ(c.take_changed()->state, S::Listening);
  EXPECT_FALSE(c.take_changed());
}

// The updater against a recording shell and a manual clock.
class Updater : public testing::Test {
 protected:
  using Clock = ts::TrayStateUpdater::Clock;
  Updater()
      : updater(ts::UpdaterPorts{[this](const shell::Icon& i) -> std::expected<void, std::string> {
                                   if (icon_error) return std::unexpected(*icon_error);
                                   icons.push_back(i);
                                   return {};
                                 },
                                 [this](const std::string& t) -> std::expected<void, std::string> {
                                   if (tooltip_error) return std::unexpected(*tooltip_error);
                                   tooltips.push_back(t);
                                   return {};
                                 },
                                 [this] { return light; },
                                 [this](S s, const std::string& t) { forwarded.emplace_back(s, t); }},
                images()) {
    base::log::set_sink([this](const base::log::Record& r) { warnings.emplace_back(r.message); });
  }
  ~Updater() override { base::log::set_sink({}); }

  // Runs the task's loop up to `until`: apply, then sleep (or take a value due earlier).
  void run_until(Clock::time_point until) {
    while (true) {
      const auto sleep = updater.apply(now);
      if (now + sleep > until) {
        now = until;
        return;
      }
      now += sleep;
      updater.on_sleep_end(now);
    }
  }
  void start(ts::TrayVisual v) {
    updater.start(v, now);
  }

  Clock::time_point now{};
  std::optional<bool> light = false;
  std::optional<std::string> icon_error, tooltip_error;
  std::vector<shell::Icon> icons;
  std::vector<std::string> tooltips;
  std::vector<std::pair<S, std::string>> forwarded;
  std::vector<std::string> warnings;
  ts::TrayStateUpdater updater;
};

TEST_F(Updater, AStillStateCostsNothingBetweenThemeChecks) {
  start({});
  run_until(now + 10s);
  EXPECT_EQ(icons.size(), 1u);
  EXPECT_EQ(tooltips, std::vector<std::string>{"Korvel"});
  // The same value again: no new picture, no tooltip, nothing forwarded.
  updater.on_value({});
  run_until(now + 1s);
  EXPECT_EQ(icons.size(), 1u);
  EXPECT_EQ(tooltips.size(), 1u);
  EXPECT_TRUE(forwarded.empty());
}

TEST_F(Updater, TheWorkingAnimationCyclesEvery1600ms) {
  start({S::Working, false, std::nullopt, 0});
  const auto t0 = now;
  run_until(t0 + 1600ms);
  // Frames 0..15 then 0 again at 1.6 s.
  ASSERT_EQ(icons.size(), 17u);
  EXPECT_EQ(icons[16].rgba, icons[0].rgba);
  EXPECT_NE(icons[1].rgba, icons[0].rgba);
  EXPECT_EQ(updater.frame(), 0u);
}

TEST_F(Updater, ANewStateStartsAtItsFirstFrame) {
  start({S::Working, false, std::nullopt, 0});
  run_until(now + 900ms);
  EXPECT_EQ(updater.frame(), 9u);
  updater.on_value({S::Listening, false, std::nullopt, 0});
  EXPECT_EQ(updater.frame(), 0u);
  (void)updater.apply(now);
  EXPECT_EQ(forwarded, (std::vector<std::pair<S, std::string>>{{S::Listening, "Korvel — Listening"}}));
  updater.on_value({S::Working, false, std::nullopt, 0});
  (void)updater.apply(now);
  EXPECT_EQ(updater.frame(), 0u);
  EXPECT_EQ(icons.back().rgba, img::select(images(), S::Working, false, 0, img::Tint::White).rgba);
}

TEST_F(Updater, AReasonChangesOnlyTheTooltipAndLiveOnlyThePicture) {
  start({S::Attention, false, "one", 0});
  (void)updater.apply(now);
  const auto pictures = icons.size(), texts = tooltips.size();
  updater.on_value({S::Attention, false, "two", 0});
  (void)updater.apply(now);
  EXPECT_EQ(icons.size(), pictures);
  EXPECT_EQ(tooltips.size(), texts + 1);
  EXPECT_EQ(tooltips.back(), "Korvel — two");
  updater.on_value({S::Attention, true, "two", 0});
  (void)updater.apply(now);
  EXPECT_EQ(icons.size(), pictures + 1);
  EXPECT_EQ(tooltips.size(), texts + 1);
}

TEST_F(Updater, ALightTaskbarDarkensTheGlyphWithinTwoSeconds) {
  start({});
  run_until(now + 500ms);
  light = true;
  run_until(now + 1400ms);  // 1.9 s after the start: not read yet
  EXPECT_EQ(icons.back().rgba[0], 0xFF);
  run_until(now + 200ms);
  EXPECT_EQ(icons.back().rgba[0], 0x1C);
  // A failed read keeps what was known.
  light = std::nullopt;
  run_until(now + 5s);
  EXPECT_EQ(icons.back().rgba[0], 0x1C);
}

TEST_F(Updater, ARefusedTooltipIsRetriedEvery500msWithOneWarning) {
  tooltip_error = "no tray";
  start({S::Working, false, std::nullopt, 0});
  EXPECT_EQ(updater.apply(now), 500ms);
  for (int i = 0; i < 4; ++i) {
    now += 500ms;
    updater.on_sleep_end(now);
    EXPECT_EQ(updater.apply(now), 500ms);
  }
  EXPECT_EQ(updater.frame(), 0u);  // no animation while retrying
  EXPECT_EQ(warnings, std::vector<std::string>{"tray state metadata update failed; retrying: no tray"});
  tooltip_error.reset();
  now += 500ms;
  updater.on_sleep_end(now);
  EXPECT_EQ(updater.apply(now), 100ms);
  EXPECT_EQ(tooltips, std::vector<std::string>{"Korvel — Working"});
  // A later failure logs again.
  tooltip_error = "gone again";
  updater.on_value({S::Sending, false, std::nullopt, 0});
  (void)updater.apply(now);
  EXPECT_EQ(warnings.size(), 2u);
}

}  // namespace
