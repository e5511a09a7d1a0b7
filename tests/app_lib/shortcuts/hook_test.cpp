// The shortcut hook on scripted raw input: key normalisation, repeats, AltGr, injected input and
// the program's own markers, the repair of a release nobody saw, the keys the hook decides itself
// (Escape, Windows + digit, Caps Lock, cursor control) and the reset.
#include <gtest/gtest.h>

#include "app_lib/hotkeys_windows/hook.hpp"
#include "app_lib/lib/activity_register.hpp"
#include "app_lib/shortcut_registry/catalogue.hpp"
#include "app_lib/windows_webview_recovery.hpp"

namespace shortcuts_hook_test {

using namespace app_lib;
using namespace app_lib::hotkeys_windows;
using platform::hotkeys::FakeInput;
using platform::hotkeys::RawInputEvent;
using platform::hotkeys::RawKind;
using shortcut_registry::Binding;

constexpr std::uint16_t kA = 0x41, kEsc = 0x1B, kCaps = 0x14, kLWin = 0x5B, kLShift = 0xA0, kLCtrl = 0xA2;

class HookTest : public ::testing::Test {
 protected:
  HookTest() {
    lib::speech_active_flag() = false;
    lib::voice_active_flag() = false;
    lib::shortcut_recording_flag() = false;
    set_dictation_anywhere_active(false, 0);
    services_.start_recording = [this] {
      ++starts_;
      return recorder_works_;
    };
    services_.stop_recording = [this] { ++stops_; };
    services_.interrupt_recording = [this] { ++interrupts_; };
    services_.cancel_cursor_control = [this] { return std::exchange(cursor_pending_, false); };
    services_.describe_binding = [this](std::string_view id) -> std::optional<Binding> {
      if (id == "shortcut.dictation.anywhere" && dictation_binding_) return dictation_binding_;
      for (const auto& b : hotkeys_windows_registered::active_bindings({}))
        if (b.definition.id == id) return b.binding;
      return std::nullopt;
    };
    hook_ = std::make_unique<Hook>(input_, services_, [this](HookEvent e) { events_.push_back(std::move(e)); });
    hook_->install();
    events_.clear();
    starts_ = stops_ = interrupts_ = 0;
  }

  // Runs the queued raw events through the hook; their swallow decisions, in order.
  std::vector<bool> run() {
    std::vector<bool> out;
    for (auto batch = input_.wait_events(std::chrono::milliseconds(0)); !batch.empty();
         batch = input_.wait_events(std::chrono::milliseconds(0)))
      for (const auto& e : batch) out.push_back(hook_->process(e));
    return out;
  }
  std::vector<KeyEvent> keys() const {
    std::vector<KeyEvent> out;
    for (const auto& e : events_)
      if (auto* k = std::get_if<KeyEvent>(&e)) out.push_back(*k);
    return out;
  }
  std::vector<std::pair<std::uint8_t, std::uint8_t>> actions() const {
    std::vector<std::pair<std::uint8_t, std::uint8_t>> out;
    for (const auto& e : events_)
      if (auto* a = std::get_if<HookActionEvent>(&e)) out.emplace_back(a->action, a->digit);
    return out;
  }
  void raw_key(std::uint16_t vk, bool down, std::uint32_t scan, bool extended = false, bool injected = false,
               std::uint64_t extra = 0) {
    RawInputEvent e;
    e.kind = down ? RawKind::KeyDown : RawKind::KeyUp;
    e.vk = vk;
    e.scan = scan;
    e.extended = extended;
    e.injected = injected;
    e.extra = extra;
    input_.push(e);
  }

  FakeInput input_;
  HookServices services_;
  std::unique_ptr<Hook> hook_;
  std::vector<HookEvent> events_;
  int starts_ = 0, stops_ = 0, interrupts_ = 0;
  bool recorder_works_ = true;
  bool cursor_pending_ = false;
  std::optional<Binding> dictation_binding_;
};

TEST_F(HookTest, GenericModifiersBecomeSideSpecificAndRepeatsAreNotSent) {
  struct Case {
    std::uint16_t vk;
    std::uint32_t scan;
    bool extended;
    std::uint16_t want;
  };
  for (const Case& c : {Case{0x10, 0x36, false, 0xA1}, Case{0x10, 0x2A, false, 0xA0}, Case{0x11, 0x11D, true, 0xA3},
                        Case{0x11, 0x1D, false, 0xA2}, Case{0x12, 0x138, true, 0xA5}, Case{0x12, 0x38, false, 0xA4}}) {
    events_.clear();
    raw_key(c.vk, true, c.scan, c.extended);
    raw_key(c.vk, true, c.scan, c.extended);  // auto-repeat
    raw_key(c.vk, false, c.scan, c.extended);
    run();
    auto k = keys();
    ASSERT_EQ(k.size(), 2u) << c.vk;
    EXPECT_EQ(k[0].vk, c.want);
    EXPECT_TRUE(k[0].down);
    EXPECT_FALSE(k[1].down);
  }
  // A letter held through twenty repeats: one press, one release; the release of a key the hook
  // never saw go down sends nothing.
  events_.clear();
  input_.key(kA, true, 0x1E);
  input_.repeat(kA, 20, 0x1E);
  input_.key(kA, false, 0x1E);
  input_.key(0x42, false, 0x30);
  run();
  EXPECT_EQ(keys().size(), 2u);
}

TEST_F(HookTest, AltGrRecordsOnlyTheRightAlt) {
  raw_key(0x11, true, 0x21D);  // the Control the layout adds
  raw_key(0x12, true, 0x138, true);
  raw_key(0x11, false, 0x21D);
  raw_key(0x12, false, 0x138, true);
  run();
  auto k = keys();
  ASSERT_EQ(k.size(), 2u);
  EXPECT_EQ(k[0].vk, 0xA5);
  EXPECT_FALSE(k[0].ctrl);
  EXPECT_FALSE(hook_->table_down(kLCtrl));
}

TEST_F(HookTest, InjectedInputAndTheProgramsMarkers) {
  raw_key(kA, true, 0x1E, false, true, kOwnInputMarker);  // our own typing
  raw_key(kA, false, 0x1E, false, true, kOwnInputMarker);
  raw_key(0xE7, true, 0, false, true);   // text another program types
  raw_key(0xE7, false, 0, false, true);
  raw_key(0x42, true, 0, false, true);   // an injected key without a scan code
  raw_key(0x43, true, 0x2E, false, true);  // synthesised on a real key
  EXPECT_EQ(run(), (std::vector<bool>{false, false, false, false, false, false}));
  auto k = keys();
  ASSERT_EQ(k.size(), 3u);
  EXPECT_EQ(k[0].vk, 0xE7);
  EXPECT_TRUE(k[0].injected);
  EXPECT_EQ(k[2].vk, 0x43);
  EXPECT_TRUE(k[2].injected);

  // The heartbeat is the program's: taken, counted as a beat, never sent on.
  events_.clear();
  raw_key(0xFC, true, 0, false, true, heartbeat_tag());
  EXPECT_EQ(run(), std::vector<bool>{true});
  EXPECT_TRUE(hook_->health().beat.load());
  EXPECT_TRUE(events_.empty());
}

TEST_F(HookTest, AReleaseNobodySawIsRepairedAfterTheRepeatThreshold) {
  input_.key(kA, true, 0x1E);
  input_.set_physical(kA, false);  // released while another session had the keyboard
  input_.advance(600);
  input_.key(0x42, true, 0x30);  // within the 650 ms threshold: still counted down
  input_.advance(100);
  input_.key(0x43, true, 0x2E);  // 700 ms after A's last event and A is up: dropped
  run();
  auto k = keys();
  ASSERT_EQ(k.size(), 3u);
  EXPECT_TRUE(k[1].held.test(kA));
  EXPECT_FALSE(k[2].held.test(kA));
  EXPECT_TRUE(k[2].held.test(0x42));
  EXPECT_FALSE(hook_->table_down(kA));

  // A key still physically held past the threshold (a long hold without repeats) stays.
  input_.advance(5000);
  input_.key(0x44, true, 0x20);
  run();
  EXPECT_TRUE(keys().back().held.test(0x42));
}

TEST_F(HookTest, TheStampsWrapAroundTheDesktopClock) {
  input_.set_tick(0xFFFFFF00u);
  input_.key(kA, true, 0x1E);
  input_.set_physical(kA, false);
  input_.advance(0x200);  // past the wrap, 512 ms later: within the threshold
  input_.key(0x42, true, 0x30);
  input_.advance(0x100);  // 768 ms after A
  input_.key(0x43, true, 0x2E);
  run();
  auto k = keys();
  ASSERT_EQ(k.size(), 3u);
  EXPECT_TRUE(k[1].held.test(kA));
  EXPECT_FALSE(k[2].held.test(kA));
}

TEST_F(HookTest, EscapeStopsTheSpokenReplyOnceAndHidesTheRestOfThePress) {
  lib::speech_active_flag() = true;
  input_.key(kEsc, true, 0x01);
  input_.repeat(kEsc, 3, 0x01);
  input_.key(kEsc, false, 0x01);
  EXPECT_EQ(run(), (std::vector<bool>{true, true, true, true, true}));
  EXPECT_EQ(actions(), (std::vector<std::pair<std::uint8_t, std::uint8_t>>{{0, 0}}));
  EXPECT_TRUE(keys().empty());
  EXPECT_FALSE(lib::speech_active_flag().load());

  // Nothing spoken: Escape reaches the application and the worker.
  input_.tap(kEsc, 0x01);
  EXPECT_EQ(run(), (std::vector<bool>{false, false}));
  EXPECT_EQ(keys().size(), 2u);

  // Dictation anywhere: Escape cancels it and clears its prompt keys.
  events_.clear();
  set_dictation_anywhere_active(true, 3);
  input_.tap(kEsc, 0x01);
  EXPECT_EQ(run(), (std::vector<bool>{true, true}));
  EXPECT_EQ(actions(), (std::vector<std::pair<std::uint8_t, std::uint8_t>>{{1, 0}}));
  EXPECT_FALSE(dictation_anywhere_active_flag().load());
  EXPECT_EQ(prompt_key_count().load(), 0);

  // While a shortcut is being recorded none of this is recognised.
  events_.clear();
  lib::speech_active_flag() = true;
  lib::shortcut_recording_flag() = true;
  input_.tap(kEsc, 0x01);
  EXPECT_EQ(run(), (std::vector<bool>{false, false}));
  EXPECT_TRUE(lib::speech_active_flag().load());
}

TEST_F(HookTest, EscapeCancelsCursorControlOnlyWhenSomethingWasPending) {
  cursor_pending_ = true;
  input_.key(kEsc, true, 0x01);
  EXPECT_EQ(run(), std::vector<bool>{true});
  EXPECT_TRUE(keys().empty());
  input_.key(kEsc, false, 0x01);
  input_.tap(kEsc, 0x01);
  EXPECT_EQ(run(), (std::vector<bool>{false, false, false}));
}

TEST_F(HookTest, WindowsAndADigitPickADictationPromptOnce) {
  set_dictation_anywhere_active(true, 3);
  input_.key(kLWin, true, 0x15B);
  input_.tap('2', 0x03);
  input_.tap('5', 0x06);  // beyond the three prompts
  input_.tap('2', 0x03);  // the count was emptied by the first choice
  input_.key(kLWin, false, 0x15B);
  EXPECT_EQ(run(), (std::vector<bool>{false, true, true, false, false, false, false, false}));
  EXPECT_EQ(actions(), (std::vector<std::pair<std::uint8_t, std::uint8_t>>{{2, 2}}));
  EXPECT_TRUE(dictation_anywhere_active_flag().load());

  // Twelve prompt keys are nine; a digit without the Windows key is typing.
  events_.clear();
  set_dictation_anywhere_active(true, 12);
  EXPECT_EQ(prompt_key_count().load(), 9);
  input_.tap('9', 0x0A);
  input_.key(kLWin, true, 0x15B);
  input_.tap('9', 0x0A);
  run();
  EXPECT_EQ(actions(), (std::vector<std::pair<std::uint8_t, std::uint8_t>>{{2, 9}}));

  // When the dictation shortcut itself is Windows + a digit, that chord is never a choice.
  events_.clear();
  input_.key(kLWin, false, 0x15B);
  dictation_binding_ = Binding{{"Meta", "Digit1"}, "chord", {}, {}, {}};
  set_dictation_anywhere_active(true, 3);
  input_.key(kLWin, true, 0x15B);
  input_.tap('1', 0x02);
  run();
  EXPECT_TRUE(actions().empty());
}

TEST_F(HookTest, CapsLockHeldRecordsTheScreenUnlessItIsPartOfAChord) {
  input_.key(kCaps, true, 0x3A);
  input_.repeat(kCaps, 2, 0x3A);
  input_.key(kCaps, false, 0x3A);
  EXPECT_EQ(run(), (std::vector<bool>{true, true, true, true}));
  EXPECT_EQ(starts_, 1);
  EXPECT_EQ(stops_, 1);
  EXPECT_TRUE(keys().empty());

  // With Shift held, Caps Lock toggles as usual; so it does when no recording can start, or while a
  // shortcut is being recorded.
  input_.key(kLShift, true, 0x2A);
  input_.tap(kCaps, 0x3A);
  input_.key(kLShift, false, 0x2A);
  EXPECT_EQ(run(), (std::vector<bool>{false, false, false, false}));
  recorder_works_ = false;
  input_.tap(kCaps, 0x3A);
  EXPECT_EQ(run(), (std::vector<bool>{false, false}));
  lib::shortcut_recording_flag() = true;
  input_.tap(kCaps, 0x3A);
  run();
  EXPECT_EQ(starts_, 2);
  EXPECT_EQ(stops_, 1);
}

TEST_F(HookTest, AResetInterruptsTheRecordingAndForgetsEveryKey) {
  input_.key(kCaps, true, 0x3A);
  input_.key(kA, true, 0x1E);
  run();
  events_.clear();
  hook_->reset_key_state();
  EXPECT_EQ(interrupts_, 1);
  EXPECT_EQ(stops_, 0);  // Caps Lock is still held: its own release stops the recording
  EXPECT_FALSE(hook_->table_down(kA));
  ASSERT_EQ(events_.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<ResetEvent>(events_[0]));
  // Caps Lock let go while the monitoring was interrupted: the next reset stops it.
  input_.set_physical(kCaps, false);
  hook_->reset_key_state();
  EXPECT_EQ(stops_, 1);
}

TEST_F(HookTest, PointerPressesGoToTheWorkerOrTheInputStamps) {
  int noted = 0;
  services_.note_user_input = [&] { ++noted; };
  Hook hook(input_, services_, [this](HookEvent e) { events_.push_back(std::move(e)); });
  input_.button(platform::hotkeys::kButtonLeft, true, true);
  input_.button(platform::hotkeys::kButtonRight, true);
  input_.button(platform::hotkeys::kButtonMiddle, true, true);
  for (auto batch = input_.wait_events(std::chrono::milliseconds(0)); !batch.empty();
       batch = input_.wait_events(std::chrono::milliseconds(0)))
    for (const auto& e : batch) EXPECT_FALSE(hook.process(e));
  ASSERT_EQ(events_.size(), 1u);
  EXPECT_TRUE(std::get<LeftButtonDownEvent>(events_[0]).injected);
  EXPECT_EQ(noted, 1);
}

TEST(RepeatThreshold, FollowsTheKeyboardDelayAndSpeed) {
  EXPECT_EQ(repeat_threshold_ms(1, 31), 650u);
  EXPECT_EQ(repeat_threshold_ms(0, 0), 550u);
  EXPECT_EQ(repeat_threshold_ms(3, 31), 1150u);
  EXPECT_EQ(repeat_threshold_ms(9, 99), 1150u);  // out-of-range indexes are clamped
}

}  // namespace shortcuts_hook_test

namespace shortcuts_hook_pointer_test {

using namespace app_lib;
using namespace app_lib::hotkeys_windows;
using platform::hotkeys::FakeInput;

TEST(HookPointer, ClicksAndWheelTurnsOfAnAttentionSessionAreReported) {
  struct Report {
    double x, y;
    bool click;
    std::uint8_t action;
    bool operator==(const Report&) const = default;
  };
  std::vector<Report> reports;
  HookServices s;
  s.report_pointer = [&](double x, double y, bool click, std::uint8_t a) { reports.push_back({x, y, click, a}); };
  FakeInput input;
  Hook hook(input, s, [](HookEvent) {});
  auto run = [&] {
    for (auto b = input.wait_events(std::chrono::milliseconds(0)); !b.empty(); b = input.wait_events(std::chrono::milliseconds(0)))
      for (const auto& e : b) hook.process(e);
  };
  using platform::hotkeys::kButtonLeft;
  // No session: nothing.
  input.button(kButtonLeft, true, false, 10, 20);
  input.button(kButtonLeft, false, false, 10, 20);
  run();
  EXPECT_TRUE(reports.empty());

  windows_webview_recovery::session_present_flag() = true;
  lib::voice_active_flag() = true;
  input.button(kButtonLeft, true, false, 10, 20);
  input.button(kButtonLeft, false, false, 12, 20);
  input.button(kButtonLeft, true, true, 10, 20);  // injected: never
  input.key(0xA2, true, 0x1D);
  input.button(kButtonLeft, true, false, 30, 40);  // with Control: not a click
  input.wheel(30, 40);                             // a wheel turn whatever the modifiers
  run();
  EXPECT_EQ(reports, (std::vector<Report>{{10, 20, true, 0}, {12, 20, true, 1}, {30, 40, false, 2}}));

  // In a text session clicks are never reported.
  reports.clear();
  input.key(0xA2, false, 0x1D);
  windows_webview_recovery::session_is_text_flag() = true;
  input.button(kButtonLeft, true, false, 1, 1);
  input.button(kButtonLeft, false, false, 1, 1);
  run();
  EXPECT_TRUE(reports.empty());
}

}  // namespace shortcuts_hook_pointer_test
