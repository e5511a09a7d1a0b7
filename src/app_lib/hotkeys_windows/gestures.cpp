#include "app_lib/hotkeys_windows/gestures.hpp"

#include <algorithm>

#include "app_lib/hotkeys_windows/keys.hpp"
#include "app_lib/hotkeys_windows_worker.hpp"

namespace app_lib::hotkeys_windows {

namespace {

using shortcut_registry::Binding;
using Entry = hotkeys_windows_registered::ActiveBinding;

std::uint64_t since(std::uint64_t t, std::uint64_t earlier) { return t > earlier ? t - earlier : 0; }

bool sideless_modifier(std::string_view name) { return is_modifier(name) && !is_side_specific(name); }

// A binding key matches a held key: equal, or a side-less modifier the held key begins with.
bool matches(std::string_view binding_key, std::string_view held_key) {
  return binding_key == held_key || (sideless_modifier(binding_key) && held_key.starts_with(binding_key));
}

bool any_held(const GestureMatcher& m, std::string_view binding_key) {
  return std::any_of(m.held.begin(), m.held.end(), [&](const std::string& h) { return matches(binding_key, h); });
}

bool evaluated(const Entry& e) {
  const auto& scope = e.definition.scope;
  if (scope == "voice" || scope == "speech") return true;
  if (e.definition.id == kPeekId) return true;
  return scope == "global" && !(e.binding.gesture == "chord" && !all_modifiers(e.binding.keys));
}

bool is_chord(const Entry& e) { return e.binding.gesture == "chord"; }

bool windows_key_chord(const Entry& e) {
  return is_chord(e) && all_modifiers(e.binding.keys) &&
         std::any_of(e.binding.keys.begin(), e.binding.keys.end(), [](const std::string& k) { return k.starts_with("Meta"); });
}

// Every key of `smaller` has an equivalent key in `larger`.
bool contained(const Binding& smaller, const Binding& larger) {
  return std::all_of(smaller.keys.begin(), smaller.keys.end(), [&](const std::string& k) {
    return std::any_of(larger.keys.begin(), larger.keys.end(),
                       [&](const std::string& l) { return keys_equivalent({k}, {l}); });
  });
}

const Entry* find_entry(const Bindings& bindings, std::string_view id) {
  for (const auto& e : bindings)
    if (e.definition.id == id) return &e;
  return nullptr;
}

GestureState* existing_state(GestureMatcher& m, const std::string& id) {
  auto found = m.states.find(id);
  return found == m.states.end() ? nullptr : &found->second;
}

bool double_tap_on_same_keys(const Entry& chord, const Bindings& bindings) {
  return std::any_of(bindings.begin(), bindings.end(),
                     [&](const Entry& e) { return e.binding.gesture == "doubleTap" && same_keys(e.binding, chord.binding); });
}

}  // namespace

bool same_keys(const Binding& a, const Binding& b) {
  std::vector<std::string> ka = a.keys, kb = b.keys;
  ka.insert(ka.end(), a.hold_keys.begin(), a.hold_keys.end());
  kb.insert(kb.end(), b.hold_keys.begin(), b.hold_keys.end());
  return keys_equivalent(ka, kb);
}

std::vector<std::string> fired_chord_ids(const Triggers& triggers, const Bindings& bindings) {
  std::vector<std::string> out;
  for (const auto& trigger : triggers)
    if (const auto* e = find_entry(bindings, trigger.id); e && is_chord(*e)) out.push_back(trigger.id);
  return out;
}

void drop_trigger(Triggers& triggers, std::string_view id) {
  std::erase_if(triggers, [&](const GestureTrigger& t) { return t.id == id; });
}

Triggers end_peek_triggers(const GestureMatcher& m) {
  auto found = m.states.find(std::string(kPeekId));
  if (found != m.states.end() && found->second.hold_fired) return {{std::string(kPeekId), std::nullopt, false}};
  return {};
}

void release_key_marks(GestureMatcher& m, std::string_view key, const Bindings& bindings) {
  for (const auto& e : bindings) {
    auto* state = existing_state(m, e.definition.id);
    if (!state) continue;
    const auto uses = [&](const std::vector<std::string>& keys) {
      return std::any_of(keys.begin(), keys.end(), [&](const std::string& k) { return matches(k, key); });
    };
    if (uses(e.binding.keys) || uses(e.binding.hold_keys)) state->fired_while_held = false;
  }
}

Triggers match_key_event(GestureMatcher& m, std::string_view key, bool down, std::uint64_t t, const Bindings& bindings) {
  if (key == kPointerLeft) {
    if (!down) return {};
    for (auto& [id, state] : m.states) {
      state.first_tap.reset();
      state.armed = false;
      state.spoiled = true;
      if (id != kPeekId) state.pressed = false;
    }
    return {};
  }
  const std::string name(key);
  if (down) {
    if (!m.held.insert(name).second) return {};
  } else {
    if (m.held.erase(name) == 0) return {};
    release_key_marks(m, key, bindings);
  }
  const std::vector<std::string> held(m.held.begin(), m.held.end());

  Triggers triggers;
  for (const auto& e : bindings) {
    if (!evaluated(e)) continue;
    const auto& b = e.binding;
    const bool r = binding_matches_held(b, held);
    std::optional<std::string> ext;
    if (r && is_chord(e)) {
      for (const auto& other : bindings) {
        if (&other == &e || !is_chord(other) || other.binding.keys.size() >= b.keys.size()) continue;
        if (!contained(other.binding, b)) continue;
        const auto* other_state = existing_state(m, other.definition.id);
        if (other_state && other_state->fired_while_held) {
          ext = other.definition.id;
          break;
        }
      }
    }
    auto& s = m.states[e.definition.id];
    const bool was = s.pressed;

    if (b.gesture == "doubleTap") {
      const bool concerns =
          std::any_of(b.keys.begin(), b.keys.end(), [&](const std::string& k) { return matches(k, key); });
      if (down) {
        if (concerns) {
          s.pressed_at = t;
          s.pressed = r;
          s.spoiled = !r;
          if (!r) s.first_tap.reset();
        } else {
          s.spoiled = true;
          s.first_tap.reset();
        }
      } else if (concerns) {
        const bool hold_keys_held =
            std::all_of(b.hold_keys.begin(), b.hold_keys.end(), [&](const std::string& k) { return any_held(m, k); });
        const bool counts = was && hold_keys_held && !s.spoiled && since(t, s.pressed_at) < kTapLimitMs;
        const std::uint64_t window = b.double_tap_ms.value_or(kDefaultDoubleTapMs);
        if (counts && s.first_tap && since(t, *s.first_tap) <= window) {
          s.first_tap.reset();
          triggers.push_back({e.definition.id, std::nullopt, std::nullopt});
        } else if (counts) {
          s.first_tap = t;
        } else {
          s.first_tap.reset();
        }
        s.pressed = false;
      }
      continue;
    }

    if (std::none_of(b.keys.begin(), b.keys.end(), [&](const std::string& k) { return any_held(m, k); }))
      s.blocked = false;
    if (!r && was) {
      if (!down && s.armed && windows_key_chord(e)) {
        s.armed = false;
        triggers.push_back({e.definition.id, s.extends, std::nullopt});
      }
      if (!down && is_chord(e) && s.armed && double_tap_on_same_keys(e, bindings)) {
        s.armed = true;
        s.armed_at = t;
      }
      if (down) {
        s.armed = false;
        s.blocked = true;
      }
      if (e.definition.id == kPeekId && s.hold_fired) triggers.push_back({std::string(kPeekId), std::nullopt, false});
      if (b.gesture == "hold") {
        s.armed = false;
        s.blocked = true;
      }
      s.hold_fired = false;
      s.pressed = false;
    } else if (r && !was) {
      s.pressed_at = t;
      s.hold_fired = false;
      s.extends = ext;
      if (is_chord(e) && !s.blocked) {
        s.armed = true;
        s.armed_at = t;
      }
      s.pressed = true;
    } else {
      s.pressed = r;
    }
  }

  for (const auto& trigger : triggers) {
    if (trigger.id == kPeekId) continue;
    const auto* fired = find_entry(bindings, trigger.id);
    if (!fired) continue;
    for (const auto& e : bindings) {
      if (!is_chord(e) || !same_keys(e.binding, fired->binding)) continue;
      if (auto* state = existing_state(m, e.definition.id)) {
        state->armed = false;
        state->blocked = true;
      }
    }
  }
  auto later = advance_gestures(m, t, bindings);
  triggers.insert(triggers.end(), later.begin(), later.end());
  return triggers;
}

Triggers advance_gestures(GestureMatcher& m, std::uint64_t t, const Bindings& bindings) {
  Triggers triggers;
  std::vector<const Entry*> holds_fired;
  for (const auto& e : bindings) {
    auto* s = existing_state(m, e.definition.id);
    if (!s) continue;
    if (windows_key_chord(e)) continue;
    if (is_chord(e)) {
      std::optional<std::uint64_t> wait;
      for (const auto& other : bindings)
        if (other.binding.gesture == "doubleTap" && same_keys(other.binding, e.binding))
          wait = std::max(wait.value_or(0), other.binding.double_tap_ms.value_or(kDefaultDoubleTapMs));
      if (s->armed && since(t, s->armed_at) >= wait.value_or(kChordSettleMs)) {
        s->armed = false;
        triggers.push_back({e.definition.id, s->extends, std::nullopt});
      }
    } else if (e.binding.gesture == "hold" || e.definition.id == kPeekId) {
      const bool peek = e.definition.id == kPeekId;
      if (s->pressed && !s->hold_fired && since(t, s->pressed_at) >= e.binding.hold_ms.value_or(kDefaultHoldMs)) {
        s->hold_fired = true;
        triggers.push_back({e.definition.id, std::nullopt, peek ? std::optional<bool>(true) : std::nullopt});
        if (!peek) holds_fired.push_back(&e);
      }
    }
  }
  for (const auto* hold : holds_fired)
    for (const auto& e : bindings)
      if (is_chord(e) && same_keys(e.binding, hold->binding))
        if (auto* s = existing_state(m, e.definition.id)) s->armed = false;
  for (const auto& id : fired_chord_ids(triggers, bindings)) {
    const auto* fired = find_entry(bindings, id);
    if (!fired || std::none_of(triggers.begin(), triggers.end(), [&](const GestureTrigger& x) { return x.id == id; }))
      continue;
    for (const auto& e : bindings) {
      if (&e == fired || !is_chord(e) || e.binding.keys.size() >= fired->binding.keys.size()) continue;
      if (!contained(e.binding, fired->binding)) continue;
      drop_trigger(triggers, e.definition.id);
      if (auto* s = existing_state(m, e.definition.id)) {
        s->armed = false;
        s->blocked = true;
      }
    }
  }
  for (const auto& id : fired_chord_ids(triggers, bindings))
    if (auto* s = existing_state(m, id)) s->fired_while_held = s->pressed;
  return triggers;
}

Triggers reset_gestures(GestureMatcher& m) {
  auto triggers = end_peek_triggers(m);
  m.held.clear();
  m.states.clear();
  m.mask_latch = false;
  return triggers;
}

Triggers reload_gestures(GestureMatcher& m, std::uint64_t revision) {
  if (revision == m.generation) return {};
  m.generation = revision;
  return reset_gestures(m);
}

void prune_stale_keys(GestureMatcher& m, const std::set<std::uint16_t>& held_snapshot, std::string_view key, bool down,
                      const Bindings& bindings) {
  std::vector<std::string> stale;
  for (const auto& name : m.held) {
    if (!down && name == key) continue;
    const auto code = hotkeys_windows_worker::key_code(name);
    if (code && (*code > 255 || !held_snapshot.contains(*code))) stale.push_back(name);
  }
  for (const auto& name : stale) {
    m.held.erase(name);
    release_key_marks(m, name, bindings);
  }
}

bool start_menu_mask_needed(GestureMatcher& m, bool down, bool recording, const Bindings& bindings) {
  const auto windows_key_held =
      std::any_of(m.held.begin(), m.held.end(), [](const std::string& h) { return h.starts_with("Meta"); });
  if (!windows_key_held) {
    m.mask_latch = false;
    return false;
  }
  if (!down || m.mask_latch) return false;
  const bool other_modifier = std::any_of(m.held.begin(), m.held.end(), [](const std::string& h) {
    return is_modifier(h) && !h.starts_with("Meta");
  });
  if (!other_modifier) return false;
  if (recording) {
    m.mask_latch = true;
    return true;
  }
  const std::vector<std::string> held(m.held.begin(), m.held.end());
  for (const auto& e : bindings) {
    const auto& b = e.binding;
    if (e.definition.scope == "global" && (b.gesture == "chord" || b.gesture == "hold") && all_modifiers(b.keys) &&
        std::any_of(b.keys.begin(), b.keys.end(), [](const std::string& k) { return k.starts_with("Meta"); }) &&
        binding_matches_held(b, held)) {
      m.mask_latch = true;
      return true;
    }
  }
  m.mask_latch = false;
  return false;
}

}  // namespace app_lib::hotkeys_windows
