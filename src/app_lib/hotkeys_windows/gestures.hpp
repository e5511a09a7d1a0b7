#pragma once
// The gesture matcher: from key presses and releases with their times, and from the passing of
// time, it decides when a binding is performed. A chord fires once per press after a short
// settling time (on release when it holds a Windows key); a longer chord beats the chords it
// contains; a hold beats the chord on the same keys; a double tap beats the chord on the same
// keys; an extra key or a click spoils what is pending. Times are whole milliseconds since the
// worker started; differences saturate at 0.
//
// Thread contract: a matcher belongs to the hotkey worker thread; no lock. Bindings are a
// snapshot owned by the caller.
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app_lib/shortcut_registry/catalogue.hpp"

namespace app_lib::hotkeys_windows {

using Bindings = std::vector<hotkeys_windows_registered::ActiveBinding>;

inline constexpr std::uint64_t kChordSettleMs = 75;
inline constexpr std::uint64_t kDefaultDoubleTapMs = 450;
inline constexpr std::uint64_t kTapLimitMs = 251;  // a tap is released within 250 ms
inline constexpr std::uint64_t kDefaultHoldMs = 250;
inline constexpr std::string_view kPeekId = "shortcut.workspace.peek";
inline constexpr std::string_view kPointerLeft = "PointerLeft";

struct GestureState {
  std::optional<std::uint64_t> first_tap;
  bool armed = false;
  std::uint64_t armed_at = 0;
  std::optional<std::string> extends;
  std::uint64_t pressed_at = 0;
  bool pressed = false;
  bool hold_fired = false;
  bool spoiled = false;
  bool blocked = false;
  bool fired_while_held = false;
};

struct GestureMatcher {
  std::set<std::string> held;
  std::map<std::string, GestureState> states;
  std::uint64_t generation = 0;
  bool mask_latch = false;
};

struct GestureTrigger {
  std::string id;
  std::optional<std::string> extends;
  std::optional<bool> active;  // only the start (true) and end (false) of the workspace peek
  bool operator==(const GestureTrigger&) const = default;
};
using Triggers = std::vector<GestureTrigger>;

// One key change, ending with a time step at `t`. "PointerLeft" is a click.
Triggers match_key_event(GestureMatcher& m, std::string_view key, bool down, std::uint64_t t, const Bindings& bindings);
Triggers advance_gestures(GestureMatcher& m, std::uint64_t t, const Bindings& bindings);
Triggers reset_gestures(GestureMatcher& m);
// reset_gestures when the store revision differs from the matcher's generation.
Triggers reload_gestures(GestureMatcher& m, std::uint64_t revision);
// Drops held keys that the hook no longer reports down (`held_snapshot`: virtual keys down).
void prune_stale_keys(GestureMatcher& m, const std::set<std::uint16_t>& held_snapshot, std::string_view key, bool down,
                      const Bindings& bindings);
bool start_menu_mask_needed(GestureMatcher& m, bool down, bool recording, const Bindings& bindings);
void release_key_marks(GestureMatcher& m, std::string_view key, const Bindings& bindings);

bool same_keys(const shortcut_registry::Binding& a, const shortcut_registry::Binding& b);
std::vector<std::string> fired_chord_ids(const Triggers& triggers, const Bindings& bindings);
void drop_trigger(Triggers& triggers, std::string_view id);
Triggers end_peek_triggers(const GestureMatcher& m);

}  // namespace app_lib::hotkeys_windows
