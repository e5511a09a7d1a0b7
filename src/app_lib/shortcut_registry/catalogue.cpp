#include "app_lib/shortcut_registry/catalogue.hpp"

#include <cstdio>
#include <cstdlib>

#include "base/json/record.hpp"

namespace app_lib::shortcut_registry {

namespace j = base::json;

constexpr auto json_record(const Binding*) {
  using T = Binding;
  return j::record<T>("Binding", j::field<&T::keys>("keys"), j::field<&T::gesture>("gesture"),
                      j::field<&T::hold_ms>("holdMs", j::skip_when_absent | j::defaulted),
                      j::field<&T::double_tap_ms>("doubleTapMs", j::skip_when_absent | j::defaulted),
                      j::field<&T::hold_keys>("holdKeys", j::skip_when_empty | j::defaulted))
      .deny_unknown_fields();
}

KORVEL_JSON_HOOKS(Binding)

namespace {

// Members are in the order id, label, group, primary, testId, scope, defaults, context; the
// core reads id, scope and defaults.
constexpr std::string_view kCatalogueText = R"([
  {
    "id": "shortcut.toggle_workspace",
    "label": "Show / Hide workspace",
    "group": "Workspace",
    "primary": true,
    "testId": "shortcut-toggle-workspace",
    "scope": "global",
    "defaults": {
      "macos": { "keys": ["Alt"], "gesture": "doubleTap", "doubleTapMs": 450 },
      "windows": { "keys": ["Alt", "Space"], "gesture": "chord" }
    }
  },
  {
    "id": "shortcut.input.open",
    "label": "Open input bar",
    "group": "Input",
    "primary": true,
    "testId": "shortcut-input-bar",
    "scope": "global",
    "defaults": {
      "macos": { "keys": ["Control"], "gesture": "doubleTap", "doubleTapMs": 700 },
      "windows": { "keys": ["Meta", "Alt"], "gesture": "chord" }
    }
  },
  {
    "id": "shortcut.voice.toggle",
    "label": "Start / Stop voice input",
    "group": "Input",
    "primary": true,
    "testId": "shortcut-voice",
    "scope": "global",
    "defaults": {
      "macos": { "keys": ["Control", "Alt"], "gesture": "chord" },
      "windows": { "keys": ["Control", "Meta"], "gesture": "chord" }
    }
  },
  {
    "id": "shortcut.dictation.anywhere",
    "label": "Dictation anywhere",
    "group": "Input",
    "primary": true,
    "testId": "shortcut-dictation-anywhere",
    "scope": "global",
    "defaults": {
      "macos": { "keys": ["Meta"], "gesture": "doubleTap", "doubleTapMs": 450 },
      "windows": { "keys": ["Meta", "Shift"], "gesture": "chord" }
    },
    "context": "Works in any app. Press it again to stop."
  },
  {
    "id": "shortcut.draw",
    "label": "Draw and take screenshots",
    "group": "Input",
    "primary": true,
    "testId": "shortcut-draw-while-listening",
    "scope": "drawing",
    "defaults": {
      "macos": { "keys": ["Shift"], "gesture": "drag" },
      "windows": { "keys": ["Shift"], "gesture": "drag" }
    },
    "context": "While listening or the floating input bar is open"
  },
  {
    "id": "shortcut.voice.continuous",
    "label": "Hands-free voice",
    "group": "Input",
    "primary": false,
    "testId": "shortcut-continuous-voice",
    "scope": "global",
    "defaults": {
      "macos": { "keys": ["Control", "Alt"], "gesture": "hold", "holdMs": 2500 },
      "windows": { "keys": ["Control", "Meta"], "gesture": "hold", "holdMs": 2500 }
    }
  },
  {
    "id": "shortcut.voice.new",
    "label": "Voice input in a new chat",
    "group": "Input",
    "primary": false,
    "testId": "shortcut-new-chat-voice",
    "scope": "global",
    "defaults": {
      "macos": { "keys": ["Control", "Alt", "Shift"], "gesture": "chord" },
      "windows": { "keys": ["Control", "Meta", "Shift"], "gesture": "chord" }
    }
  },
  {
    "id": "shortcut.voice.cancel",
    "label": "Cancel voice input",
    "group": "Input",
    "primary": false,
    "testId": "shortcut-cancel-voice",
    "scope": "voice",
    "defaults": {
      "macos": { "keys": ["Escape"], "gesture": "chord" },
      "windows": { "keys": ["Escape"], "gesture": "chord" }
    },
    "context": "During recording or hands-free voice"
  },
  {
    "id": "shortcut.speech.stop",
    "label": "Stop spoken response",
    "group": "Input",
    "primary": false,
    "testId": "shortcut-stop-speech",
    "scope": "speech",
    "defaults": {
      "macos": { "keys": ["Escape"], "gesture": "chord" },
      "windows": { "keys": ["Escape"], "gesture": "chord" }
    },
    "context": "While Korvel is speaking"
  },
  {
    "id": "shortcut.workspace.peek",
    "label": "Pan workspace",
    "group": "Workspace",
    "primary": false,
    "testId": "shortcut-pan-workspace",
    "scope": "workspace",
    "defaults": {
      "macos": { "keys": ["Alt"], "gesture": "drag", "holdMs": 250 },
      "windows": { "keys": ["AltLeft"], "gesture": "drag", "holdMs": 250 }
    },
    "context": "Drag to move around the workspace"
  },
  {
    "id": "shortcut.frame.multiselect",
    "label": "Select multiple frames",
    "group": "Workspace",
    "primary": false,
    "testId": "shortcut-multi-select",
    "scope": "workspace",
    "defaults": {
      "macos": { "keys": ["Meta"], "gesture": "click" },
      "windows": { "keys": ["Control"], "gesture": "click" }
    },
    "context": "Click a frame while holding the modifier"
  }
]
)";

Definition read_definition_node(const j::Node& node) {
  Definition out;
  bool have_id = false, have_scope = false, have_defaults = false;
  if (node.kind() == j::Kind::array) {
    if (node.size() != 3) node.fail(j::invalid_length(node.size(), "struct Definition with 3 elements"));
    j::read_value(node.element(0), out.id);
    j::read_value(node.element(1), out.scope);
    out.defaults = read_binding_map(node.element(2));
    return out;
  }
  if (node.kind() != j::Kind::object) node.fail_type("struct Definition");
  for (const auto& member : node.members()) {
    auto once = [&](bool& seen) {
      if (seen) member.fail_key(j::duplicate_field(member.key));
      seen = true;
    };
    if (member.key == "id") {
      once(have_id);
      j::read_value(member.value, out.id);
    } else if (member.key == "scope") {
      once(have_scope);
      j::read_value(member.value, out.scope);
    } else if (member.key == "defaults") {
      once(have_defaults);
      out.defaults = read_binding_map(member.value);
    }
  }
  if (!have_id) node.fail(j::missing_field("id"));
  if (!have_scope) node.fail(j::missing_field("scope"));
  if (!have_defaults) node.fail(j::missing_field("defaults"));
  return out;
}


std::vector<Definition> parse_catalogue() {
  auto parsed = read_document(kCatalogueText, [](const j::Node& root) {
    if (root.kind() != j::Kind::array) root.fail_type("a sequence");
    std::vector<Definition> out;
    for (std::size_t i = 0; i < root.size(); ++i) out.push_back(read_definition_node(root.element(i)));
    return out;
  });
  if (!parsed) {
    std::fprintf(stderr, "shortcut registry must be valid JSON: %s\n", parsed.error().c_str());
    std::abort();
  }
  return std::move(*parsed);
}

}  // namespace

std::map<std::string, Binding> read_binding_map(const j::Node& node) {
  if (node.kind() != j::Kind::object) node.fail_type("a map");
  std::map<std::string, Binding> out;
  for (const auto& member : node.members()) {
    Binding binding;
    j::read_value(member.value, binding);
    out.insert_or_assign(std::string(member.key), std::move(binding));
  }
  return out;
}

const std::vector<Definition>& catalogue() {
  static const std::vector<Definition> definitions = parse_catalogue();
  return definitions;
}

const Definition* find_definition(std::string_view id) {
  for (const auto& definition : catalogue())
    if (definition.id == id) return &definition;
  return nullptr;
}

std::expected<Definition, std::string> read_definition(std::string_view text) {
  return read_document(text, [](const j::Node& root) { return read_definition_node(root); });
}

std::expected<std::map<std::string, Binding>, std::string> read_binding(std::string_view text) {
  return read_document(text, [](const j::Node& root) { return read_binding_map(root); });
}

j::Ordered write_binding(const Binding& binding) { return j::to_json(binding); }

std::optional<Binding> effective_binding(const Definition& definition, const ShortcutStore& store,
                                         std::string_view platform) {
  if (auto found = store.overrides.find(definition.id); found != store.overrides.end()) return found->second;
  if (auto found = definition.defaults.find(std::string(platform)); found != definition.defaults.end())
    return found->second;
  return std::nullopt;
}

}  // namespace app_lib::shortcut_registry

namespace app_lib::hotkeys_windows {

std::expected<shortcut_registry::Binding, std::string> read_binding_map(const base::json::Value& value) {
  return base::json::read<shortcut_registry::Binding>(value);
}

std::expected<shortcut_registry::Binding, std::string> read_binding_seq(const base::json::Value& value) {
  return base::json::read<shortcut_registry::Binding>(value);
}

}  // namespace app_lib::hotkeys_windows

namespace app_lib::hotkeys_windows_registered {

std::vector<ActiveBinding> active_bindings(const shortcut_registry::ShortcutStore& store, std::string_view platform) {
  std::vector<ActiveBinding> out;
  for (const auto& definition : shortcut_registry::catalogue()) {
    if (store.disabled.contains(definition.id)) continue;
    if (auto binding = shortcut_registry::effective_binding(definition, store, platform))
      out.push_back({definition, std::move(*binding)});
  }
  return out;
}

}  // namespace app_lib::hotkeys_windows_registered
