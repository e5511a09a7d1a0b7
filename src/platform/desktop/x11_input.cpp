#include "platform/desktop/x11_input.hpp"

#include <xcb/xtest.h>
#include <xkbcommon/xkbcommon-x11.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <initializer_list>
#include <map>
#include <memory>
#include <thread>
#include <vector>

#include "base/log.hpp"
#include "platform/desktop/xcb_reply.hpp"
#include "platform/lazy_library.hpp"

namespace platform::desktop {

namespace {

constexpr std::uint32_t kNoSymbol = 0;
constexpr int kMaxNotches = 200;  // a wheel event turns at most this many notches

std::uint32_t lower_of(std::uint32_t sym) {
  if (sym >= 'A' && sym <= 'Z') return sym + 32;
  if ((sym >= 0xc0 && sym <= 0xde && sym != 0xd7)) return sym + 32;
  return sym;
}
std::uint32_t upper_of(std::uint32_t sym) {
  if (sym >= 'a' && sym <= 'z') return sym - 32;
  if ((sym >= 0xe0 && sym <= 0xfe && sym != 0xf7)) return sym - 32;
  return sym;
}

struct XkbFree {
  void operator()(xkb_keymap* k) const { xkb_keymap_unref(k); }
  void operator()(xkb_state* s) const { xkb_state_unref(s); }
};
using XkbKeymap = std::unique_ptr<xkb_keymap, XkbFree>;
using XkbState = std::unique_ptr<xkb_state, XkbFree>;

// A key, and the shift keys held around it to type a keysym with it.
struct Typed {
  xcb_keycode_t code = 0;
  bool shift = false;
  bool level3 = false;
};

// The keyboard, read once per injection: the core mapping (which keys carry no symbol, so one can
// be given them for the moment) and the XKB keymap with the group the keyboard is in now and its
// locked modifiers (Caps Lock), which decide what each key types.
struct Keymap {
  xcb_keycode_t min = 8, max = 255;
  int per = 0;  // keysyms per keycode of the core mapping
  std::vector<std::uint32_t> syms;
  XkbKeymap xkb;
  xkb_layout_index_t group = 0;
  xkb_mod_mask_t locked = 0;
  xcb_keycode_t level3 = 0;  // the key whose first level is ISO_Level3_Shift (AltGr)
  xcb_keycode_t shift = 0;   // the key whose first level is Shift_L (or Shift_R)

  std::uint32_t at(xcb_keycode_t code, int column) const {
    if (code < min || code > max || column >= per) return kNoSymbol;
    return syms[static_cast<std::size_t>(code - min) * static_cast<std::size_t>(per) + static_cast<std::size_t>(column)];
  }
  bool spare(xcb_keycode_t code) const {
    for (int i = 0; i < per; ++i) {
      if (at(code, i) != kNoSymbol) return false;
    }
    return true;
  }
  // The keyboard in the current group with the locked modifiers and nothing held but `keys`.
  XkbState holding(std::initializer_list<xcb_keycode_t> keys) const {
    XkbState state(xkb_state_new(xkb.get()));
    if (!state) return state;
    xkb_state_update_mask(state.get(), 0, 0, locked, 0, 0, group);
    for (auto k : keys) xkb_state_update_key(state.get(), k, XKB_KEY_DOWN);
    return state;
  }
  // The keysyms of a key's levels in the group it types in `state`; empty for a key without any.
  std::vector<std::uint32_t> levels(xkb_state* state, xcb_keycode_t code) const {
    std::vector<std::uint32_t> out;
    const auto layout = xkb_state_key_get_layout(state, code);
    if (layout == XKB_LAYOUT_INVALID) return out;
    const auto count = xkb_keymap_num_levels_for_key(xkb.get(), code, layout);
    for (xkb_level_index_t level = 0; level < count; ++level) {
      const xkb_keysym_t* s = nullptr;
      const int n = xkb_keymap_key_get_syms_by_level(xkb.get(), code, layout, level, &s);
      out.push_back(n > 0 ? s[0] : kNoSymbol);
    }
    return out;
  }
};

// The core mapping alone.
std::optional<Keymap> read_core_mapping(xcb_connection_t* c) {
  const auto* setup = xcb_get_setup(c);
  Keymap k;
  k.min = setup->min_keycode;
  k.max = setup->max_keycode;
  Reply<xcb_get_keyboard_mapping_reply_t> map(xcb_get_keyboard_mapping_reply(
      c, xcb_get_keyboard_mapping(c, k.min, static_cast<std::uint8_t>(k.max - k.min + 1)), nullptr));
  if (!map) return std::nullopt;
  k.per = map->keysyms_per_keycode;
  const auto* data = xcb_get_keyboard_mapping_keysyms(map.get());
  k.syms.assign(data, data + xcb_get_keyboard_mapping_keysyms_length(map.get()));
  return k;
}

std::optional<Keymap> read_keymap(xcb_connection_t* c, xkb_context* context, std::int32_t device) {
  if (context == nullptr || device < 0) return std::nullopt;
  auto core = read_core_mapping(c);
  if (!core) return std::nullopt;
  Keymap k = std::move(*core);
  k.xkb.reset(xkb_x11_keymap_new_from_device(context, c, device, XKB_KEYMAP_COMPILE_NO_FLAGS));
  if (!k.xkb) return std::nullopt;
  XkbState now(xkb_x11_state_new_from_device(k.xkb.get(), c, device));
  if (!now) return std::nullopt;
  k.group = xkb_state_serialize_layout(now.get(), XKB_STATE_LAYOUT_EFFECTIVE);
  k.locked = xkb_state_serialize_mods(now.get(), XKB_STATE_MODS_LOCKED);
  auto plain = k.holding({});
  if (!plain) return std::nullopt;
  for (int code = k.min; code <= k.max; ++code) {
    const auto kc = static_cast<xcb_keycode_t>(code);
    const auto l = k.levels(plain.get(), kc);
    if (l.empty()) continue;
    if (l[0] == keysym::kLevel3Shift && k.level3 == 0) k.level3 = kc;
    if ((l[0] == keysym::kShiftL || l[0] == keysym::kShiftR) && k.shift == 0) k.shift = kc;
  }
  return k;
}

// The key whose levels in the current group carry the keysym, at its lowest level over all keys.
std::optional<xcb_keycode_t> carrying(const Keymap& map, std::uint32_t sym) {
  auto plain = map.holding({});
  if (!plain) return std::nullopt;
  std::optional<std::pair<xcb_keycode_t, std::size_t>> best;
  for (int code = map.min; code <= map.max; ++code) {
    const auto kc = static_cast<xcb_keycode_t>(code);
    const auto l = map.levels(plain.get(), kc);
    for (std::size_t level = 0; level < l.size(); ++level) {
      if (l[level] == sym && (!best || level < best->second)) best = std::pair{kc, level};
    }
    if (best && best->second == 0) break;
  }
  if (!best) return std::nullopt;
  return best->first;
}

// The key that types the keysym in the current group, with the fewest shift keys (none, Shift,
// AltGr, both) the layout has: what the server makes of it, Caps Lock included.
std::optional<Typed> typing(const Keymap& map, std::uint32_t sym) {
  const std::array<Typed, 4> holds = {Typed{0, false, false}, Typed{0, true, false}, Typed{0, false, true},
                                      Typed{0, true, true}};
  for (auto hold : holds) {
    if ((hold.shift && map.shift == 0) || (hold.level3 && map.level3 == 0)) continue;
    XkbState state = hold.shift && hold.level3 ? map.holding({map.shift, map.level3})
                     : hold.shift              ? map.holding({map.shift})
                     : hold.level3             ? map.holding({map.level3})
                                               : map.holding({});
    if (!state) return std::nullopt;
    for (int code = map.min; code <= map.max; ++code) {
      const auto kc = static_cast<xcb_keycode_t>(code);
      if (kc == map.shift || kc == map.level3) continue;
      if (xkb_state_key_get_one_sym(state.get(), kc) == sym) return Typed{kc, hold.shift, hold.level3};
    }
  }
  return std::nullopt;
}

// One injection's key work: keys found on the layout, and spare keys remapped for the rest. The
// remapped keys outlive the injection (they are X11Input's): see release_spare_keys().
class Keys {
 public:
  Keys(xcb_connection_t* c, Keymap map, SpareKeys& spare) : c_(c), map_(std::move(map)), spare_(spare) {}

  // The key that carries the keysym (a remapped key first).
  std::optional<xcb_keycode_t> find(std::uint32_t sym) {
    if (auto it = spare_.remapped.find(sym); it != spare_.remapped.end()) return use(it->second);
    return carrying(map_, sym);
  }
  // The key and shift keys that type the keysym (a remapped key at its first level).
  std::optional<Typed> type(std::uint32_t sym) {
    if (auto it = spare_.remapped.find(sym); it != spare_.remapped.end()) return Typed{use(it->second)};
    if (auto it = typed_.find(sym); it != typed_.end()) return it->second;
    auto found = typing(map_, sym);
    if (found) typed_[sym] = *found;
    return found;
  }
  // A spare key that produces the keysym at level 1; none when no key is spare.
  std::optional<xcb_keycode_t> remap(std::uint32_t sym) {
    for (int code = map_.max; code >= map_.min; --code) {
      const auto kc = static_cast<xcb_keycode_t>(code);
      if (!map_.spare(kc) || used(kc)) continue;
      std::vector<xcb_keysym_t> row(static_cast<std::size_t>(map_.per), kNoSymbol);
      row[0] = sym;
      if (map_.per > 1) row[1] = sym;
      auto cookie = xcb_change_keyboard_mapping_checked(c_, 1, kc, static_cast<std::uint8_t>(map_.per), row.data());
      Reply<xcb_generic_error_t> error(xcb_request_check(c_, cookie));
      if (error) return std::nullopt;
      spare_.remapped[sym] = kc;
      spare_.per = static_cast<std::uint8_t>(map_.per);
      // Let clients see the new mapping before the key's events arrive.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      return use(kc);
    }
    return std::nullopt;
  }
  const Keymap& map() const { return map_; }

 private:
  xcb_keycode_t use(xcb_keycode_t kc) {
    spare_.last_use = std::chrono::steady_clock::now();
    return kc;
  }
  bool used(xcb_keycode_t kc) const {
    return std::ranges::any_of(spare_.remapped, [&](const auto& entry) { return entry.second == kc; });
  }

  xcb_connection_t* c_;
  Keymap map_;
  SpareKeys& spare_;
  std::map<std::uint32_t, Typed> typed_;
};

}  // namespace

bool X11Input::xkb_ready() {
  if (!xkb_tried_) {
    xkb_tried_ = true;
    // The keyboard libraries are loaded here; without them the keyboard is not read, as without XKB.
    for (const char* library : {"libxkbcommon.so.0", "libxkbcommon-x11.so.0"}) {
      if (auto loaded = platform::require_lazy_library(library); !loaded) {
        base::log::warn("x11_input", "keyboard layout: {}", loaded.error());
        return false;
      }
    }
    if (xkb_x11_setup_xkb_extension(c_, XKB_X11_MIN_MAJOR_XKB_VERSION, XKB_X11_MIN_MINOR_XKB_VERSION,
                                    XKB_X11_SETUP_XKB_EXTENSION_NO_FLAGS, nullptr, nullptr, nullptr, nullptr) == 1) {
      device_ = xkb_x11_get_core_keyboard_device_id(c_);
      context_ = xkb_context_new(static_cast<xkb_context_flags>(XKB_CONTEXT_NO_DEFAULT_INCLUDES |
                                                                 XKB_CONTEXT_NO_ENVIRONMENT_NAMES));
    }
  }
  return context_ != nullptr && device_ >= 0;
}

X11Input::~X11Input() {
  {
    std::lock_guard lock(mutex_);
    release_spare_keys(std::chrono::steady_clock::time_point::max());
  }
  if (context_ != nullptr) xkb_context_unref(context_);
}

// An application translates a key when it reads the key's event, with the mapping it then
// fetches: a spare key that lost its symbol before a busy application read its events typed
// nothing there. Remapped keys therefore keep their symbols until an injection that starts
// kSpareKeyHold after their last use, or until this input ends.
void X11Input::release_spare_keys(std::chrono::steady_clock::time_point now) {
  if (spare_.remapped.empty()) return;
  if (now != std::chrono::steady_clock::time_point::max() && now - spare_.last_use < kSpareKeyHold) return;
  if (now == std::chrono::steady_clock::time_point::max()) {
    // Ending: the applications still get a moment for the last key's events.
    const auto since = std::chrono::steady_clock::now() - spare_.last_use;
    if (since < kSpareKeyGrace) std::this_thread::sleep_for(kSpareKeyGrace - since);
  }
  std::vector<xcb_keysym_t> row(spare_.per, kNoSymbol);
  for (const auto& [sym, kc] : spare_.remapped) xcb_change_keyboard_mapping(c_, 1, kc, spare_.per, row.data());
  spare_.remapped.clear();
  // A round trip: the mapping is back before this returns (for any client that reads it next).
  Reply<xcb_get_input_focus_reply_t> sync(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
}

std::size_t X11Input::send(std::span<const InputEvent> events) {
  std::lock_guard lock(mutex_);
  release_spare_keys(std::chrono::steady_clock::now());
  // The keyboard is read at the first key event; pointer events need none of it.
  std::optional<Keys> keys;
  bool keyboard_read = false;
  auto keyboard = [&]() -> Keys* {
    if (!keyboard_read) {
      keyboard_read = true;
      if (xkb_ready()) {
        if (auto map = read_keymap(c_, context_, device_)) keys.emplace(c_, std::move(*map), spare_);
      }
    }
    return keys ? &*keys : nullptr;
  };
  std::size_t accepted = 0;
  auto fake = [&](std::uint8_t type, std::uint8_t detail, std::int16_t x = 0, std::int16_t y = 0) {
    return xcb_test_fake_input_checked(c_, type, detail, XCB_CURRENT_TIME, type == XCB_MOTION_NOTIFY ? root_ : XCB_NONE,
                                       x, y, 0);
  };
  // Each event's requests; an event counts as accepted when all of them were.
  for (const auto& event : events) {
    std::vector<xcb_void_cookie_t> sent;
    bool possible = true;
    if (const auto* key = std::get_if<KeyInput>(&event)) {
      auto* k = keyboard();
      std::optional<xcb_keycode_t> code;
      if (k) {
        code = k->find(key->keysym);
        if (!code && lower_of(key->keysym) != key->keysym) code = k->find(lower_of(key->keysym));
        if (!code && upper_of(key->keysym) != key->keysym) code = k->find(upper_of(key->keysym));
        if (!code) code = k->remap(key->keysym);
      }
      if (!code) {
        possible = false;
      } else {
        sent.push_back(fake(key->press ? XCB_KEY_PRESS : XCB_KEY_RELEASE, *code));
      }
    } else if (const auto* ch = std::get_if<CharacterInput>(&event)) {
      const auto sym = ch->character == U'\n' ? keysym::kReturn
                       : ch->character == U'\t' ? keysym::kTab
                                                : keysym::of_character(ch->character);
      auto* k = keyboard();
      std::optional<Typed> typed;
      if (k) {
        typed = k->type(sym);
        if (!typed) {
          if (auto code = k->remap(sym)) typed = Typed{*code};
        }
      }
      if (!typed) {
        possible = false;
      } else {
        const auto& map = k->map();
        if (typed->level3) sent.push_back(fake(XCB_KEY_PRESS, map.level3));
        if (typed->shift) sent.push_back(fake(XCB_KEY_PRESS, map.shift));
        sent.push_back(fake(XCB_KEY_PRESS, typed->code));
        sent.push_back(fake(XCB_KEY_RELEASE, typed->code));
        if (typed->shift) sent.push_back(fake(XCB_KEY_RELEASE, map.shift));
        if (typed->level3) sent.push_back(fake(XCB_KEY_RELEASE, map.level3));
      }
    } else if (const auto* move = std::get_if<PointerMove>(&event)) {
      const auto x = static_cast<std::int16_t>(std::clamp(move->point.x, -32768, 32767));
      const auto y = static_cast<std::int16_t>(std::clamp(move->point.y, -32768, 32767));
      sent.push_back(fake(XCB_MOTION_NOTIFY, 0, x, y));
    } else if (const auto* button = std::get_if<ButtonInput>(&event)) {
      const std::uint8_t number = button->button == PointerButton::Left ? 1 : button->button == PointerButton::Middle ? 2 : 3;
      sent.push_back(fake(button->press ? XCB_BUTTON_PRESS : XCB_BUTTON_RELEASE, number));
    } else if (const auto* wheel = std::get_if<WheelInput>(&event)) {
      // Buttons 4 and 5 turn the wheel up and down, 6 and 7 tilt it left and right.
      const std::int64_t amount = wheel->vertical != 0 ? wheel->vertical : wheel->horizontal;
      const std::uint8_t number = wheel->vertical != 0 ? (amount > 0 ? 4 : 5) : (amount > 0 ? 7 : 6);
      const auto notches = std::clamp<std::int64_t>((std::abs(amount) + 60) / 120, 1, kMaxNotches);
      if (amount == 0) possible = false;
      for (std::int64_t i = 0; possible && i < notches; ++i) {
        sent.push_back(fake(XCB_BUTTON_PRESS, number));
        sent.push_back(fake(XCB_BUTTON_RELEASE, number));
      }
    }
    bool ok = possible;
    for (auto cookie : sent) {
      Reply<xcb_generic_error_t> error(xcb_request_check(c_, cookie));
      if (error) ok = false;
    }
    if (!ok) break;
    ++accepted;
  }
  xcb_flush(c_);
  // Mapping changes are announced to every client, this one too: drop them.
  while (auto* e = xcb_poll_for_event(c_)) std::free(e);
  return accepted;
}

std::vector<std::string> X11Input::layout_names() {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  if (!xkb_ready()) return out;
  std::unique_ptr<xkb_keymap, decltype(&xkb_keymap_unref)> keymap(
      xkb_x11_keymap_new_from_device(context_, c_, device_, XKB_KEYMAP_COMPILE_NO_FLAGS), &xkb_keymap_unref);
  if (!keymap) return out;
  const xkb_layout_index_t count = xkb_keymap_num_layouts(keymap.get());
  for (xkb_layout_index_t i = 0; i < count; ++i) {
    const char* name = xkb_keymap_layout_get_name(keymap.get(), i);
    out.emplace_back(name != nullptr ? name : "");
  }
  return out;
}

std::optional<LayoutKey> X11Input::layout_key_for_char(char32_t character) {
  std::lock_guard lock(mutex_);
  if (!xkb_ready()) return std::nullopt;
  auto map = read_keymap(c_, context_, device_);
  if (!map) return std::nullopt;
  auto typed = typing(*map, keysym::of_character(character));
  if (!typed) return std::nullopt;
  auto plain = map->holding({});
  if (!plain) return std::nullopt;
  const auto levels = map->levels(plain.get(), typed->code);
  if (levels.empty()) return std::nullopt;
  return LayoutKey{levels[0], typed->shift, typed->level3};
}

std::optional<std::vector<std::uint32_t>> X11Input::held_keys() {
  std::lock_guard lock(mutex_);
  Reply<xcb_query_keymap_reply_t> down(xcb_query_keymap_reply(c_, xcb_query_keymap(c_), nullptr));
  if (!down) return std::nullopt;
  auto map = read_core_mapping(c_);
  if (!map) return std::nullopt;
  std::vector<std::uint32_t> out;
  for (int code = map->min; code <= map->max; ++code) {
    if ((down->keys[code / 8] >> (code % 8) & 1) == 0) continue;
    const auto sym = map->at(static_cast<xcb_keycode_t>(code), 0);
    if (sym != kNoSymbol) out.push_back(sym);
  }
  return out;
}

}  // namespace platform::desktop
