#include "app_lib/lib/shortcut_payloads.hpp"

#include <mutex>

#include "base/json/record.hpp"

namespace app_lib::lib {

namespace {

base::json::Ordered id_list(const std::set<std::string>& ids) {
  base::json::Ordered out = base::json::Ordered::array();
  for (const auto& id : ids) out.push_back(id);
  return out;
}

}  // namespace

base::json::Ordered serialize_shortcut_binding(const ShortcutBinding& binding) {
  return shortcut_registry::write_binding(binding);
}

base::json::Ordered shortcut_bindings_json(const ShortcutStore& store) {
  base::json::Ordered out = base::json::Ordered::object();
  base::json::Ordered overrides = base::json::Ordered::object();
  for (const auto& [id, binding] : store.overrides) overrides[id] = serialize_shortcut_binding(binding);
  out["overrides"] = std::move(overrides);
  out["disabled"] = id_list(store.disabled);
  out["needsKey"] = id_list(store.needs_key);
  return out;
}

std::string serialize_shortcut_bindings(const ShortcutStore& store) {
  return base::json::dump(shortcut_bindings_json(store));
}

void SharedTextSlot::set(std::optional<std::string> text) {
  std::unique_lock lock(mutex_);
  text_ = std::move(text);
}

std::optional<std::string> SharedTextSlot::get() const {
  std::shared_lock lock(mutex_);
  return text_;
}

SharedTextSlot& saved_shortcuts_load_error() {
  static SharedTextSlot slot;
  return slot;
}

SharedTextSlot& shortcut_registration_status() {
  static SharedTextSlot slot;
  return slot;
}

std::optional<std::string> shortcut_status(const SharedTextSlot& load_error, const SharedTextSlot& registration) {
  if (auto error = load_error.get()) return error;
  return registration.get();
}

std::optional<std::string> shortcut_status() {
  return shortcut_status(saved_shortcuts_load_error(), shortcut_registration_status());
}

}  // namespace app_lib::lib
