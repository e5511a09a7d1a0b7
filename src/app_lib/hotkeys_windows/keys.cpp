#include "app_lib/hotkeys_windows/keys.hpp"

#include <algorithm>
#include <array>

namespace app_lib::hotkeys_windows {

namespace {

constexpr std::array<std::string_view, 12> kModifiers = {
    "Control", "ControlLeft", "ControlRight", "Alt",  "AltLeft",  "AltRight",
    "Shift",   "ShiftLeft",   "ShiftRight",   "Meta", "MetaLeft", "MetaRight"};
constexpr std::array<std::string_view, 10> kNamedKeys = {"Space",     "Enter",   "Tab",       "Escape",    "Backspace",
                                                         "Delete",    "ArrowUp", "ArrowDown", "ArrowLeft", "ArrowRight"};

bool is_function_key(std::string_view name) {
  if (name.size() < 2 || name.size() > 3 || name[0] != 'F') return false;
  const auto digits = name.substr(1);
  if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
  if (digits[0] == '0') return false;
  const int n = std::stoi(std::string(digits));
  return n >= 1 && n <= 12;
}

bool is_sideless_modifier(std::string_view name) { return is_modifier(name) && !is_side_specific(name); }

// `p` covers the held key `h`: equal, or `p` is side-less and `h` begins with it.
bool covers(std::string_view p, std::string_view h) {
  return p == h || (is_sideless_modifier(p) && h.starts_with(p));
}

}  // namespace

bool is_modifier(std::string_view name) {
  return std::find(kModifiers.begin(), kModifiers.end(), name) != kModifiers.end();
}

bool all_modifiers(const std::vector<std::string>& keys) {
  return std::all_of(keys.begin(), keys.end(), [](const std::string& k) { return is_modifier(k); });
}

bool is_side_specific(std::string_view name) {
  return is_modifier(name) && (name.ends_with("Left") || name.ends_with("Right"));
}

std::string_view base_name(std::string_view name) {
  if (!is_side_specific(name)) return name;
  return name.ends_with("Left") ? name.substr(0, name.size() - 4) : name.substr(0, name.size() - 5);
}

bool is_supported_key(std::string_view name) {
  if (is_modifier(name)) return true;
  if (std::find(kNamedKeys.begin(), kNamedKeys.end(), name) != kNamedKeys.end()) return true;
  if (name.size() == 4 && name.starts_with("Key") && name[3] >= 'A' && name[3] <= 'Z') return true;
  if (name.size() == 6 && name.starts_with("Digit") && name[5] >= '0' && name[5] <= '9') return true;
  return is_function_key(name);
}

bool keys_equivalent(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  if (a.size() != b.size()) return false;
  return std::all_of(a.begin(), a.end(), [&](const std::string& x) {
    return std::any_of(b.begin(), b.end(), [&](const std::string& y) {
      return base_name(x) == base_name(y) && (x == y || !is_side_specific(x) || !is_side_specific(y));
    });
  });
}

bool binding_matches_held(const shortcut_registry::Binding& binding, const std::vector<std::string>& held) {
  std::vector<std::string_view> wanted(binding.keys.begin(), binding.keys.end());
  wanted.insert(wanted.end(), binding.hold_keys.begin(), binding.hold_keys.end());
  if (wanted.empty()) return held.empty();
  if (held.empty()) return false;
  const bool all_wanted_held = std::all_of(wanted.begin(), wanted.end(), [&](std::string_view p) {
    return std::any_of(held.begin(), held.end(), [&](const std::string& h) { return covers(p, h); });
  });
  const bool all_held_wanted = std::all_of(held.begin(), held.end(), [&](const std::string& h) {
    return std::any_of(wanted.begin(), wanted.end(), [&](std::string_view p) { return covers(p, h); });
  });
  return all_wanted_held && all_held_wanted;
}

bool chord_matches_held(bool active, bool suppressed, const std::optional<shortcut_registry::Binding>& binding,
                        const std::vector<std::string>& held) {
  if (!active || suppressed || !binding || binding->gesture != "chord" || binding->keys.empty()) return false;
  const auto& keys = binding->keys;
  if (std::all_of(keys.begin(), keys.end(), [](const std::string& k) { return is_modifier(k); })) return false;
  const bool special = std::any_of(keys.begin(), keys.end(), [](const std::string& k) {
    return is_modifier(k) || k == "Escape" || is_function_key(k);
  });
  return special && binding_matches_held(*binding, held);
}

std::vector<std::string> generic_modifier_names(const std::vector<std::string>& names) {
  std::vector<std::string> out;
  out.reserve(names.size());
  for (const auto& name : names) out.emplace_back(base_name(name));
  return out;
}

std::vector<std::string_view> generic_modifier_views(const std::vector<std::string>& names) {
  std::vector<std::string_view> out;
  out.reserve(names.size());
  for (const auto& name : names) out.push_back(base_name(name));
  return out;
}

}  // namespace app_lib::hotkeys_windows
