// The gesture matcher on explicit times: chords against holds, longer chords, the settling time,
// double taps against chords, Escape, the peek, clicks, lost releases, the Start-menu mask latch,
// and the key-name table.
#include <gtest/gtest.h>

#include "app_lib/hotkeys_windows/gestures.hpp"
#include "app_lib/hotkeys_windows_worker.hpp"

namespace shortcuts_gestures_test {

using namespace app_lib;
using namespace app_lib::hotkeys_windows;
using shortcut_registry::Binding;
using shortcut_registry::ShortcutStore;

GestureTrigger fired(std::string id, std::optional<std::string> extends = {}) {
  return {std::move(id), std::move(extends), std::nullopt};
}

class Gestures : public ::testing::Test {
 protected:
  void use(ShortcutStore store) { bindings_ = hotkeys_windows_registered::active_bindings(store); }
  Triggers key(std::string_view name, bool down, std::uint64_t t) { return match_key_event(m_, name, down, t, bindings_); }
  Triggers at(std::uint64_t t) { return advance_gestures(m_, t, bindings_); }
  // Advances in 20 ms steps (the worker's loop) up to `to`, collecting what fires.
  Triggers run_until(std::uint64_t from, std::uint64_t to) {
    Triggers out;
    for (std::uint64_t t = from; t <= to; t += 20) {
      auto more = at(t);
      out.insert(out.end(), more.begin(), more.end());
    }
    return out;
  }

  GestureMatcher m_;
  Bindings bindings_ = hotkeys_windows_registered::active_bindings({});
};

TEST_F(Gestures, WindowsKeyChordFiresOnReleaseAndTheHoldBeatsIt) {
  EXPECT_TRUE(key("ControlLeft", true, 0).empty());
  EXPECT_TRUE(key("MetaLeft", true, 10).empty());
  EXPECT_TRUE(run_until(10, 2000).empty());
  EXPECT_EQ(key("MetaLeft", false, 2100), Triggers{fired("shortcut.voice.toggle")});
  EXPECT_TRUE(key("ControlLeft", false, 2110).empty());

  // Held 2,500 ms: the hold fires and the chord does not at the release.
  EXPECT_TRUE(key("ControlLeft", true, 3000).empty());
  EXPECT_TRUE(key("MetaLeft", true, 3000).empty());
  EXPECT_TRUE(run_until(3000, 5480).empty());
  EXPECT_EQ(at(5500), Triggers{fired("shortcut.voice.continuous")});
  EXPECT_TRUE(key("MetaLeft", false, 6000).empty());
}

TEST_F(Gestures, TheLongerWindowsChordWinsWithoutExtends) {
  key("ControlLeft", true, 0);
  key("MetaLeft", true, 10);
  EXPECT_TRUE(key("ShiftLeft", true, 100).empty());
  EXPECT_EQ(key("ShiftLeft", false, 300), Triggers{fired("shortcut.voice.new")});
  // Back on Ctrl + Win, the shorter chord stays blocked until none of its keys is held.
  EXPECT_TRUE(key("MetaLeft", false, 400).empty());
  EXPECT_TRUE(key("ControlLeft", false, 410).empty());
}

TEST_F(Gestures, AChordWithoutWindowsKeyFiresAfterSettlingUnlessAKeyJoins) {
  ShortcutStore s;
  s.overrides["shortcut.voice.toggle"] = Binding{{"Control", "Alt"}, "chord", {}, {}, {}};
  s.overrides["shortcut.voice.new"] = Binding{{"Control", "Alt", "Shift"}, "chord", {}, {}, {}};
  s.disabled = {"shortcut.voice.continuous"};
  use(s);
  key("ControlLeft", true, 0);
  key("AltLeft", true, 100);
  key("AltLeft", false, 120);  // released sooner: still fires 75 ms after it armed
  key("ControlLeft", false, 130);
  EXPECT_TRUE(at(174).empty());
  EXPECT_EQ(at(175), Triggers{fired("shortcut.voice.toggle")});

  // Shift within the 75 ms: the first chord never fires, the longer one does.
  key("ControlLeft", true, 1000);
  key("AltLeft", true, 1000);
  EXPECT_TRUE(key("ShiftLeft", true, 1050).empty());
  EXPECT_EQ(run_until(1060, 1200), Triggers{fired("shortcut.voice.new")});

  // Held past 75 ms, then Shift: the second chord extends the first.
  key("ShiftLeft", false, 1300);
  key("AltLeft", false, 1300);
  key("ControlLeft", false, 1300);
  key("ControlLeft", true, 2000);
  key("AltLeft", true, 2000);
  EXPECT_EQ(at(2080), Triggers{fired("shortcut.voice.toggle")});
  key("ShiftLeft", true, 2100);
  EXPECT_EQ(at(2180), Triggers{fired("shortcut.voice.new", "shortcut.voice.toggle")});
}

TEST_F(Gestures, EscapeFiresBothScopesAndAClickCancelsAPendingChord) {
  key("Escape", true, 0);
  EXPECT_EQ(at(75), (Triggers{fired("shortcut.voice.cancel"), fired("shortcut.speech.stop")}));
  key("Escape", false, 100);
  key("Escape", true, 200);
  key(kPointerLeft, true, 220);
  key(kPointerLeft, false, 230);
  EXPECT_TRUE(run_until(240, 600).empty());
}

TEST_F(Gestures, ThePeekStartsAfterItsHoldAndEndsWithTheCombination) {
  key("AltLeft", true, 0);
  EXPECT_TRUE(at(249).empty());
  EXPECT_EQ(at(250), (Triggers{{"shortcut.workspace.peek", std::nullopt, true}}));
  key(kPointerLeft, true, 300);  // a click leaves the peek running
  EXPECT_EQ(key("KeyA", true, 400), (Triggers{{"shortcut.workspace.peek", std::nullopt, false}}));
  key("KeyA", false, 410);
  key("AltLeft", false, 420);
  key("AltLeft", true, 1000);
  EXPECT_TRUE(key("AltLeft", false, 1200).empty());
  EXPECT_TRUE(at(1300).empty());
  key("AltLeft", true, 2000);
  at(2300);
  EXPECT_EQ(reset_gestures(m_), (Triggers{{"shortcut.workspace.peek", std::nullopt, false}}));
  EXPECT_TRUE(m_.held.empty());
}

TEST_F(Gestures, DoubleTapAgainstTheChordOnTheSameKeys) {
  ShortcutStore s;
  s.overrides["shortcut.input.open"] = Binding{{"Control"}, "doubleTap", {}, {}, {}};
  s.overrides["shortcut.voice.toggle"] = Binding{{"Control"}, "chord", {}, {}, {}};
  s.disabled = {"shortcut.voice.continuous", "shortcut.frame.multiselect"};
  use(s);
  key("ControlLeft", true, 0);
  key("ControlLeft", false, 100);
  EXPECT_TRUE(at(400).empty());  // the chord waits the double-tap window
  key("ControlLeft", true, 450);
  EXPECT_EQ(key("ControlLeft", false, 550), Triggers{fired("shortcut.input.open")});
  EXPECT_TRUE(run_until(560, 1200).empty());  // the pending chord was cancelled

  // A third tap starts over; taps too far apart do not fire; another key spoils the sequence.
  key("ControlLeft", true, 2000);
  key("ControlLeft", false, 2100);
  key("KeyA", true, 2150);
  key("KeyA", false, 2160);
  key("ControlLeft", true, 2200);
  const auto spoiled = key("ControlLeft", false, 2250);
  EXPECT_EQ(std::count(spoiled.begin(), spoiled.end(), fired("shortcut.input.open")), 0);
  // Alone, a single press fires the chord after the window counted from its release.
  reset_gestures(m_);
  key("ControlLeft", true, 5000);
  key("ControlLeft", false, 5100);
  EXPECT_TRUE(at(5549).empty());
  EXPECT_EQ(at(5550), Triggers{fired("shortcut.voice.toggle")});
}

TEST_F(Gestures, LostReleasesRepeatsReloadsAndTheMaskLatch) {
  key("ShiftLeft", true, 0);
  EXPECT_TRUE(key("ShiftLeft", true, 10).empty());  // a repeat
  prune_stale_keys(m_, {0x41}, "KeyA", true, bindings_);
  EXPECT_TRUE(m_.held.empty());
  key("MetaLeft", true, 100);
  key("ControlLeft", true, 110);
  EXPECT_TRUE(start_menu_mask_needed(m_, true, false, bindings_));
  EXPECT_FALSE(start_menu_mask_needed(m_, true, false, bindings_));  // once per combination
  key("ControlLeft", false, 200);
  key("MetaLeft", false, 210);
  EXPECT_FALSE(start_menu_mask_needed(m_, false, false, bindings_));
  key("MetaLeft", true, 300);
  key("AltLeft", true, 310);
  use({{}, {"shortcut.input.open"}, {}});
  EXPECT_FALSE(start_menu_mask_needed(m_, true, false, bindings_));
  EXPECT_TRUE(start_menu_mask_needed(m_, true, true, bindings_));  // recording masks every combination
  EXPECT_TRUE(reload_gestures(m_, 0).empty());
  EXPECT_FALSE(m_.held.empty());
  reload_gestures(m_, 3);
  EXPECT_TRUE(m_.held.empty());
  EXPECT_EQ(m_.generation, 3u);
}

TEST(GestureKeyNames, TableAndInverse) {
  using hotkeys_windows_worker::key_code;
  using hotkeys_windows_worker::key_name;
  EXPECT_EQ(key_name(0xA2), "ControlLeft");
  EXPECT_EQ(key_name(0x5C), "MetaRight");
  EXPECT_EQ(key_name(0x41), "KeyA");
  EXPECT_EQ(key_name(0x39), "Digit9");
  EXPECT_EQ(key_name(0x7B), "F12");
  EXPECT_FALSE(key_name(0xFF));
  for (std::uint16_t vk = 0; vk < 256; ++vk)
    if (auto name = key_name(vk)) EXPECT_EQ(key_code(*name), vk) << *name;
  EXPECT_EQ(key_code("F+5"), 0x74);
  EXPECT_EQ(key_code("Unknown255"), 255);
  EXPECT_EQ(key_code("Unknown65535"), 65535);
  EXPECT_FALSE(key_code("Unknown65536"));
  EXPECT_FALSE(key_code("F13"));
  EXPECT_FALSE(key_code("PointerLeft"));
}

}  // namespace shortcuts_gestures_test
