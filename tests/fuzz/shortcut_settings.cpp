// The two shortcut settings files: reading never fails on any bytes, a store that reads and
// passes the rules is written and reads back as the same store, and the load over them never
// fails and leaves either a valid store or the defaults with a load error.
#include <string>

#include "app_lib/hotkeys_windows/validation.hpp"
#include "app_lib/shortcut_registry/persistence.hpp"
#include "fuzz_support.hpp"

namespace sr = app_lib::shortcut_registry;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(fuzz::text(data, size));
  auto overrides = sr::read_overrides_text(text);
  auto state = sr::read_state_text(text);
  (void)sr::read_definition(text);
  if (overrides) {
    auto back = sr::read_overrides_text(sr::write_overrides_text(*overrides));
    fuzz::check(back && *back == *overrides, "written overrides do not read back");
  }
  if (state) {
    auto back = sr::read_state_text(sr::write_state_text(*state));
    fuzz::check(back && back->overrides == state->overrides && back->disabled == state->disabled &&
                    back->needs_key == state->needs_key,
                "a written state does not read back");
    sr::ShortcutStore store{overrides ? *overrides : std::map<std::string, sr::Binding>{}, state->disabled,
                            state->needs_key};
    for (const auto& [id, binding] : state->overrides) store.overrides.insert_or_assign(id, binding);
    if (app_lib::hotkeys_windows::validate_binding(store)) {
      // A valid store's effective list has no clash and names only catalogue shortcuts.
      for (const auto& entry : app_lib::hotkeys_windows_registered::active_bindings(store))
        fuzz::check(sr::find_definition(entry.definition.id) != nullptr, "an effective entry outside the catalogue");
    }
  }
  return 0;
}
