#include "app_lib/hotkeys_windows/validation.hpp"

#include <algorithm>
#include <map>

#include "app_lib/hotkeys_windows/keys.hpp"

namespace app_lib::hotkeys_windows {

namespace {

using shortcut_registry::Binding;

constexpr std::string_view kUnsupported = "Choose a supported keyboard shortcut";
constexpr std::string_view kSideSpecific =
    "Windows key combinations use either side of a modifier. Record the combination without a side-specific binding";
constexpr std::string_view kDoubleTap = "Double-tap timing must be between 100 and 1500 milliseconds";
constexpr std::string_view kGesture = "This gesture cannot be used for this action";
constexpr std::string_view kOneSide = "Choose only one side of each modifier";
constexpr std::string_view kOnce = "A key can only appear once";

std::expected<void, std::string> fail(std::string_view message) { return std::unexpected(std::string(message)); }

std::optional<std::string_view> required_gesture(std::string_view id) {
  if (id == "shortcut.draw" || id == "shortcut.workspace.peek") return "drag";
  if (id == "shortcut.frame.multiselect") return "click";
  return std::nullopt;
}

std::expected<void, std::string> check_override(const std::string& id, const Binding& b) {
  const auto* definition = shortcut_registry::find_definition(id);
  if (!definition) return std::unexpected("Unknown shortcut: " + id);
  const bool global = definition->scope == "global";
  const auto& g = b.gesture;

  if (b.keys.empty() || b.keys.size() > 4 || b.hold_keys.size() > 3) return fail(kUnsupported);
  for (const auto* list : {&b.keys, &b.hold_keys})
    for (const auto& key : *list)
      if (!is_supported_key(key)) return fail(kUnsupported);

  if (global && g == "chord" && !all_modifiers(b.keys) &&
      std::any_of(b.keys.begin(), b.keys.end(), [](const std::string& k) { return is_side_specific(k); }))
    return fail(kSideSpecific);

  if (b.double_tap_ms && (*b.double_tap_ms < 100 || *b.double_tap_ms > 1500 || g != "doubleTap")) return fail(kDoubleTap);

  if (global && g != "chord" && g != "hold" && g != "doubleTap") return fail(kGesture);
  if (std::count_if(b.keys.begin(), b.keys.end(), [](const std::string& k) { return !is_modifier(k); }) > 1)
    return fail(kGesture);
  if (!all_modifiers(b.hold_keys)) return fail(kGesture);
  const auto required = required_gesture(id);
  if (required && g != *required) return fail(kGesture);
  if (g != "hold" && g != "drag" && g != "chord" && g != "click" && g != "doubleTap") return fail(kGesture);
  if (!global && !required && g != "chord") return fail(kGesture);

  if (g == "chord" && !b.hold_keys.empty()) return fail(kGesture);
  if (g == "hold" && (!b.hold_keys.empty() || !b.hold_ms || *b.hold_ms < 250 || *b.hold_ms > 10'000))
    return fail(kGesture);
  if ((g == "drag" || g == "click") && (!all_modifiers(b.keys) || !b.hold_keys.empty())) return fail(kGesture);
  if (g == "doubleTap" && b.keys.size() != 1) return fail(kGesture);

  std::vector<std::string> names = b.keys;
  names.insert(names.end(), b.hold_keys.begin(), b.hold_keys.end());
  const std::set<std::string> distinct(names.begin(), names.end());
  std::set<std::string_view> bases;
  for (const auto& name : distinct) bases.insert(base_name(name));
  if (bases.size() < distinct.size()) return fail(kOneSide);
  if (distinct.size() < names.size()) return fail(kOnce);
  return {};
}

bool pointer(const Binding& b) { return b.gesture == "drag" || b.gesture == "click"; }

}  // namespace

std::expected<void, std::string> validate_binding(const shortcut_registry::ShortcutStore& store) {
  for (const auto* ids : {&store.disabled, &store.needs_key})
    for (const auto& id : *ids)
      if (!shortcut_registry::find_definition(id)) return std::unexpected("Unknown shortcut: " + id);
  for (const auto& [id, binding] : store.overrides)
    if (auto checked = check_override(id, binding); !checked) return checked;
  return check_conflicts(hotkeys_windows_registered::active_bindings(store));
}

std::expected<void, std::string> check_conflicts(const Entries& entries) {
  for (std::size_t qi = 0; qi < entries.size(); ++qi) {
    const auto& q = entries[qi];
    for (std::size_t pi = qi + 1; pi < entries.size(); ++pi) {
      const auto& p = entries[pi];
      auto global_gesture = [](const hotkeys_windows_registered::ActiveBinding& e) {
        return e.definition.scope == "global" && (e.binding.gesture == "chord" || e.binding.gesture == "hold");
      };
      const hotkeys_windows_registered::ActiveBinding* global = nullptr;
      if (pointer(q.binding) && global_gesture(p)) global = &p;
      if (pointer(p.binding) && global_gesture(q)) global = &q;
      if (global && keys_equivalent(q.binding.keys, p.binding.keys))
        return std::unexpected("These modifiers already trigger " + global->definition.id + " before the pointer gesture");

      const bool compared = q.definition.scope == p.definition.scope || q.definition.scope == "global" ||
                            p.definition.scope == "global" ||
                            (q.binding.gesture == "drag" && p.binding.gesture == "drag");
      if (!compared) continue;
      if (q.binding.gesture == p.binding.gesture && keys_equivalent(q.binding.keys, p.binding.keys) &&
          keys_equivalent(q.binding.hold_keys, p.binding.hold_keys))
        return std::unexpected("This shortcut is already used by " + p.definition.id);
    }
  }
  return {};
}

}  // namespace app_lib::hotkeys_windows

namespace app_lib::shortcut_registry {

std::pair<hotkeys_windows::Entries, hotkeys_windows::Entries> partition_by_override(
    const hotkeys_windows::Entries& entries, const ShortcutStore& store) {
  std::pair<hotkeys_windows::Entries, hotkeys_windows::Entries> out;
  for (const auto& entry : entries)
    (store.overrides.contains(entry.definition.id) ? out.first : out.second).push_back(entry);
  return out;
}

std::vector<std::string> conflicting_overrides(const hotkeys_windows::Entries& overridden,
                                               const hotkeys_windows::Entries& others) {
  std::vector<std::string> out;
  for (const auto& o : overridden) {
    for (const auto& d : others) {
      if (!hotkeys_windows::check_conflicts({o, d})) {
        out.push_back(o.definition.id);
        break;
      }
    }
  }
  return out;
}

std::set<std::string> overrides_waiting_for_keys(const hotkeys_windows::Entries& entries, const ShortcutStore& store) {
  const auto [overridden, others] = partition_by_override(entries, store);
  const auto ids = conflicting_overrides(overridden, others);
  return {ids.begin(), ids.end()};
}

}  // namespace app_lib::shortcut_registry
