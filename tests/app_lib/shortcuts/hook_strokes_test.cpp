// Drawn strokes in the pointer path of the hook: the drawing chord, the press held back during a
// screen recording (a drag turns it into a stroke, a release into a reported click, replayed only
// where the desktop kept it from the application), a text session's release of the drawing key,
// and the end of a stroke whose recording stopped.
#include <gtest/gtest.h>

#include <unistd.h>

#include "app_lib/attention_gesture/strokes.hpp"
#include "app_lib/hotkeys_windows/hook.hpp"
#include "app_lib/hotkeys_windows_registered.hpp"
#include "app_lib/lib/activity_register.hpp"
#include "app_lib/windows_webview_recovery.hpp"

namespace shortcuts_hook_strokes_test {

using namespace app_lib;
using namespace app_lib::hotkeys_windows;
using attention_gesture::AttentionMessage;
using attention_gesture::StrokePhase;
using attention_gesture::StrokePoint;
using attention_gesture::TextShiftUp;
using platform::hotkeys::FakeInput;
using platform::hotkeys::kButtonLeft;

constexpr std::uint16_t kLShift = 0xA0, kLCtrl = 0xA2;

struct Point {
  StrokePhase phase;
  std::int32_t x, y;
  std::optional<std::string> clip;
  bool operator==(const Point&) const = default;
};

class HookStrokes : public ::testing::Test {
 protected:
  HookStrokes() {
    lib::voice_active_flag() = true;
    lib::shortcut_recording_flag() = false;
    windows_webview_recovery::session_present_flag() = true;
    windows_webview_recovery::session_is_text_flag() = false;
    services_.describe_binding = [](std::string_view id) -> std::optional<shortcut_registry::Binding> {
      for (const auto& b : hotkeys_windows_registered::active_bindings({}))
        if (b.definition.id == id) return b.binding;
      return std::nullopt;
    };
    services_.report_pointer = [this](double x, double y, bool click, std::uint8_t a) {
      reports_.push_back({x, y, click, a});
    };
    services_.recording_active = [this] { return recording_; };
    services_.window_process_at = [this](double, double) { return owner_; };
    services_.replay_click = [this](double x, double y) { replays_.push_back({x, y}); };
    services_.strokes = &strokes_;
    services_.pointer = &pointer_;
    hook_ = std::make_unique<Hook>(input_, services_, [](HookEvent) {});
  }
  ~HookStrokes() override {
    lib::voice_active_flag() = false;
    windows_webview_recovery::session_present_flag() = false;
    windows_webview_recovery::session_is_text_flag() = false;
  }

  std::vector<bool> run() {
    std::vector<bool> out;
    for (auto b = input_.wait_events(std::chrono::milliseconds(0)); !b.empty(); b = input_.wait_events(std::chrono::milliseconds(0)))
      for (const auto& e : b) out.push_back(hook_->process(e));
    return out;
  }
  std::vector<Point> points() const {
    std::vector<Point> out;
    for (const auto& m : messages_)
      if (const auto* p = std::get_if<StrokePoint>(&m)) out.push_back({p->phase, p->x, p->y, p->clip});
    return out;
  }
  int shift_ups() const {
    return static_cast<int>(std::ranges::count_if(messages_, [](const AttentionMessage& m) { return std::holds_alternative<TextShiftUp>(m); }));
  }

  struct Report {
    double x, y;
    bool click;
    std::uint8_t action;
    bool operator==(const Report&) const = default;
  };
  FakeInput input_;
  std::vector<AttentionMessage> messages_;
  std::optional<std::string> clip_;
  attention_gesture::StrokeState strokes_{[this](AttentionMessage m) { messages_.push_back(std::move(m)); },
                                          [this] { return clip_; }};
  PointerState pointer_;
  HookServices services_;
  std::unique_ptr<Hook> hook_;
  std::vector<Report> reports_;
  std::vector<HeldPress> replays_;
  bool recording_ = false;
  std::optional<std::uint32_t> owner_ = 4242;
};

TEST_F(HookStrokes, ALeftDragWithTheDrawingChordIsAStrokeTheApplicationDoesNotGet) {
  input_.key(kLShift, true, 0x2A);
  input_.button(kButtonLeft, true, false, 100, 50);
  input_.motion(110, 55);
  input_.button(kButtonLeft, false, false, 120, 60);
  input_.motion(130, 60);  // after the stroke: nothing
  EXPECT_EQ(run(), (std::vector<bool>{false, true, false, true, false}));
  EXPECT_EQ(points(), (std::vector<Point>{{StrokePhase::Start, 100, 50}, {StrokePhase::Move, 110, 55}, {StrokePhase::End, 120, 60}}));
  EXPECT_TRUE(reports_.empty());  // the stroke's press and release are no clicks
  EXPECT_FALSE(strokes_.in_progress.load());

  // Another chord than the drawing one, or no voice and no text session: an ordinary click.
  input_.key(kLCtrl, true, 0x1D);
  input_.button(kButtonLeft, true, false, 5, 5);
  input_.button(kButtonLeft, false, false, 5, 5);
  input_.key(kLCtrl, false, 0x1D);
  input_.key(kLShift, false, 0x2A);
  lib::voice_active_flag() = false;
  input_.button(kButtonLeft, true, false, 6, 6);
  input_.button(kButtonLeft, false, false, 6, 6);
  for (bool taken : run()) EXPECT_FALSE(taken);
  EXPECT_EQ(points().size(), 3u);
}

TEST_F(HookStrokes, APressHeldDuringARecordingBecomesAStrokeOnceDraggedFourPixels) {
  recording_ = true;
  clip_ = "clip-1";
  input_.button(kButtonLeft, true, false, 200, 200);
  input_.motion(202, 203);  // 3.6 pixels: still a press
  input_.motion(200, 204);  // 4 pixels: a stroke from the press
  input_.motion(190, 210);
  input_.button(kButtonLeft, false, false, 190, 212);
  EXPECT_EQ(run(), (std::vector<bool>{true, false, false, false, true}));
  EXPECT_EQ(points(), (std::vector<Point>{{StrokePhase::Start, 200, 200, "clip-1"},
                                          {StrokePhase::Move, 200, 204, "clip-1"},
                                          {StrokePhase::Move, 190, 210, "clip-1"},
                                          {StrokePhase::End, 190, 212, "clip-1"}}));
  EXPECT_TRUE(replays_.empty());
  EXPECT_TRUE(reports_.empty());
}

TEST_F(HookStrokes, AHeldPressReleasedInPlaceIsAClickReplayedOnlyWhereItWasWithheld) {
  recording_ = true;
  for (bool withholds : {false, true}) {
    SCOPED_TRACE(withholds ? "the desktop withholds" : "the desktop only observes");
    input_.set_withholds(withholds);
    reports_.clear();
    replays_.clear();
    input_.button(kButtonLeft, true, false, 300, 100);
    input_.motion(301, 101);
    input_.button(kButtonLeft, false, false, 302, 101);
    input_.button(kButtonLeft, true, true, 300, 100);   // the replayed click is injected: left alone
    input_.button(kButtonLeft, false, true, 302, 101);
    EXPECT_EQ(run(), (std::vector<bool>{true, false, true, false, false}));
    EXPECT_EQ(reports_, (std::vector<Report>{{302, 101, true, 0}, {302, 101, true, 1}}));
    EXPECT_EQ(replays_, (withholds ? std::vector<HeldPress>{{300, 100}} : std::vector<HeldPress>{}));
  }
  EXPECT_TRUE(points().empty());

  // Over the program's own window the press goes on as a click.
  owner_ = static_cast<std::uint32_t>(getpid());
  reports_.clear();
  input_.button(kButtonLeft, true, false, 1, 2);
  input_.button(kButtonLeft, false, false, 1, 2);
  EXPECT_EQ(run(), (std::vector<bool>{false, false}));
  EXPECT_EQ(reports_, (std::vector<Report>{{1, 2, true, 0}, {1, 2, true, 1}}));
}

TEST_F(HookStrokes, ATextSessionReportsTheDrawingKeysReleaseOnceAfterAStroke) {
  lib::voice_active_flag() = false;
  windows_webview_recovery::session_is_text_flag() = true;
  // Shift let go after the stroke's button: reported at once, and only once.
  input_.key(kLShift, true, 0x2A);
  input_.button(kButtonLeft, true, false, 10, 10);
  input_.button(kButtonLeft, false, false, 20, 10);
  input_.key(kLShift, false, 0x2A);
  input_.tap(kLShift, 0x2A);
  run();
  EXPECT_EQ(shift_ups(), 1);
  ASSERT_EQ(points().size(), 2u);

  // Shift let go while the button is still down: reported at the button's release, after the end.
  messages_.clear();
  input_.key(kLShift, true, 0x2A);
  input_.button(kButtonLeft, true, false, 10, 10);
  input_.key(kLShift, false, 0x2A);
  run();
  EXPECT_EQ(shift_ups(), 0);
  input_.button(kButtonLeft, false, false, 30, 10);
  run();
  ASSERT_EQ(messages_.size(), 3u);
  EXPECT_EQ(std::get<StrokePoint>(messages_[1]).phase, StrokePhase::End);
  EXPECT_TRUE(std::holds_alternative<TextShiftUp>(messages_[2]));

  // A stroke of a recording gives no release report; nor does a voice session.
  messages_.clear();
  clip_ = "clip-2";
  input_.key(kLShift, true, 0x2A);
  input_.button(kButtonLeft, true, false, 10, 10);
  input_.button(kButtonLeft, false, false, 11, 10);
  input_.key(kLShift, false, 0x2A);
  run();
  EXPECT_EQ(shift_ups(), 0);
}

TEST_F(HookStrokes, TheStrokeOfARecordingThatStopsEndsAtTheLatestPointerPlace) {
  clip_ = "clip-3";
  input_.key(kLShift, true, 0x2A);
  input_.button(kButtonLeft, true, false, 40, 40);
  input_.motion(44, 48);
  run();
  strokes_.end_stroke_for_clip("another clip");
  strokes_.end_stroke_for_clip("clip-3");
  strokes_.end_stroke_for_clip("clip-3");
  EXPECT_EQ(points(), (std::vector<Point>{{StrokePhase::Start, 40, 40, "clip-3"},
                                          {StrokePhase::Move, 44, 48, "clip-3"},
                                          {StrokePhase::End, 44, 48, "clip-3"}}));
  // The button's release is still the stroke's: swallowed, with no second end.
  input_.button(kButtonLeft, false, false, 50, 50);
  EXPECT_EQ(run(), std::vector<bool>{true});
  EXPECT_EQ(points().size(), 3u);
}

TEST(HookPointerState, ASessionChangeForgetsTheHeldPressAndThePendingFlags) {
  PointerState p;
  p.hold_press(1, 1);
  p.click_reported = true;
  p.deferred_shift_up = true;
  p.clear_for_session_change();
  EXPECT_FALSE(p.held.load());
  EXPECT_FALSE(p.take_press());
  EXPECT_FALSE(p.click_reported.load());
  EXPECT_FALSE(p.deferred_shift_up.load());
}

}  // namespace shortcuts_hook_strokes_test
