// Global hot keys on X11: each combination is a passive grab of its key on the root window, once
// for every state of the lock modifiers (none, Caps Lock, Num Lock, both), so it fires whatever
// the locks are. A grab that another client already holds is refused by the server with
// BadAccess; the grabs made for that combination are then released again. Auto-repeat is made
// detectable (no synthetic releases), so a held combination gives one press and one release.
#include <poll.h>
#include <xcb/xcb.h>
// The XKB protocol header names a field "explicit", a C++ keyword.
#define explicit explicit_
#include <xcb/xkb.h>
#undef explicit

#include <array>
#include <cstdlib>
#include <algorithm>
#include <map>
#include <set>
#include <vector>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "platform/hotkeys/hotkeys.hpp"

namespace platform::hotkeys {

namespace {

template <typename T>
struct FreeDeleter {
  void operator()(T* p) const { std::free(p); }
};
template <typename T>
using Reply = std::unique_ptr<T, FreeDeleter<T>>;

constexpr std::uint32_t kXkBackSpace = 0xff08, kXkTab = 0xff09, kXkReturn = 0xff0d, kXkEscape = 0xff1b,
                        kXkLeft = 0xff51, kXkUp = 0xff52, kXkRight = 0xff53, kXkDown = 0xff54, kXkDelete = 0xffff,
                        kXkF1 = 0xffbe, kXkNumLock = 0xff7f, kXkAltL = 0xffe9, kXkAltR = 0xffea, kXkMetaL = 0xffe7,
                        kXkMetaR = 0xffe8, kXkSuperL = 0xffeb, kXkSuperR = 0xffec;

// The keysym of a virtual-key code of the shortcut code.
std::optional<std::uint32_t> keysym_of(std::uint32_t vk) {
  switch (vk) {
    case 0x08: return kXkBackSpace;
    case 0x09: return kXkTab;
    case 0x0D: return kXkReturn;
    case 0x1B: return kXkEscape;
    case 0x20: return 0x20;
    case 0x25: return kXkLeft;
    case 0x26: return kXkUp;
    case 0x27: return kXkRight;
    case 0x28: return kXkDown;
    case 0x2E: return kXkDelete;
    default: break;
  }
  if (vk >= 0x41 && vk <= 0x5A) return vk + 0x20;  // the lower-case letter's keysym
  if (vk >= 0x30 && vk <= 0x39) return vk;
  if (vk >= 0x70 && vk <= 0x7B) return kXkF1 + (vk - 0x70);
  return std::nullopt;
}

std::string x_error_text(std::uint8_t code) {
  switch (code) {
    case 10: return "BadAccess: the key combination is grabbed by another X client (X error 10)";
    case 2: return "BadValue: the key or modifier is not valid on this display (X error 2)";
    default: return fmt::format("X error {}", code);
  }
}

class X11HotKeys final : public HotKeys {
 public:
  X11HotKeys(xcb_connection_t* c, xcb_window_t root) : c_(c), root_(root) {
    read_keyboard();
    make_autorepeat_detectable();
  }
  ~X11HotKeys() override { xcb_disconnect(c_); }

  std::expected<void, std::string> register_hotkey(std::int32_t id, std::uint32_t modifiers,
                                                   std::uint32_t vk) override {
    if (grabs_.contains(id)) return std::unexpected(std::string("Hot key is already registered (id in use)"));
    const auto sym = keysym_of(vk);
    const auto code = sym ? keycode_of(*sym) : std::nullopt;
    if (!code) return std::unexpected(fmt::format("no key of this keyboard gives the virtual key 0x{:02X}", vk));
    const std::uint16_t mask = x_mask(modifiers);
    std::vector<std::uint16_t> done;
    for (const std::uint16_t variant : lock_variants()) {
      xcb_void_cookie_t cookie = xcb_grab_key_checked(c_, 1, root_, static_cast<std::uint16_t>(mask | variant), *code,
                                                      XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC);
      Reply<xcb_generic_error_t> error(xcb_request_check(c_, cookie));
      if (error) {
        for (const std::uint16_t made : done) xcb_ungrab_key(c_, *code, root_, static_cast<std::uint16_t>(mask | made));
        xcb_flush(c_);
        return std::unexpected(x_error_text(error->error_code));
      }
      done.push_back(variant);
    }
    grabs_[id] = Grab{*code, mask, modifiers, vk};
    return {};
  }

  void unregister_hotkey(std::int32_t id) override {
    auto found = grabs_.find(id);
    if (found == grabs_.end()) return;
    ungrab(found->second);
    xcb_flush(c_);
    down_.erase(id);
    grabs_.erase(found);
  }

  std::vector<HotKeyEvent> wait_events(std::chrono::milliseconds limit) override {
    std::vector<HotKeyEvent> out;
    if (xcb_connection_has_error(c_)) {
      // The display is gone: nothing will come, and the caller's loop must not spin.
      std::this_thread::sleep_for(limit);
      return out;
    }
    drain(out, xcb_poll_for_queued_event);
    if (!out.empty()) return out;
    pollfd pfd{xcb_get_file_descriptor(c_), POLLIN, 0};
    if (::poll(&pfd, 1, static_cast<int>(limit.count())) > 0) drain(out, xcb_poll_for_event);
    return out;
  }

 private:
  struct Grab {
    xcb_keycode_t keycode;
    std::uint16_t mask;
    std::uint32_t modifiers;
    std::uint32_t vk;
  };

  void ungrab(const Grab& grab) {
    for (const std::uint16_t variant : lock_variants())
      xcb_ungrab_key(c_, grab.keycode, root_, static_cast<std::uint16_t>(grab.mask | variant));
  }

  // The keyboard changed (another layout, other modifier keys): every grab moves to the key and
  // modifier bits that give its combination now. A combination the new layout lacks, or that
  // another client holds there, stays ungrabbed until the next change of the mapping.
  void regrab_after_mapping_change() {
    for (auto& [id, grab] : grabs_) ungrab(grab);
    read_keyboard();
    for (auto& [id, grab] : grabs_) {
      const auto sym = keysym_of(grab.vk);
      const auto code = sym ? keycode_of(*sym) : std::nullopt;
      if (!code) continue;
      grab.keycode = *code;
      grab.mask = x_mask(grab.modifiers);
      for (const std::uint16_t variant : lock_variants())
        xcb_grab_key(c_, 1, root_, static_cast<std::uint16_t>(grab.mask | variant), grab.keycode, XCB_GRAB_MODE_ASYNC,
                     XCB_GRAB_MODE_ASYNC);
    }
    xcb_flush(c_);
  }

  std::array<std::uint16_t, 4> lock_variants() const {
    const auto lock = static_cast<std::uint16_t>(XCB_MOD_MASK_LOCK);
    return {0, lock, num_lock_, static_cast<std::uint16_t>(lock | num_lock_)};
  }

  std::uint16_t x_mask(std::uint32_t modifiers) const {
    std::uint16_t mask = 0;
    if (modifiers & kModControl) mask |= XCB_MOD_MASK_CONTROL;
    if (modifiers & kModShift) mask |= XCB_MOD_MASK_SHIFT;
    if (modifiers & kModAlt) mask |= alt_;
    if (modifiers & kModWin) mask |= super_;
    return mask;
  }

  std::optional<xcb_keycode_t> keycode_of(std::uint32_t sym) const {
    for (std::size_t i = 0; i < keysyms_.size(); ++i) {
      const std::size_t levels = std::min<std::size_t>(per_code_, 2);
      for (std::size_t l = 0; l < levels; ++l)
        if (keysyms_[i * per_code_ + l] == sym) return static_cast<xcb_keycode_t>(min_code_ + i);
    }
    return std::nullopt;
  }

  // The keyboard mapping and which modifier bits Alt, Super and Num Lock sit on.
  void read_keyboard() {
    const xcb_setup_t* setup = xcb_get_setup(c_);
    min_code_ = setup->min_keycode;
    const std::uint8_t count = static_cast<std::uint8_t>(setup->max_keycode - setup->min_keycode + 1);
    Reply<xcb_get_keyboard_mapping_reply_t> mapping(
        xcb_get_keyboard_mapping_reply(c_, xcb_get_keyboard_mapping(c_, min_code_, count), nullptr));
    if (mapping) {
      per_code_ = mapping->keysyms_per_keycode;
      const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(mapping.get());
      keysyms_.assign(syms, syms + xcb_get_keyboard_mapping_keysyms_length(mapping.get()));
    }
    Reply<xcb_get_modifier_mapping_reply_t> mods(
        xcb_get_modifier_mapping_reply(c_, xcb_get_modifier_mapping(c_), nullptr));
    if (!mods || per_code_ == 0) return;
    const xcb_keycode_t* codes = xcb_get_modifier_mapping_keycodes(mods.get());
    const int per_mod = mods->keycodes_per_modifier;
    std::uint16_t alt = 0, super = 0, num = 0;
    for (int m = 3; m < 8; ++m) {  // Mod1 to Mod5
      for (int k = 0; k < per_mod; ++k) {
        const xcb_keycode_t code = codes[m * per_mod + k];
        if (code < min_code_ || static_cast<std::size_t>(code - min_code_) * per_code_ >= keysyms_.size()) continue;
        for (std::size_t l = 0; l < per_code_; ++l) {
          const std::uint32_t sym = keysyms_[(code - min_code_) * per_code_ + l];
          const auto bit = static_cast<std::uint16_t>(1u << m);
          if (sym == kXkAltL || sym == kXkAltR || sym == kXkMetaL || sym == kXkMetaR) alt |= bit;
          if (sym == kXkSuperL || sym == kXkSuperR) super |= bit;
          if (sym == kXkNumLock) num |= bit;
        }
      }
    }
    if (alt) alt_ = alt;
    if (super) super_ = super;
    if (num) num_lock_ = num;
  }

  void make_autorepeat_detectable() {
    Reply<xcb_xkb_use_extension_reply_t> use(xcb_xkb_use_extension_reply(c_, xcb_xkb_use_extension(c_, 1, 0), nullptr));
    if (!use || !use->supported) return;
    const std::uint32_t flag = XCB_XKB_PER_CLIENT_FLAG_DETECTABLE_AUTO_REPEAT;
    Reply<xcb_xkb_per_client_flags_reply_t> set(xcb_xkb_per_client_flags_reply(
        c_, xcb_xkb_per_client_flags(c_, XCB_XKB_ID_USE_CORE_KBD, flag, flag, 0, 0, 0), nullptr));
    // A client that uses XKB no longer gets the core MappingNotify of a new layout: ask XKB.
    if (const xcb_query_extension_reply_t* xkb = xcb_get_extension_data(c_, &xcb_xkb_id); xkb && xkb->present) {
      xkb_event_ = xkb->first_event;
      const std::uint16_t events = XCB_XKB_EVENT_TYPE_NEW_KEYBOARD_NOTIFY | XCB_XKB_EVENT_TYPE_MAP_NOTIFY;
      xcb_xkb_select_events(c_, XCB_XKB_ID_USE_CORE_KBD, events, 0, events, 0xff, 0xff, nullptr);
      xcb_flush(c_);
    }
  }

  std::optional<std::int32_t> grab_of(xcb_keycode_t code, std::uint16_t state) const {
    const std::uint16_t relevant = XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_SHIFT | alt_ | super_;
    for (const auto& [id, grab] : grabs_)
      if (grab.keycode == code && (state & relevant) == grab.mask) return id;
    return std::nullopt;
  }

  template <class Poll>
  void drain(std::vector<HotKeyEvent>& out, Poll poll_event) {
    while (Reply<xcb_generic_event_t> event{poll_event(c_)}) {
      const std::uint8_t type = event->response_type & 0x7f;
      if (xkb_event_ && type == *xkb_event_) {
        // The XKB event's own type is the byte after the response type.
        const std::uint8_t xkb_type = reinterpret_cast<const std::uint8_t*>(event.get())[1];
        if (xkb_type == XCB_XKB_NEW_KEYBOARD_NOTIFY || xkb_type == XCB_XKB_MAP_NOTIFY) {
          down_.clear();
          regrab_after_mapping_change();
        }
      } else if (type == XCB_MAPPING_NOTIFY) {
        const auto* mapping = reinterpret_cast<const xcb_mapping_notify_event_t*>(event.get());
        if (mapping->request == XCB_MAPPING_KEYBOARD || mapping->request == XCB_MAPPING_MODIFIER) {
          down_.clear();
          regrab_after_mapping_change();
        }
      } else if (type == XCB_KEY_PRESS) {
        const auto* key = reinterpret_cast<const xcb_key_press_event_t*>(event.get());
        const auto id = grab_of(key->detail, key->state);
        if (!id) continue;
        if (down_.insert(*id).second) out.push_back({*id, true});  // a repeat of a held one is no press
      } else if (type == XCB_KEY_RELEASE) {
        const auto* key = reinterpret_cast<const xcb_key_release_event_t*>(event.get());
        for (auto it = down_.begin(); it != down_.end();) {
          auto grab = grabs_.find(*it);
          if (grab != grabs_.end() && grab->second.keycode == key->detail) {
            out.push_back({*it, false});
            it = down_.erase(it);
          } else {
            ++it;
          }
        }
      }
    }
  }

  xcb_connection_t* c_;
  xcb_window_t root_;
  xcb_keycode_t min_code_ = 8;
  std::size_t per_code_ = 0;
  std::vector<std::uint32_t> keysyms_;
  std::uint16_t alt_ = XCB_MOD_MASK_1;
  std::uint16_t super_ = XCB_MOD_MASK_4;
  std::uint16_t num_lock_ = XCB_MOD_MASK_2;
  std::optional<std::uint8_t> xkb_event_;  // the XKB extension's event code
  std::map<std::int32_t, Grab> grabs_;
  std::set<std::int32_t> down_;
};

}  // namespace

std::expected<std::unique_ptr<HotKeys>, std::string> open_x11_hotkeys(const std::string& display) {
  int screen_number = 0;
  xcb_connection_t* c = xcb_connect(display.c_str(), &screen_number);
  if (xcb_connection_has_error(c)) {
    xcb_disconnect(c);
    return std::unexpected(fmt::format("global shortcuts: cannot open the X11 display {}", display));
  }
  xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c));
  for (int i = 0; i < screen_number && it.rem; ++i) xcb_screen_next(&it);
  if (!it.rem) {
    xcb_disconnect(c);
    return std::unexpected(fmt::format("global shortcuts: the X11 display {} has no screen", display));
  }
  return std::make_unique<X11HotKeys>(c, it.data->root);
}

std::string unavailable_reason() { return "global shortcuts need an X11 display (DISPLAY is not set)"; }

std::expected<std::unique_ptr<HotKeys>, std::string> open_desktop_hotkeys() {
  const char* display = std::getenv("DISPLAY");
  if (!display || !*display) return std::unexpected(unavailable_reason());
  return open_x11_hotkeys(display);
}

}  // namespace platform::hotkeys
