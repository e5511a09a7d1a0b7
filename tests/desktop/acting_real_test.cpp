// Acting on real applications in a private desktop session: keys typed into Debian's mousepad on
// a German layout (AltGr characters, and characters on no key) and read back through AT-SPI Text,
// the GTK3 probe window's button pressed, its check box ticked and a combo-box option chosen
// through AT-SPI actions, and the X11 clipboard against xclip (a paste into mousepad, the
// previous content put back afterwards, and contents large enough to travel in increments).
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <thread>

#include "app_lib/companion_core/desktop_input_windows.hpp"
#include "app_lib/desktop_text_windows_input.hpp"
#include "app_lib/windows_desktop_windows.hpp"
#include "peers/build_paths.hpp"
#include "platform/desktop/accessibility_tree.hpp"
#include "platform/desktop/x11.hpp"
#include "session.hpp"
#include "tools.hpp"
#include "waits.hpp"

namespace acting_real_test {

using desktop_tools::find;
using desktop_tools::run;
using desktop_waits::bring_forward;
using desktop_waits::eventually;
using desktop_waits::titled;

using namespace std::chrono_literals;
using platform::desktop::AccessibilityReader;
using platform::desktop::ElementAction;
using platform::desktop::FetchedElement;





std::optional<FetchedElement> find_in_window(platform::desktop::Desktop& d, AccessibilityReader& reader,
                                             platform::desktop::WindowHandle window,
                                             const std::function<bool(const platform::desktop::ElementProperties&)>& match) {
  std::optional<FetchedElement> found;
  eventually([&] {
    auto root = reader.window_element(window);
    if (root) found = find(reader, *root, match);
    return found.has_value();
  });
  (void)d;
  return found;
}

TEST(RealActing, KeysActionsAndTheClipboardAgainstRealApplications) {
  auto session = desktop_session::Session::start();
  if (!session) GTEST_SKIP() << "the private desktop could not start: " << session.error();
  auto& s = **session;
  s.enter();
  auto opened = platform::desktop::open_x11(s.display());
  ASSERT_TRUE(opened) << opened.error();
  auto& d = **opened;
  run(s, "setxkbmap de");

  const std::string probe = std::string(KORVEL_FIXTURES_DIR) + "/desktop/probe_window.py";
  ASSERT_TRUE(s.launch({"/usr/bin/python3", probe, "actions"}, "ready"));
  auto notes = s.home() / "typed.txt";
  std::ofstream(notes) << "";
  ASSERT_TRUE(s.launch({"mousepad", notes.string()}));
  std::optional<app_lib::windows_desktop_windows::ListedWindow> editor, actions;
  ASSERT_TRUE(eventually([&] {
    editor = titled(d, notes.string());
    actions = titled(d, "Probe actions");
    return editor && actions;
  }));
  auto accessibility = d.accessibility();
  ASSERT_TRUE(accessibility);
  auto reader = accessibility->open_reader(2000ms);
  ASSERT_TRUE(reader) << reader.error();

  // ---- typing: level 1 and 2 keys, AltGr (level 3) keys, and characters on no key ----
  auto document = find_in_window(d, **reader, editor->hwnd, [](const auto& p) {
    return p.text_pattern.value_or(false) && p.value_pattern.value_or(false);
  });
  ASSERT_TRUE(document) << "mousepad's text view was not found";
  ASSERT_TRUE(bring_forward(d, editor->hwnd));
  ASSERT_TRUE((*reader)->set_focus(document->ref));
  const std::u32string sentence = U"Grüße an José: 5 € @ 10 Uhr, {ok} ✓";
  std::vector<platform::desktop::InputEvent> typing;
  for (char32_t c : sentence) typing.emplace_back(platform::desktop::CharacterInput{c});
  EXPECT_EQ(d.send_input(typing), typing.size());
  const std::string expected = "Grüße an José: 5 € @ 10 Uhr, {ok} ✓";
  std::string typed;
  EXPECT_TRUE(eventually([&] {
    typed = (*reader)->text(document->ref, 1000).value_or("");
    return typed == expected;
  })) << "mousepad holds \"" << typed << "\"";
  // The focused element is that text view, with the caret after the sentence.
  auto focused = d.focused_element();
  ASSERT_TRUE(focused) << focused.error().second;
  EXPECT_EQ((*focused)->has_keyboard_focus(), true);
  EXPECT_EQ((*focused)->process_id(), editor->pid);
  EXPECT_EQ((*focused)->selection_spans(),
            (std::vector<platform::desktop::Element::TextSpan>{{sentence.size(), sentence.size()}}));
  auto again = d.focused_element();
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)->runtime_id(), (*focused)->runtime_id());
  // Nothing is left held, and the spare keys are free again.
  auto held = d.held_keys();
  ASSERT_TRUE(held);
  EXPECT_TRUE(held->empty());

  // ---- the button, the check box and the combo box of the probe ----
  auto button = find_in_window(d, **reader, actions->hwnd, [](const auto& p) { return p.name == "Press me"; });
  ASSERT_TRUE(button);
  ASSERT_TRUE((*reader)->act(button->ref, ElementAction::Invoke));
  EXPECT_TRUE(eventually([&] { return (*reader)->refresh(button->ref).value_or(platform::desktop::ElementProperties{}).name == "Pressed"; }));

  auto box = find_in_window(d, **reader, actions->hwnd, [](const auto& p) { return p.name == "Subscribe"; });
  ASSERT_TRUE(box);
  EXPECT_EQ(box->properties.toggle_state, 0);
  ASSERT_TRUE((*reader)->act(box->ref, ElementAction::Toggle));
  EXPECT_TRUE(eventually([&] { return (*reader)->refresh(box->ref).value_or(platform::desktop::ElementProperties{}).toggle_state == 1; }));

  // The pointer: a click on the check box's centre unticks it again.
  ASSERT_TRUE(box->properties.bounds);
  ASSERT_TRUE(bring_forward(d, actions->hwnd));
  const auto& b = *box->properties.bounds;
  ASSERT_TRUE(app_lib::companion_core::desktop_input_windows::click_at_point(
      d, (b.left + b.right) / 2, (b.top + b.bottom) / 2, app_lib::companion_core::desktop_actions::ClickButton::left, 1));
  EXPECT_TRUE(eventually([&] { return (*reader)->refresh(box->ref).value_or(platform::desktop::ElementProperties{}).toggle_state == 0; }));

  auto combo = find_in_window(d, **reader, actions->hwnd, [](const auto& p) { return p.control_type == 50003; });
  ASSERT_TRUE(combo);
  EXPECT_EQ((*reader)->value(combo->ref).value_or(""), "Red");
  auto green = find(**reader, *combo, [](const auto& p) { return p.name == "Green" && p.control_type == 50011; });
  ASSERT_TRUE(green) << "the combo box lists no Green option";
  auto chosen = (*reader)->act(green->ref, ElementAction::Select);
  ASSERT_TRUE(chosen) << chosen.error().text;
  EXPECT_TRUE(eventually([&] { return (*reader)->value(combo->ref).value_or("") == "Green"; }));

  // ---- the clipboard: a paste into mousepad with the user's copy put back afterwards ----
  // xclip takes the clipboard from a child it forks, after it returned.
  auto copied_by_xclip = [&](std::uint64_t since) {
    return eventually([&] { return d.clipboard_sequence().value_or(0) > since; });
  };
  const auto start = d.clipboard_sequence().value_or(0);
  run(s, "printf 'the user copy' | xclip -selection clipboard -i >/dev/null 2>&1");
  ASSERT_TRUE(copied_by_xclip(start));
  EXPECT_EQ(d.clipboard_text().value_or(""), "the user copy");
  auto before = d.clipboard_sequence();
  ASSERT_TRUE(before);
  auto saved = d.clipboard_items();
  ASSERT_TRUE(saved) << saved.error();
  auto ours = d.set_clipboard_text(" and a paste");
  ASSERT_TRUE(ours) << ours.error();
  EXPECT_GT(*ours, *before);
  EXPECT_EQ(d.clipboard_sequence().value_or(0), *ours);
  EXPECT_EQ(run(s, "xclip -selection clipboard -o"), " and a paste");
  ASSERT_TRUE(bring_forward(d, editor->hwnd));
  ASSERT_TRUE(app_lib::desktop_text_windows::paste_keystroke(d, app_lib::desktop_text_windows::Keystroke::paste));
  EXPECT_TRUE(eventually([&] {
    typed = (*reader)->text(document->ref, 1000).value_or("");
    return typed == expected + " and a paste";
  })) << "mousepad holds \"" << typed << "\"";
  ASSERT_EQ(d.clipboard_sequence().value_or(0), *ours);  // nobody copied meanwhile
  ASSERT_TRUE(d.set_clipboard(*saved));
  EXPECT_EQ(run(s, "xclip -selection clipboard -o"), "the user copy");
  // A copy made by someone else moves the sequence on.
  const auto restored = d.clipboard_sequence().value_or(0);
  run(s, "printf 'another copy' | xclip -selection clipboard -i >/dev/null 2>&1");
  EXPECT_TRUE(copied_by_xclip(restored));

  // ---- large contents travel in increments, both ways ----
  std::string large(3 * 1024 * 1024 + 17, 'x');
  for (std::size_t i = 0; i < large.size(); i += 97) large[i] = static_cast<char>('a' + (i % 26));
  auto large_sequence = d.set_clipboard_text(large);
  ASSERT_TRUE(large_sequence);
  EXPECT_EQ(run(s, "xclip -selection clipboard -o"), large);
  auto file = s.home() / "large.txt";
  std::ofstream(file) << large << "y";
  run(s, "xclip -selection clipboard -i " + file.string() + " >/dev/null 2>&1");
  ASSERT_TRUE(copied_by_xclip(*large_sequence));
  auto read = d.clipboard_text();
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->size(), large.size() + 1);
  EXPECT_TRUE(*read == large + "y");
}

}  // namespace acting_real_test
