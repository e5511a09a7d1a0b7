// The taskbar button as state: what each tray state shows, when a click counts, and where a click
// opens the tray panel.
#include "app_lib/windows_taskbar_presence.hpp"

#include <gtest/gtest.h>

#include "app_lib/lib/commands/command_test_app.hpp"

namespace {

namespace tp = app_lib::windows_taskbar_presence;
using State = app_lib::lib::TrayVisualState;
using namespace std::chrono_literals;

TEST(TaskbarVisual, EachStateShowsItsBadgeProgressOrFlash) {
  const struct {
    State state;
    tp::ButtonVisual shown;
  } cases[] = {
      {State::Idle, {false, false, false}},     {State::Working, {false, true, false}},
      {State::Listening, {true, false, false}}, {State::Sending, {true, false, false}},
      {State::Speaking, {true, false, false}},  {State::Live, {true, false, false}},
      {State::Dormant, {true, false, false}},   {State::Attention, {true, false, true}},
  };
  for (const auto& c : cases) EXPECT_EQ(tp::visual_for(c.state, true), c.shown) << int(c.state);
  EXPECT_FALSE(tp::visual_for(State::Attention, false).flash);
}

TEST(TaskbarVisual, OnlyAChangedStateFlashes) {
  const tp::PresenceState::TimePoint start{};
  tp::PresenceState s(start, "Korvel");
  EXPECT_EQ(s.drain({}), std::nullopt);
  EXPECT_EQ(s.drain({{State::Idle, "Korvel"}}), std::nullopt);  // nothing changed
  EXPECT_EQ(s.drain({{State::Working, "Korvel"}}), (tp::ButtonVisual{false, true, false}));
  EXPECT_EQ(s.drain({{State::Idle, "Korvel"}}), (tp::ButtonVisual{false, false, false}));
  // Several pending updates: the last state wins, and entering attention flashes once.
  EXPECT_EQ(s.drain({{State::Listening, "a"}, {State::Attention, "b"}}), (tp::ButtonVisual{true, false, true}));
  EXPECT_EQ(s.label(), "b");
  EXPECT_EQ(s.drain({{State::Attention, "c"}}), (tp::ButtonVisual{true, false, false}));  // a new label, no flash

  EXPECT_FALSE(s.accepts_click(start + 1499ms));
  EXPECT_TRUE(s.accepts_click(start + 1500ms));
}

class TaskbarClicks : public testing::Test {
 protected:
  TaskbarClicks() {
    shell::Display d{1, "one", {0, 0, 1920, 1080}, {0, 0, 1920, 1032}, 1.0, true};
    app_.set_displays({d});
    shell::WindowOptions o;
    o.label = "display-1";
    o.size = {1920, 1032};
    EXPECT_TRUE(app_.create_window(o));
  }
  std::vector<nlohmann::json> panels() {
    std::vector<nlohmann::json> out;
    for (const auto& e : app_.page_events("display-1"))
      if (e.name == "tray-panel-open") out.push_back(nlohmann::json::parse(e.payload));
    return out;
  }
  tp::LocateButton locate_none() {
    return [this](std::optional<tp::Point> hint) -> std::optional<tp::ButtonRect> {
      hints_.push_back(hint);
      return std::nullopt;
    };
  }
  shell::App app_ = command_test::make_app();
  tp::ButtonCache cache_;
  std::vector<std::optional<tp::Point>> hints_;
};

TEST_F(TaskbarClicks, WithoutTheButtonABoxTheTaskbarsSizeAroundTheClick) {
  tp::on_taskbar_click(app_, cache_, {1000, 1060}, locate_none());
  EXPECT_EQ(cache_.get(), (tp::ButtonRect{952, 1036, 96, 48}));
  ASSERT_EQ(panels().size(), 1u);
  EXPECT_EQ(panels()[0]["x"], 952.0);
  EXPECT_EQ(panels()[0]["width"], 96.0);
  // Off every display the taskbar counts as 40 pixels.
  EXPECT_EQ(tp::taskbar_thickness(app_.displays(), {-5, -5}), 40u);
}

TEST_F(TaskbarClicks, AClickNearTheCachedButtonUsesIt) {
  const tp::ButtonRect button{100, 1040, 48, 40};
  cache_.set(button);
  tp::on_taskbar_click(app_, cache_, {100 - 5, 1045}, locate_none());
  ASSERT_EQ(panels().size(), 1u);
  EXPECT_EQ(panels()[0]["x"], 100.0);
  ASSERT_EQ(hints_.size(), 1u);  // looked up again afterwards, with the click as the hint
  EXPECT_EQ(hints_[0]->x, 95);
  EXPECT_EQ(cache_.get(), button);  // not found: the cache stays

  // 9 pixels outside: a lookup first; it finds the button elsewhere.
  const tp::ButtonRect moved{300, 1040, 48, 40};
  tp::on_taskbar_click(app_, cache_, {100 - 9, 1045}, [&](std::optional<tp::Point>) { return moved; });
  EXPECT_EQ(cache_.get(), moved);
  ASSERT_EQ(panels().size(), 2u);
  EXPECT_EQ(panels()[1]["x"], 300.0);
}

}  // namespace
