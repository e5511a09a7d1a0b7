// press_key on the real keyboard layout, in a private desktop session: the X11 back-end finds the
// key and shift level of a symbol on a US and a German layout, and a key combination with a
// German shifted or AltGr symbol reaches the GTK3 probe window as the keystroke the layout types
// it with; system-wide, the AltGr symbol is refused and nothing is sent. With two layouts, keys
// and typed characters follow the one the keyboard is switched to.
#include <gtest/gtest.h>
// The XKB protocol header names a field "explicit", a C++ keyword.
#define explicit explicit_
#include <xcb/xkb.h>
#undef explicit

#include <cstdio>

#include "app_lib/windows_desktop_control.hpp"
#include "peers/build_paths.hpp"
#include "platform/desktop/x11.hpp"
#include "platform/desktop/xcb_reply.hpp"
#include "real_executor.hpp"
#include "session.hpp"
#include "waits.hpp"

namespace key_layout_real_test {

using desktop_waits::eventually;
using desktop_waits::titled;
using nlohmann::json;
using platform::desktop::LayoutKey;

// Sets the session's keyboard layout; true when setxkbmap succeeded.
bool set_layout(const desktop_session::Session& session, const std::string& layout) {
  const std::string line = "DISPLAY=" + session.display() + " setxkbmap " + layout;
  return std::system(line.c_str()) == 0;
}

// Switches the keyboard to one of its layouts (0 the first), as the user's layout switch does,
// with Caps Lock on or off.
bool lock_group(const std::string& display, std::uint8_t group, bool caps_lock = false) {
  xcb_connection_t* c = xcb_connect(display.c_str(), nullptr);
  bool ok = xcb_connection_has_error(c) == 0;
  if (ok) {
    platform::desktop::Reply<xcb_xkb_use_extension_reply_t> use(
        xcb_xkb_use_extension_reply(c, xcb_xkb_use_extension(c, 1, 0), nullptr));
    ok = use && use->supported;
  }
  if (ok) {
    platform::desktop::Reply<xcb_generic_error_t> error(xcb_request_check(
        c, xcb_xkb_latch_lock_state_checked(c, XCB_XKB_ID_USE_CORE_KBD, XCB_MOD_MASK_LOCK,
                                            caps_lock ? XCB_MOD_MASK_LOCK : 0, 1, group, 0, 0, 0)));
    ok = !error;
  }
  xcb_disconnect(c);
  return ok;
}

TEST(RealKeyLayout, SymbolsArePressedWithTheKeysOfTheLayout) {
  auto session = desktop_session::Session::start();
  if (!session) GTEST_SKIP() << "the private desktop could not start: " << session.error();
  auto& s = **session;
  s.enter();
  auto opened = platform::desktop::open_x11(s.display());
  ASSERT_TRUE(opened) << opened.error();
  auto& d = **opened;

  // ---- the layout's keys of symbols ----
  ASSERT_TRUE(set_layout(s, "us"));
  EXPECT_EQ(d.layout_key_for_char(U'/'), (LayoutKey{'/', false, false}));
  EXPECT_EQ(d.layout_key_for_char(U';'), (LayoutKey{';', false, false}));
  ASSERT_TRUE(set_layout(s, "de"));
  const std::vector<std::pair<char32_t, std::optional<LayoutKey>>> german = {
      {U'/', LayoutKey{'7', true, false}},   {U'=', LayoutKey{'0', true, false}},  {U'[', LayoutKey{'8', false, true}},
      {U']', LayoutKey{'9', false, true}},   {U'\\', LayoutKey{0xdf, false, true}}, {U';', LayoutKey{',', true, false}},
      {U'-', LayoutKey{'-', false, false}},  {U'`', std::nullopt},  // a dead key only
  };
  for (const auto& [c, key] : german) EXPECT_EQ(d.layout_key_for_char(c), key) << static_cast<std::uint32_t>(c);

  // ---- press_key through the executor into the probe window ----
  desktop_real::RealExecutor real("korvel-key-layout-real");
  ASSERT_EQ(real.start(*opened), "");
  auto run = [&](json params) {
    params["x"] = 0;
    params["y"] = 0;
    return real.run("press_key", std::move(params));
  };

  const std::string probe = std::string(KORVEL_FIXTURES_DIR) + "/desktop/probe_window.py";
  ASSERT_TRUE(s.launch({"/usr/bin/python3", probe, "keys"}, "ready"));
  std::optional<app_lib::windows_desktop_windows::ListedWindow> window;
  ASSERT_TRUE(eventually([&] { return (window = titled(d, "Probe keys")).has_value(); }));
  const auto id = app_lib::windows_desktop_control::window_id_of_handle(d, window->hwnd);
  ASSERT_TRUE(id);
  // The probe's title lists the keys it read.
  std::string title;
  auto keys_read = [&](std::string_view expected) {
    return eventually([&] {
      auto w = titled(d, "Probe keys");
      title = w ? w->title : "";
      return title == expected;
    });
  };

  // Ctrl+/ is Ctrl+Shift+7 there, and the window reads it as Ctrl with a shifted slash.
  auto slash = run({{"keys", "Ctrl+/"}, {"window_id", *id}});
  ASSERT_TRUE(slash) << slash.error();
  EXPECT_EQ((*slash)["keys"], "Ctrl+/");
  EXPECT_TRUE(keys_read("Probe keys: Ctrl+Shift+slash")) << title;

  // Ctrl+[ is typed with AltGr: into the window it goes with the level-3 shift key held.
  auto bracket = run({{"keys", "Ctrl+["}, {"window_id", *id}});
  ASSERT_TRUE(bracket) << bracket.error();
  EXPECT_TRUE(keys_read("Probe keys: Ctrl+Shift+slash Ctrl+AltGr+bracketleft")) << title;

  // System-wide the same key would type "[" into the window in front: refused, nothing sent.
  auto refused = run({{"keys", "Ctrl+["}, {"scope", "system"}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "on this keyboard layout Ctrl+[ is typed with AltGr, so it would type a character into the front app rather "
            "than press a shortcut; aim the key at its window instead");
  // A shifted symbol system-wide goes to the window in front.
  auto shifted = run({{"keys", "Alt+="}, {"scope", "system"}});
  ASSERT_TRUE(shifted) << shifted.error();
  EXPECT_TRUE(keys_read("Probe keys: Ctrl+Shift+slash Ctrl+AltGr+bracketleft Alt+Shift+equal")) << title;

  // ---- two layouts: the keys of the one the keyboard is switched to ----
  ASSERT_TRUE(set_layout(s, "-layout us,de"));
  EXPECT_EQ(d.layout_key_for_char(U'/'), (LayoutKey{'/', false, false}));
  ASSERT_TRUE(lock_group(s.display(), 1));
  EXPECT_EQ(d.layout_key_for_char(U'/'), (LayoutKey{'7', true, false}));
  EXPECT_EQ(d.layout_key_for_char(U'['), (LayoutKey{'8', false, true}));
  auto second = run({{"keys", "Ctrl+/"}, {"window_id", *id}});
  ASSERT_TRUE(second) << second.error();
  // Characters typed on the second layout, a capital among them.
  const std::vector<platform::desktop::InputEvent> typed = {platform::desktop::CharacterInput{U'/'},
                                                            platform::desktop::CharacterInput{U'['},
                                                            platform::desktop::CharacterInput{U'Z'}};
  EXPECT_EQ(d.send_input(typed), typed.size());
  EXPECT_TRUE(keys_read("Probe keys: Ctrl+Shift+slash Ctrl+AltGr+bracketleft Alt+Shift+equal Ctrl+Shift+slash "
                        "Shift+slash AltGr+bracketleft Shift+Z"))
      << title;
  // With Caps Lock on, a small letter takes Shift and a capital none.
  ASSERT_TRUE(lock_group(s.display(), 1, true));
  const std::vector<platform::desktop::InputEvent> letters = {platform::desktop::CharacterInput{U'a'},
                                                              platform::desktop::CharacterInput{U'Z'}};
  EXPECT_EQ(d.send_input(letters), letters.size());
  EXPECT_TRUE(keys_read("Probe keys: Ctrl+Shift+slash Ctrl+AltGr+bracketleft Alt+Shift+equal Ctrl+Shift+slash "
                        "Shift+slash AltGr+bracketleft Shift+Z Shift+a Z"))
      << title;
  ASSERT_TRUE(lock_group(s.display(), 0, false));
}

// The key codes whose first keysym is `sym` in the display's core keyboard mapping.
std::vector<int> keys_carrying(const std::string& display, std::uint32_t sym) {
  std::vector<int> out;
  xcb_connection_t* c = xcb_connect(display.c_str(), nullptr);
  if (xcb_connection_has_error(c) == 0) {
    const xcb_setup_t* setup = xcb_get_setup(c);
    const int count = setup->max_keycode - setup->min_keycode + 1;
    platform::desktop::Reply<xcb_get_keyboard_mapping_reply_t> map(xcb_get_keyboard_mapping_reply(
        c, xcb_get_keyboard_mapping(c, setup->min_keycode, static_cast<std::uint8_t>(count)), nullptr));
    if (map) {
      const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(map.get());
      for (int i = 0; i < count; ++i)
        if (syms[i * map->keysyms_per_keycode] == sym) out.push_back(setup->min_keycode + i);
    }
  }
  xcb_disconnect(c);
  return out;
}

// A character on no key is typed with a spare key given its symbol; an application reads a key
// with the mapping of the moment it reads it, so the spare key keeps the symbol after the typing
// returns (a busy application may read it later) and is given back when the input ends.
TEST(RealKeyLayout, ASpareKeyKeepsItsSymbolAfterTheTypingUntilTheInputEnds) {
  auto session = desktop_session::Session::start();
  if (!session) GTEST_SKIP() << "the private desktop could not start: " << session.error();
  auto& s = **session;
  s.enter();
  constexpr std::uint32_t kCheckMark = 0x1002713;  // U+2713, on no key of the US layout
  ASSERT_TRUE(keys_carrying(s.display(), kCheckMark).empty());
  {
    auto opened = platform::desktop::open_x11(s.display());
    ASSERT_TRUE(opened) << opened.error();
    const std::vector<platform::desktop::InputEvent> mark = {platform::desktop::CharacterInput{U'\u2713'}};
    ASSERT_EQ((*opened)->send_input(mark), 1u);
    EXPECT_EQ(keys_carrying(s.display(), kCheckMark).size(), 1u) << "the spare key lost its symbol at once";
    // A second mark within the hold uses the same key.
    ASSERT_EQ((*opened)->send_input(mark), 1u);
    EXPECT_EQ(keys_carrying(s.display(), kCheckMark).size(), 1u);
  }
  EXPECT_TRUE(keys_carrying(s.display(), kCheckMark).empty()) << "the spare key kept its symbol after the input ended";
}

}  // namespace key_layout_real_test
