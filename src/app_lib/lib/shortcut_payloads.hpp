#pragma once
// The shortcut status the web UI asks for, and the JSON form of the shortcut settings that the
// shortcut commands answer and "shortcut-bindings-changed" carries.
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "app_lib/shortcut_registry/catalogue.hpp"
#include "base/json/fwd.hpp"

namespace app_lib::lib {

// The records of the shortcut settings (Binding, ShortcutStore) as the shortcut registry keeps
// them; written to the web UI as {"overrides": {id: binding...}, "disabled": [ids], "needsKey":
// [ids]}, every id list and key in ascending order.
using ShortcutBinding = shortcut_registry::Binding;
using ShortcutStore = shortcut_registry::ShortcutStore;

base::json::Ordered serialize_shortcut_binding(const ShortcutBinding& binding);
base::json::Ordered shortcut_bindings_json(const ShortcutStore& store);
// The compact text: the result of "get_saved_shortcuts", "set_shortcut_binding",
// "set_shortcut_disabled", "reset_shortcut_bindings" and the payload of
// "shortcut-bindings-changed".
std::string serialize_shortcut_bindings(const ShortcutStore& store);

// A process-wide text behind a read-write lock.
class SharedTextSlot {
 public:
  void set(std::optional<std::string> text);
  std::optional<std::string> get() const;

 private:
  mutable std::shared_mutex mutex_;
  std::optional<std::string> text_;
};

// Set when loading the saved shortcut files failed ("Saved shortcuts could not be loaded. Reset
// to defaults to recover: <reason>").
SharedTextSlot& saved_shortcuts_load_error();
// Set (to a text or nothing) by each registration pass of the global shortcuts.
SharedTextSlot& shortcut_registration_status();

// Body of "get_shortcut_status": the load error when one is recorded, else the registration
// status text, else nothing.
std::optional<std::string> shortcut_status(const SharedTextSlot& load_error, const SharedTextSlot& registration);
std::optional<std::string> shortcut_status();

}  // namespace app_lib::lib
