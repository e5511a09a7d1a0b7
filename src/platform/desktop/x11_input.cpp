#include "platform/desktop/x11_input.hpp"

#include <xcb/xtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <thread>

#include "platform/desktop/xcb_reply.hpp"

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

// The keyboard as the core mapping describes it, read once per injection.
struct Keymap {
  xcb_keycode_t min = 8, max = 255;
  int per = 0;  // keysyms per keycode
  std::vector<std::uint32_t> syms;
  xcb_keycode_t level3 = 0;     // the key that carries ISO_Level3_Shift
  xcb_keycode_t shift = 0;      // a key that carries Shift_L (or Shift_R)
  std::uint16_t lock_mask = XCB_MOD_MASK_LOCK;

  std::uint32_t at(xcb_keycode_t code, int column) const {
    if (code < min || code > max || column >= per) return kNoSymbol;
    return syms[static_cast<std::size_t>(code - min) * static_cast<std::size_t>(per) + static_cast<std::size_t>(column)];
  }
  // Group 1's four levels, with the core rule that a lone letter in column 0 stands for its lower
  // and upper case.
  std::array<std::uint32_t, 4> levels(xcb_keycode_t code) const {
    std::array<std::uint32_t, 4> l{at(code, 0), at(code, 1), at(code, 4), at(code, 5)};
    if (l[1] == kNoSymbol && l[0] != kNoSymbol) {
      l[1] = upper_of(l[0]);
      if (l[1] != l[0]) l[0] = lower_of(l[0]);
    }
    return l;
  }
  bool spare(xcb_keycode_t code) const {
    for (int i = 0; i < per; ++i) {
      if (at(code, i) != kNoSymbol) return false;
    }
    return true;
  }
};

std::optional<Keymap> read_keymap(xcb_connection_t* c) {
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
  for (int code = k.min; code <= k.max; ++code) {
    const auto kc = static_cast<xcb_keycode_t>(code);
    for (int col = 0; col < k.per; ++col) {
      const auto s = k.at(kc, col);
      if (s == keysym::kLevel3Shift && k.level3 == 0) k.level3 = kc;
      if ((s == keysym::kShiftL || s == keysym::kShiftR) && k.shift == 0) k.shift = kc;
    }
  }
  return k;
}

// The key whose group-1 levels carry the keysym, at its lowest level (0-3) over all keys.
std::optional<std::pair<xcb_keycode_t, int>> find_on_layout(const Keymap& map, std::uint32_t sym) {
  std::optional<std::pair<xcb_keycode_t, int>> best;
  for (int code = map.min; code <= map.max; ++code) {
    const auto kc = static_cast<xcb_keycode_t>(code);
    const auto l = map.levels(kc);
    for (int level = 0; level < 4; ++level) {
      if (l[static_cast<std::size_t>(level)] == sym && (!best || level < best->second)) best = std::pair{kc, level};
    }
    if (best && best->second == 0) break;
  }
  return best;
}

// One injection's key work: keys found on the layout, and spare keys remapped for the rest.
class Keys {
 public:
  Keys(xcb_connection_t* c, Keymap map) : c_(c), map_(std::move(map)) {}
  ~Keys() { restore(); }

  // The key that carries the keysym (a letter's key for either case), and its level (0-3).
  std::optional<std::pair<xcb_keycode_t, int>> find(std::uint32_t sym) {
    if (auto it = remapped_.find(sym); it != remapped_.end()) return std::pair{it->second, 0};
    return find_on_layout(map_, sym);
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
      remapped_[sym] = kc;
      // Let clients see the new mapping before the key's events arrive.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      return kc;
    }
    return std::nullopt;
  }
  bool caps_lock(xcb_window_t root) {
    Reply<xcb_query_pointer_reply_t> p(xcb_query_pointer_reply(c_, xcb_query_pointer(c_, root), nullptr));
    return p && (p->mask & map_.lock_mask) != 0;
  }
  const Keymap& map() const { return map_; }

 private:
  bool used(xcb_keycode_t kc) const {
    return std::ranges::any_of(remapped_, [&](const auto& entry) { return entry.second == kc; });
  }
  void restore() {
    if (remapped_.empty()) return;
    // The applications translate a key when they read its event: give them the time to read
    // the events before the keys lose their symbols again.
    xcb_flush(c_);
    Reply<xcb_get_input_focus_reply_t> sync(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    std::vector<xcb_keysym_t> row(static_cast<std::size_t>(map_.per), kNoSymbol);
    for (const auto& [sym, kc] : remapped_) {
      xcb_change_keyboard_mapping(c_, 1, kc, static_cast<std::uint8_t>(map_.per), row.data());
    }
    remapped_.clear();
    xcb_flush(c_);
  }

  xcb_connection_t* c_;
  Keymap map_;
  std::map<std::uint32_t, xcb_keycode_t> remapped_;
};

}  // namespace

std::size_t X11Input::send(std::span<const InputEvent> events) {
  std::lock_guard lock(mutex_);
  auto map = read_keymap(c_);
  if (!map) return 0;
  Keys keys(c_, std::move(*map));
  std::optional<bool> caps;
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
      auto found = keys.find(key->keysym);
      if (!found && lower_of(key->keysym) != key->keysym) found = keys.find(lower_of(key->keysym));
      if (!found && upper_of(key->keysym) != key->keysym) found = keys.find(upper_of(key->keysym));
      std::optional<xcb_keycode_t> code = found ? std::optional(found->first) : keys.remap(key->keysym);
      if (!code) {
        possible = false;
      } else {
        sent.push_back(fake(key->press ? XCB_KEY_PRESS : XCB_KEY_RELEASE, *code));
      }
    } else if (const auto* ch = std::get_if<CharacterInput>(&event)) {
      const auto sym = ch->character == U'\n' ? keysym::kReturn
                       : ch->character == U'\t' ? keysym::kTab
                                                : keysym::of_character(ch->character);
      auto found = keys.find(sym);
      if (found && found->second >= 2 && keys.map().level3 == 0) found.reset();  // no AltGr key to reach it
      if (!found) {
        if (auto code = keys.remap(sym)) found = std::pair{*code, 0};
      }
      if (!found) {
        possible = false;
      } else {
        auto [code, level] = *found;
        const auto l = keys.map().levels(code);
        bool shift = level == 1 || level == 3;
        if (l[0] != l[1] && lower_of(l[0]) == l[0] && upper_of(l[0]) == l[1]) {
          if (!caps) caps = keys.caps_lock(root_);
          if (*caps) shift = !shift;
        }
        const bool level3 = level >= 2;
        if (shift && keys.map().shift == 0) {
          possible = false;
        } else {
          if (level3) sent.push_back(fake(XCB_KEY_PRESS, keys.map().level3));
          if (shift) sent.push_back(fake(XCB_KEY_PRESS, keys.map().shift));
          sent.push_back(fake(XCB_KEY_PRESS, code));
          sent.push_back(fake(XCB_KEY_RELEASE, code));
          if (shift) sent.push_back(fake(XCB_KEY_RELEASE, keys.map().shift));
          if (level3) sent.push_back(fake(XCB_KEY_RELEASE, keys.map().level3));
        }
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

std::optional<LayoutKey> X11Input::layout_key_for_char(char32_t character) {
  std::lock_guard lock(mutex_);
  auto map = read_keymap(c_);
  if (!map) return std::nullopt;
  auto found = find_on_layout(*map, keysym::of_character(character));
  if (!found) return std::nullopt;
  const auto [code, level] = *found;
  LayoutKey key{map->levels(code)[0], level == 1 || level == 3, level >= 2};
  // A level whose shift key the layout does not have cannot be reached.
  if ((key.shift && map->shift == 0) || (key.altgr && map->level3 == 0)) return std::nullopt;
  return key;
}

std::optional<std::vector<std::uint32_t>> X11Input::held_keys() {
  std::lock_guard lock(mutex_);
  Reply<xcb_query_keymap_reply_t> down(xcb_query_keymap_reply(c_, xcb_query_keymap(c_), nullptr));
  if (!down) return std::nullopt;
  auto map = read_keymap(c_);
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
