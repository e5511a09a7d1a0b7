#pragma once
// The catalogue of the eleven global shortcuts, compiled into the program, and the records that
// all shortcut code shares: a shortcut's Definition, a Binding (keys and gesture), the user's
// ShortcutStore, and the effective bindings that catalogue and store give together.
// Plain data and pure functions: no lock, no file. The catalogue is parsed once on first use by
// any thread; every other function may run on any thread.
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json/fwd.hpp"
#include "base/json/read.hpp"

namespace app_lib::shortcut_registry {

// The platform whose defaults this build consults.
inline constexpr std::string_view kPlatform = "windows";

// Which keys and which gesture trigger a shortcut.
struct Binding {
  std::vector<std::string> keys;
  std::string gesture;  // "chord", "hold", "drag", "click", "doubleTap" (any text reads)
  std::optional<std::uint64_t> hold_ms;
  std::optional<std::uint64_t> double_tap_ms;
  std::vector<std::string> hold_keys;
  bool operator==(const Binding&) const = default;
};

// One catalogue entry as the core holds it.
struct Definition {
  std::string id;
  std::string scope;  // "global", "drawing", "voice", "speech", "workspace"
  std::map<std::string, Binding> defaults;  // by platform name
};

// The user's shortcut settings.
struct ShortcutStore {
  std::map<std::string, Binding> overrides;
  std::set<std::string> disabled;
  std::set<std::string> needs_key;
  bool operator==(const ShortcutStore&) const = default;
};

// Reading a Binding (object or array form): exactly the members keys, gesture, holdMs,
// doubleTapMs, holdKeys; keys and gesture required; holdMs/doubleTapMs an unsigned integer or
// null; holdKeys an array of texts when present. Writing: keys, gesture, then holdMs,
// doubleTapMs when present and holdKeys when not empty.
void json_read(const base::json::Node& node, Binding& out);
void json_write(base::json::Ordered& out, const Binding& value);

// Parses `text` and runs `read` on its root; the syntax error or the reader's message.
template <class F>
auto read_document(std::string_view text, F&& read)
    -> std::expected<decltype(read(std::declval<base::json::Node>())), std::string> {
  auto doc = base::json::Document::parse(text);
  if (!doc) return std::unexpected(std::move(doc.error()));
  try {
    return read((*doc)->root());
  } catch (base::json::ReadError& e) {
    return std::unexpected(std::move(e.message));
  }
}

// The catalogue in catalogue order; a text that does not parse stops the program with
// "shortcut registry must be valid JSON".
const std::vector<Definition>& catalogue();
// The entry whose id equals `id` exactly, or null.
const Definition* find_definition(std::string_view id);

// The reader of one Definition (object, or array of id, scope, defaults), for a text.
std::expected<Definition, std::string> read_definition(std::string_view text);
// A JSON object from texts to Bindings (later duplicates replace earlier ones), from a text;
// errors carry the reader's position.
std::expected<std::map<std::string, Binding>, std::string> read_binding(std::string_view text);
// The same from a node (a text's document or a parsed value).
std::map<std::string, Binding> read_binding_map(const base::json::Node& node);
base::json::Ordered write_binding(const Binding& binding);

// The definition's override when the store has one, else its default for `platform`, else none.
// Does not look at `disabled`.
std::optional<Binding> effective_binding(const Definition& definition, const ShortcutStore& store,
                                         std::string_view platform = kPlatform);

}  // namespace app_lib::shortcut_registry

namespace app_lib::hotkeys_windows {
// A Binding from an already parsed command argument (object or array form).
std::expected<shortcut_registry::Binding, std::string> read_binding_map(const base::json::Value& value);
std::expected<shortcut_registry::Binding, std::string> read_binding_seq(const base::json::Value& value);
}  // namespace app_lib::hotkeys_windows

namespace app_lib::hotkeys_windows_registered {

// One effective entry: copies owned by the caller.
struct ActiveBinding {
  shortcut_registry::Definition definition;
  shortcut_registry::Binding binding;
};

// The effective bindings: every definition not in `disabled` that resolves, in catalogue order.
std::vector<ActiveBinding> active_bindings(const shortcut_registry::ShortcutStore& store,
                                           std::string_view platform = shortcut_registry::kPlatform);

}  // namespace app_lib::hotkeys_windows_registered
