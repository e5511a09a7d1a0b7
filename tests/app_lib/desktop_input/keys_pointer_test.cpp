// Key texts, pointer input, the paste keystroke, wheel turns and clipboard staging on the
// simulated desktop.
#include <gtest/gtest.h>

#include <unistd.h>

#include "app_lib/companion_core/desktop_drag_path.hpp"
#include "app_lib/companion_core/desktop_input_windows.hpp"
#include "app_lib/companion_core/desktop_keys.hpp"
#include "app_lib/desktop_text_windows_input.hpp"
#include "platform/desktop/simulated.hpp"

namespace {

using namespace app_lib::companion_core;
using namespace std::chrono_literals;
using desktop_actions::DigitKey;
using desktop_actions::FunctionKey;
using desktop_actions::KeyCombination;
using desktop_actions::LetterKey;
using desktop_actions::NamedKey;
using desktop_actions::SymbolKey;
using desktop_input_windows::GlobalPoint;
using desktop_input_windows::PointerStep;
using platform::desktop::ButtonInput;
using platform::desktop::InputEvent;
using platform::desktop::KeyInput;
using platform::desktop::Point;
using platform::desktop::PointerButton;
using platform::desktop::PointerMove;
using platform::desktop::Simulated;
using platform::desktop::WheelInput;
namespace keysym = platform::desktop::keysym;
namespace text = app_lib::desktop_text_windows;

KeyCombination combo(desktop_actions::Key key, bool ctrl = false, bool alt = false, bool shift = false, bool win = false) {
  KeyCombination c;
  c.ctrl = ctrl, c.alt = alt, c.shift = shift, c.win = win, c.key = key;
  return c;
}

TEST(KeyTexts, AcceptedCombinations) {
  const std::vector<std::pair<std::string, KeyCombination>> cases = {
      {"ctrl+s", combo(LetterKey{'S'}, true)},
      {"CTRL + S", combo(LetterKey{'S'}, true)},
      {"Control+s", combo(LetterKey{'S'}, true)},
      {"Shift+Tab", combo(NamedKey::Tab, false, false, true)},
      {"Tab", combo(NamedKey::Tab)},
      {"f12", combo(FunctionKey{12})},
      {"F05", combo(FunctionKey{5})},
      {"f", combo(LetterKey{'F'})},
      {"Win+D", combo(LetterKey{'D'}, false, false, false, true)},
      {"Ctrl+Delete", combo(NamedKey::Delete, true)},
      {"Alt+Delete", combo(NamedKey::Delete, false, true)},
      {"semicolon", combo(SymbolKey{U';'})},
      {";", combo(SymbolKey{U';'})},
      {"[", combo(SymbolKey{U'['})},
      {"opt+Backtick", combo(SymbolKey{U'`'}, false, true)},
      {"PgDn", combo(NamedKey::PageDown)},
      {"7", combo(DigitKey{'7'})},
      {"Ctrl+Alt+Shift+Win+ArrowUp", combo(NamedKey::Up, true, true, true, true)},
      {"\u3000Enter\u00a0", combo(NamedKey::Enter)},
      // "+" is a key as well as the joiner, and the symbols go by the names agents give them.
      {"+", combo(SymbolKey{U'+'})},
      {"plus", combo(SymbolKey{U'+'})},
      {"Ctrl++", combo(SymbolKey{U'+'}, true)},
      {"Ctrl + +", combo(SymbolKey{U'+'}, true)},
      {"Ctrl+Shift+Plus", combo(SymbolKey{U'+'}, true, false, true)},
      {"*", combo(SymbolKey{U'*'})},
      {"asterisk", combo(SymbolKey{U'*'})},
      {"Shift+question", combo(SymbolKey{U'?'}, false, false, true)},
      {"(", combo(SymbolKey{U'('})},
      {"equals", combo(SymbolKey{U'='})},
  };
  for (const auto& [input, expected] : cases) {
    auto parsed = desktop_keys::parse_key_combination(input);
    ASSERT_TRUE(parsed) << input << ": " << parsed.error();
    EXPECT_EQ(*parsed, expected) << input;
  }
}

TEST(KeyTexts, RefusalsSayHowToWriteIt) {
  const std::string not_a_key =
      " is not a key Korvel can press. Use Enter, Tab, Escape, Backspace, Delete, Space, Up, Down, Left, Right, Home, "
      "End, PageUp, PageDown, Insert, F1-F20, a letter, a digit or one of = - [ ] ' ; \\ , . / ` + * and the other "
      "printable symbols, or a symbol's name such as plus; put text in a paste instead";
  const std::string mac = "Cmd is a Mac key; on Windows shortcuts use Ctrl, such as Ctrl+S, and the Windows key is Win";
  const std::string cad = "Windows accepts Ctrl+Alt+Delete from no program; ask the user to press it";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "\"\" is not a key: name modifiers and then one key, joined by +, such as Ctrl+S or Shift+Tab"},
      {"Ctrl++S", "\"Ctrl++S\" is not a key: name modifiers and then one key, joined by +, such as Ctrl+S or Shift+Tab"},
      {"Ctrl+", "\"Ctrl+\" is not a key: name modifiers and then one key, joined by +, such as Ctrl+S or Shift+Tab"},
      {"+S", "\"+S\" is not a key: name modifiers and then one key, joined by +, such as Ctrl+S or Shift+Tab"},
      {"Ctrl+++", "\"Ctrl+++\" is not a key: name modifiers and then one key, joined by +, such as Ctrl+S or Shift+Tab"},
      {"Ctrl+Alt+Plus+S", "\"Plus\" in \"Ctrl+Alt+Plus+S\" is not a modifier; use Ctrl, Alt, Shift or Win"},
      {"Ctrl+Shift", "\"Ctrl+Shift\" names no key to press with its modifiers; add one, such as Shift+S"},
      {"Cmd+S", mac},
      {"Ctrl+command", mac},
      {"Hyper+S", "\"Hyper\" in \"Hyper+S\" is not a modifier; use Ctrl, Alt, Shift or Win"},
      {"Ctrl+A+B", "\"A\" in \"Ctrl+A+B\" is not a modifier; use Ctrl, Alt, Shift or Win"},
      {"Ctrl+Control+S", "\"Ctrl+Control+S\" names the same modifier twice"},
      {"Ctrl+Alt+Del", cad},
      {"ctrl+alt+delete", cad},
      {"Ctrl+Alt+Shift+Delete", cad},
      {"hello", "\"hello\"" + not_a_key},
      {"f0", "\"f0\"" + not_a_key},
      {"f21", "\"f21\"" + not_a_key},
      {"fx", "\"fx\"" + not_a_key},
  };
  for (const auto& [input, expected] : cases) {
    auto parsed = desktop_keys::parse_key_combination(input);
    ASSERT_FALSE(parsed) << input;
    EXPECT_EQ(parsed.error(), expected) << input;
  }
}

TEST(KeyTexts, CombinationsBecomeKeysymChords) {
  auto chord = [](std::string_view text) { return desktop_keys::key_chord(desktop_keys::parse_key_combination(text).value()); };
  EXPECT_EQ(chord("Ctrl+Shift+S"), (desktop_keys::KeyChord{{keysym::kControlL, keysym::kShiftL}, 's'}));
  EXPECT_EQ(chord("Win+Alt+F12"), (desktop_keys::KeyChord{{keysym::kAltL, keysym::kSuperL}, keysym::kF1 + 11}));
  EXPECT_EQ(chord("PageDown"), (desktop_keys::KeyChord{{}, keysym::kPageDown}));
  EXPECT_EQ(chord("backslash"), (desktop_keys::KeyChord{{}, '\\'}));
  EXPECT_EQ(chord("Shift+7"), (desktop_keys::KeyChord{{keysym::kShiftL}, '7'}));
}

// A desktop of one 1920x1080 display at the origin and a second one to its left.
struct Desk {
  std::shared_ptr<Simulated> sim = std::make_shared<Simulated>();
  Simulated& d = *sim;
  Desk() {
    platform::desktop::Monitor a, b;
    a.id = 1, a.primary = true, a.frame = a.work_area = {0, 0, 1920, 1080};
    b.id = 2, b.frame = b.work_area = {-1280, 0, 0, 1024};
    d.set_monitors({a, b});
  }
  platform::desktop::WindowHandle window(std::uint32_t pid, platform::desktop::Rect frame, std::string name = "Editor") {
    d.set_process(pid, Simulated::Process{"/usr/bin/" + name, name});
    platform::desktop::WindowFacts f;
    f.pid = pid, f.visible = true, f.cloaked = false, f.title = name, f.frame = frame;
    return d.add_window(std::move(f));
  }
};

TEST(PointerInput, PointsAreRoundedAndHeldInsideTheVirtualScreen) {
  Desk k;
  auto at = [&](double x, double y) { return desktop_input_windows::to_screen_point(k.d, x, y); };
  EXPECT_EQ(at(-1280, 0).value(), (Point{-1280, 0}));
  EXPECT_EQ(at(1919, 1079).value(), (Point{1919, 1079}));
  EXPECT_EQ(at(5000, -20).value(), (Point{1919, 0}));
  EXPECT_EQ(at(10.5, -0.5).value(), (Point{11, 0}));
  EXPECT_EQ(at(-10.5, 3.49).value(), (Point{-11, 3}));
  EXPECT_EQ(at(std::nan(""), 1).error(), "click coordinates must be finite");
  EXPECT_EQ(at(1, INFINITY).error(), "click coordinates must be finite");
  Simulated tiny;
  platform::desktop::Monitor m;
  m.frame = {0, 0, 1, 600};
  tiny.set_monitors({m});
  EXPECT_EQ(desktop_input_windows::to_screen_point(tiny, 0, 0).error(), "the virtual screen has no usable size");
  Simulated none;
  EXPECT_EQ(desktop_input_windows::to_screen_point(none, 0, 0).error(), "the virtual screen has no usable size");
}

TEST(PointerInput, ClicksAreOneInjectionAndCountsOtherThanOneOrTwoAreRefusedFirst) {
  Desk k;
  ASSERT_TRUE(desktop_input_windows::click_at_point(k.d, 100, 200, desktop_actions::ClickButton::right, 2));
  EXPECT_EQ(k.d.input_calls(), 1);
  EXPECT_EQ(k.d.inputs(), (std::vector<InputEvent>{PointerMove{{100, 200}}, ButtonInput{PointerButton::Right, true},
                                                   ButtonInput{PointerButton::Right, false},
                                                   ButtonInput{PointerButton::Right, true},
                                                   ButtonInput{PointerButton::Right, false}}));
  k.d.clear_inputs();
  ASSERT_TRUE(desktop_input_windows::click_at_point(k.d, 1, 2, desktop_actions::ClickButton::left, 1));
  EXPECT_EQ(k.d.inputs().size(), 3u);
  Simulated no_screen;  // the count is checked before the screen is read
  for (std::uint8_t count : {0, 3}) {
    EXPECT_EQ(desktop_input_windows::click_at_point(no_screen, 1, 2, desktop_actions::ClickButton::left, count).error(),
              "click_count must be 1 or 2");
  }
  EXPECT_EQ(no_screen.input_calls(), 0);
}

TEST(PointerInput, APartlyAcceptedInjectionNamesBothCountsAndStillCountsAsInjected) {
  Desk k;
  k.d.accept_inputs(2);
  EXPECT_FALSE(k.d.since_injected_input());
  auto clicked = desktop_input_windows::click_at_point(k.d, 5, 5, desktop_actions::ClickButton::left, 1);
  EXPECT_EQ(clicked.error(),
            "the system accepted 2 of 3 input events; the session may be locked or a secure-desktop prompt may be up");
  EXPECT_EQ(k.d.since_injected_input(), 0ms);
  k.d.accept_inputs(0);
  k.d.sleep_for(5s);
  EXPECT_FALSE(desktop_input_windows::move_pointer(k.d, 5, 5, PointerStep::move));
  EXPECT_EQ(k.d.since_injected_input(), 5000ms);  // nothing accepted: the instant stays
}

TEST(PointerInput, MovesPressesAndReleases) {
  Desk k;
  ASSERT_TRUE(desktop_input_windows::move_pointer(k.d, 3, 4, PointerStep::press));
  ASSERT_TRUE(desktop_input_windows::move_pointer(k.d, 5, 6, PointerStep::move));
  ASSERT_TRUE(desktop_input_windows::move_pointer(k.d, 7, 8, PointerStep::release));
  EXPECT_EQ(k.d.inputs(), (std::vector<InputEvent>{PointerMove{{3, 4}}, ButtonInput{PointerButton::Left, true},
                                                   PointerMove{{5, 6}}, PointerMove{{7, 8}},
                                                   ButtonInput{PointerButton::Left, false}}));
  EXPECT_EQ(k.d.input_calls(), 3);
}

TEST(PointerInput, ThePathIsResampledEvenlyAndZeroLengthSegmentsAreNeverDividedBy) {
  std::vector<GlobalPoint> line{{0, 0}, {100, 0}};
  auto points = desktop_drag_path::resample_path(line, 10);
  ASSERT_EQ(points.size(), 10u);
  for (std::size_t i = 0; i < 10; ++i) EXPECT_DOUBLE_EQ(points[i].x, 10.0 * static_cast<double>(i + 1));
  std::vector<GlobalPoint> corner{{0, 0}, {0, 0}, {30, 0}, {30, 30}};
  EXPECT_EQ(desktop_drag_path::segment_lengths(corner), (std::vector<double>{0, 30, 30}));
  auto bent = desktop_drag_path::resample_path(corner, 4);
  ASSERT_EQ(bent.size(), 4u);
  EXPECT_EQ(bent[0], (GlobalPoint{15, 0}));
  EXPECT_EQ(bent[1], (GlobalPoint{30, 0}));
  EXPECT_EQ(bent[2], (GlobalPoint{30, 15}));
  EXPECT_EQ(bent[3], (GlobalPoint{30, 30}));
}

TEST(PointerInput, ADragPressesMovesEvery16msAndReleasesAtTheEnd) {
  Desk k;
  std::vector<std::chrono::milliseconds> at;
  k.d.on_input([&](Simulated& s, const InputEvent& e) {
    if (std::holds_alternative<PointerMove>(e)) at.push_back(s.elapsed());
  });
  std::vector<GlobalPoint> line{{0, 0}, {100, 0}};
  ASSERT_TRUE(desktop_input_windows::drag(k.d, line, 160, nullptr));
  auto events = k.d.inputs();
  ASSERT_EQ(events.size(), 14u);  // move+press, 10 moves, move+release
  EXPECT_EQ(events[0], InputEvent(PointerMove{{0, 0}}));
  EXPECT_EQ(events[1], InputEvent(ButtonInput{PointerButton::Left, true}));
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(events[2 + i], InputEvent(PointerMove{{10 * (i + 1), 0}}));
    EXPECT_EQ(at[1 + i], std::chrono::milliseconds(16 * (i + 1)));
  }
  EXPECT_EQ(events[12], InputEvent(PointerMove{{100, 0}}));
  EXPECT_EQ(events[13], InputEvent(ButtonInput{PointerButton::Left, false}));

  k.d.clear_inputs();
  const auto before = k.d.elapsed();
  ASSERT_TRUE(desktop_input_windows::drag(k.d, line, 0, nullptr));
  EXPECT_EQ(k.d.inputs().size(), 5u);  // press, one move to the end, release
  EXPECT_EQ(k.d.inputs()[2], InputEvent(PointerMove{{100, 0}}));
  EXPECT_EQ(k.d.elapsed(), before);
}

TEST(PointerInput, ACancelledDragReleasesWhereThePointerStands) {
  Desk k;
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  int moves = 0;
  k.d.on_input([&](Simulated&, const InputEvent& e) {
    if (std::holds_alternative<PointerMove>(e) && ++moves == 4) cancel->store(true);  // after the 3rd step
  });
  std::vector<GlobalPoint> line{{0, 0}, {100, 0}};
  auto dragged = desktop_input_windows::drag(k.d, line, 160, cancel);
  EXPECT_EQ(dragged.error(), "foreground drag was cancelled");
  auto events = k.d.inputs();
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events[events.size() - 2], InputEvent(PointerMove{{30, 0}}));
  EXPECT_EQ(events.back(), InputEvent(ButtonInput{PointerButton::Left, false}));
}

TEST(PointerInput, TargetPointsMustBeOnOneOtherApplicationsWindow) {
  Desk k;
  auto editor = k.window(40, {0, 0, 500, 500});
  auto other = k.window(41, {600, 0, 900, 500}, "Viewer");
  auto ok = desktop_input_windows::check_point(k.d, 10.4, 10);
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(*ok, (desktop_input_windows::PointWindow{40, editor}));
  EXPECT_EQ(desktop_input_windows::check_point(k.d, NAN, 1).error(), "desktop target coordinates must be finite");
  EXPECT_EQ(desktop_input_windows::check_point(k.d, 550, 10).error(), "no window is under that point");
  std::vector<GlobalPoint> leaves{{10, 10}, {620, 10}};
  EXPECT_EQ(desktop_input_windows::check_drag_window(k.d, leaves).error(),
            "a drag must stay inside one window; this path leaves it");
  std::vector<GlobalPoint> stays{{10, 10}, {400, 400}};
  EXPECT_EQ(desktop_input_windows::check_drag_window(k.d, stays).value(), (desktop_input_windows::PointWindow{40, editor}));
  (void)other;
  const auto own = static_cast<std::uint32_t>(::getpid());
  k.window(own, {1000, 0, 1200, 200}, "korvel-desktop");
  EXPECT_EQ(desktop_input_windows::check_point(k.d, 1100, 100).error(), "the point is on a Korvel window");
  EXPECT_EQ(k.d.input_calls(), 0);
}

TEST(PasteKeystroke, HeldModifiersAreLetGoAndPressedAgainInOneInjection) {
  Desk k;
  k.d.set_held_keys(std::vector<std::uint32_t>{keysym::kShiftL});
  ASSERT_TRUE(text::paste_keystroke(k.d, text::Keystroke::paste));
  EXPECT_EQ(k.d.input_calls(), 1);
  EXPECT_EQ(k.d.inputs(), (std::vector<InputEvent>{KeyInput{keysym::kShiftL, false}, KeyInput{keysym::kControlL, true},
                                                   KeyInput{'v', true}, KeyInput{'v', false},
                                                   KeyInput{keysym::kControlL, false}, KeyInput{keysym::kShiftL, true}}));
  EXPECT_EQ(k.d.held_keys(), (std::vector<std::uint32_t>{keysym::kShiftL}));  // Shift is down again

  k.d.clear_inputs();
  k.d.set_held_keys(std::vector<std::uint32_t>{});
  ASSERT_TRUE(text::paste_keystroke(k.d, text::Keystroke::select_all));
  EXPECT_EQ(k.d.inputs(), (std::vector<InputEvent>{KeyInput{keysym::kControlL, true}, KeyInput{'a', true},
                                                   KeyInput{'a', false}, KeyInput{keysym::kControlL, false}}));

  // Ctrl is not watched: the keystroke's own release leaves it up. Both Super keys are.
  k.d.clear_inputs();
  k.d.set_held_keys(std::vector<std::uint32_t>{keysym::kControlL, keysym::kSuperR, keysym::kSuperL});
  ASSERT_TRUE(text::paste_keystroke(k.d, text::Keystroke::copy));
  auto events = k.d.inputs();
  ASSERT_EQ(events.size(), 8u);
  EXPECT_EQ(events[0], InputEvent(KeyInput{keysym::kSuperL, false}));
  EXPECT_EQ(events[1], InputEvent(KeyInput{keysym::kSuperR, false}));
  EXPECT_EQ(events[3], InputEvent(KeyInput{'c', true}));
  EXPECT_EQ(events[7], InputEvent(KeyInput{keysym::kSuperR, true}));
  auto held = *k.d.held_keys();
  EXPECT_EQ(std::ranges::count(held, keysym::kControlL), 0);
  EXPECT_EQ(std::ranges::count(held, keysym::kSuperL), 1);
}

TEST(PasteKeystroke, AFailedInjectionIsFollowedByTheReleases) {
  Desk k;
  k.d.set_held_keys(std::vector<std::uint32_t>{keysym::kAltL});
  k.d.accept_inputs(3);  // Alt up, Ctrl down, V down; then refused
  auto sent = text::paste_keystroke(k.d, text::Keystroke::paste);
  EXPECT_EQ(sent.error(),
            "the system accepted 3 of 6 input events; the session may be locked or a secure-desktop prompt may be up");
  EXPECT_EQ(k.d.input_calls(), 2);
  auto events = k.d.inputs();
  ASSERT_EQ(events.size(), 6u);  // 3 of the first list, 3 of the second
  EXPECT_EQ(events[3], InputEvent(KeyInput{'v', false}));
  EXPECT_EQ(events[4], InputEvent(KeyInput{keysym::kControlL, false}));
  EXPECT_EQ(events[5], InputEvent(KeyInput{keysym::kAltL, true}));
  EXPECT_EQ(k.d.held_keys(), (std::vector<std::uint32_t>{keysym::kAltL}));
}

TEST(WheelScroll, TurnsAtThePointWithTheHorizontalDeltaReversed) {
  Desk k;
  ASSERT_TRUE(text::wheel_scroll_at_point(k.d, 50, 60, 0, -240));
  EXPECT_EQ(k.d.inputs(), (std::vector<InputEvent>{PointerMove{{50, 60}}, WheelInput{-240, 0}}));
  k.d.clear_inputs();
  ASSERT_TRUE(text::wheel_scroll_at_point(k.d, 50, 60, 120, 0));
  EXPECT_EQ(k.d.inputs(), (std::vector<InputEvent>{PointerMove{{50, 60}}, WheelInput{0, -120}}));
  k.d.clear_inputs();
  EXPECT_EQ(text::wheel_scroll_at_point(k.d, 50, 60, 0, 0).error(), "scroll requires a non-zero delta");
  EXPECT_EQ(text::wheel_scroll_at_point(k.d, NAN, 60, 0, 1).error(), "click coordinates must be finite");
  EXPECT_EQ(k.d.input_calls(), 0);
  EXPECT_EQ(text::wheel_amount(-(-2147483648.0)), 2147483647);
  EXPECT_EQ(text::wheel_amount(7), 7);
  EXPECT_EQ(text::wheel_amount(-0.2), -1);
}

TEST(ClipboardStaging, TheTextIsStagedAndKeptForARetry) {
  Desk k;
  k.d.copy_from_other_program({{"text/plain;charset=utf-8", "the user's copy"}});
  const std::string text = "line one\nline two";
  ASSERT_TRUE(text::stage_text_on_clipboard(k.d, text));
  EXPECT_EQ(k.d.clipboard_text().value(), text);
  EXPECT_EQ(k.d.clipboard_writes(), 1);
  // The clipboard still holds it after the paste: nothing is written.
  ASSERT_TRUE(text::keep_text_on_clipboard(k.d, text));
  EXPECT_EQ(k.d.clipboard_writes(), 1);
  // The target emptied it when it took the paste: it is written again.
  k.d.copy_from_other_program({});
  ASSERT_TRUE(text::keep_text_on_clipboard(k.d, text));
  EXPECT_EQ(k.d.clipboard_writes(), 2);
  EXPECT_EQ(k.d.clipboard_text().value(), text);
}

TEST(ClipboardStaging, EachFailureHasItsText) {
  const std::string text = "hello";
  {
    Desk k;
    k.d.fail_clipboard_writes("the clipboard is busy");
    EXPECT_EQ(text::stage_text_on_clipboard(k.d, text).error(), "failed to write clipboard: the clipboard is busy");
    k.d.copy_from_other_program({});
    EXPECT_EQ(text::keep_text_on_clipboard(k.d, text).error(), "failed to restore clipboard for retry: the clipboard is busy");
  }
  {
    Desk k;
    k.d.fail_clipboard_reads("no owner answered");
    EXPECT_EQ(text::stage_text_on_clipboard(k.d, text).error(), "failed to verify clipboard after write: no owner answered");
    EXPECT_EQ(text::keep_text_on_clipboard(k.d, text).error(), "failed to verify restored clipboard: no owner answered");
  }
  {
    // A clipboard manager that rewrites every new entry.
    Desk k;
    k.d.on_clipboard_write([](Simulated& s) {
      auto items = s.clipboard();
      s.copy_from_other_program({{"text/plain;charset=utf-8", items.at(0).data + " "}});
    });
    EXPECT_EQ(text::stage_text_on_clipboard(k.d, text).error(), "clipboard verification failed after write");
    EXPECT_EQ(text::keep_text_on_clipboard(k.d, text).error(), "clipboard did not retain requested text after paste");
    EXPECT_EQ(k.d.input_calls(), 0);
  }
}

}  // namespace
