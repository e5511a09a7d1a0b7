#include "app_lib/hotkeys_windows_worker.hpp"

#include <algorithm>
#include <array>
#include <atomic>

#include <fmt/format.h>

#include "app_lib/hotkeys_windows/diagnostics.hpp"
#include "app_lib/hotkeys_windows_registered.hpp"
#include "app_lib/lib/activity_register.hpp"
#include "app_lib/windows_overlay.hpp"
#include "app_lib/shortcut_registry/persistence.hpp"
#include "base/log.hpp"
#include "shell/app.hpp"

namespace app_lib::hotkeys_windows_worker {

namespace {

constexpr std::string_view kLog = "app_lib::hotkeys_windows_worker";

struct Named {
  std::uint16_t vk;
  std::string_view name;
};
constexpr std::array<Named, 18> kNamed = {{{0xA2, "ControlLeft"}, {0xA3, "ControlRight"}, {0xA0, "ShiftLeft"},
                                           {0xA1, "ShiftRight"},  {0xA4, "AltLeft"},      {0xA5, "AltRight"},
                                           {0x5B, "MetaLeft"},    {0x5C, "MetaRight"},    {0x1B, "Escape"},
                                           {0x20, "Space"},       {0x0D, "Enter"},        {0x09, "Tab"},
                                           {0x08, "Backspace"},   {0x2E, "Delete"},       {0x25, "ArrowLeft"},
                                           {0x26, "ArrowUp"},     {0x27, "ArrowRight"},   {0x28, "ArrowDown"}}};

std::optional<std::uint32_t> decimal(std::string_view digits, std::uint32_t max) {
  if (digits.empty() || digits.size() > 5) return std::nullopt;
  std::uint32_t n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint32_t>(c - '0');
  }
  if (n > max) return std::nullopt;
  return n;
}

std::atomic<std::uint64_t>& summon_counter() {
  static std::atomic<std::uint64_t> counter{1};
  return counter;
}

}  // namespace

std::optional<std::string> key_name(std::uint16_t vk) {
  for (const auto& named : kNamed)
    if (named.vk == vk) return std::string(named.name);
  if (vk >= 0x41 && vk <= 0x5A) return "Key" + std::string(1, static_cast<char>(vk));
  if (vk >= 0x30 && vk <= 0x39) return "Digit" + std::string(1, static_cast<char>(vk));
  if (vk >= 0x70 && vk <= 0x7B) return "F" + std::to_string(vk - 0x6F);
  return std::nullopt;
}

std::optional<std::uint16_t> key_code(std::string_view name) {
  for (const auto& named : kNamed)
    if (named.name == name) return named.vk;
  if (name.size() == 4 && name.starts_with("Key") && name[3] >= 'A' && name[3] <= 'Z')
    return static_cast<std::uint16_t>(name[3]);
  if (name.size() == 6 && name.starts_with("Digit") && name[5] >= '0' && name[5] <= '9')
    return static_cast<std::uint16_t>(name[5]);
  if (name.starts_with("Unknown")) {
    if (auto n = decimal(name.substr(7), 65535)) return static_cast<std::uint16_t>(*n);
    return std::nullopt;
  }
  if (name.size() >= 2 && name[0] == 'F') {
    auto digits = name.substr(1);
    if (digits.starts_with('+')) digits.remove_prefix(1);
    if (auto n = decimal(digits, 12); n && *n >= 1) return static_cast<std::uint16_t>(0x6F + *n);
  }
  return std::nullopt;
}

std::optional<CursorOnDisplay> cursor_on_display(const std::vector<shell::Display>& displays,
                                                 std::optional<platform::desktop::Point> cursor) {
  if (!cursor) return std::nullopt;
  const double cx = cursor->x, cy = cursor->y;
  for (const auto& d : displays) {
    // The far edges as saturating 32-bit sums of the display's origin and size.
    auto edge = [](double from, double size) { return std::clamp(from + size, -2147483648.0, 2147483647.0); };
    if (d.bounds.x <= cx && cx < edge(d.bounds.x, d.bounds.width) && d.bounds.y <= cy && cy < edge(d.bounds.y, d.bounds.height)) {
      const double scale = d.scale_factor > 0 ? d.scale_factor : 1.0;
      return CursorOnDisplay{cx / scale, d.id, cy / scale};
    }
  }
  return std::nullopt;
}

std::uint32_t cursor_display_id(const std::vector<shell::Display>& displays, std::optional<platform::desktop::Point> cursor) {
  if (const auto on = cursor_on_display(displays, cursor)) return on->display_id;
  for (const auto& d : displays)
    if (d.primary) return d.id;
  return displays.empty() ? 0 : displays.front().id;
}

namespace {
// The overlays' display list and the pointer, when the overlay state is there.
std::optional<std::pair<std::vector<shell::Display>, std::optional<platform::desktop::Point>>> overlay_view(
    const shell::App& app) {
  const auto state = app.try_state<windows_overlay::OverlayState>();
  if (!state) return std::nullopt;
  auto displays = state->clone_locked();
  const auto desktop = platform::desktop::system_desktop();
  return std::pair{std::move(displays), desktop ? desktop->cursor_position() : std::nullopt};
}
}  // namespace

std::optional<CursorOnDisplay> cursor_on_display(const shell::App& app) {
  const auto view = overlay_view(app);
  return view ? cursor_on_display(view->first, view->second) : std::nullopt;
}

std::uint32_t cursor_display_id(const shell::App& app) {
  const auto view = overlay_view(app);
  return view ? cursor_display_id(view->first, view->second) : 0;
}

std::optional<std::pair<std::string, nlohmann::ordered_json>> registered_hot_key_event(
    std::uint8_t action, const std::optional<CursorOnDisplay>& cursor, std::uint32_t display_id) {
  using J = nlohmann::ordered_json;
  switch (action) {
    case 0: {
      J payload{{"summonId", summon_counter().fetch_add(1)}};
      if (cursor) {
        payload["x"] = cursor->x;
        payload["y"] = cursor->y;
      }
      return std::pair{std::string("summon-input-bar"), std::move(payload)};
    }
    case 1:
      if (cursor)
        return std::pair{std::string("toggle-workspace"),
                         J{{"source", "hotkey"}, {"displayId", cursor->display_id}, {"x", cursor->x}, {"y", cursor->y}}};
      return std::pair{std::string("toggle-workspace"), J{{"source", "hotkey"}, {"displayId", display_id}}};
    case 2: return std::pair{std::string("voice-toggle"), J::object()};
    case 3: return std::pair{std::string("voice-lock-toggle"), J::object()};
    case 4: return std::pair{std::string("voice-toggle"), J{{"startNewConversation", true}}};
    case 5: return std::pair{std::string("dictation-anywhere-toggle"), J::object()};
    default: return std::nullopt;
  }
}

void registered_hot_key(shell::App& app, std::uint8_t action) {
  if (lib::shortcut_recording_flag().load()) return;
  const auto cursor = action <= 1 ? cursor_on_display(app) : std::nullopt;
  auto event = registered_hot_key_event(action, cursor, action == 1 && !cursor ? cursor_display_id(app) : 0);
  if (!event) return;
  if (diag_enabled()) {
    static constexpr std::string_view kNames[] = {"SummonInputBar",        "ToggleWorkspace",
                                                  "ToggleDictation",       "ToggleContinuousVoice",
                                                  "ToggleDictationInNewChat", "ToggleDictationAnywhere"};
    static constexpr std::string_view kIds[] = {"shortcut.input.open",       "shortcut.toggle_workspace",
                                                "shortcut.voice.toggle",     "shortcut.voice.continuous",
                                                "shortcut.voice.new",        "shortcut.dictation.anywhere"};
    const auto binding = hotkeys_windows::describe_binding(kIds[action]);
    diag_log(fmt::format("hotkey {} ({})", kNames[action],
                         binding ? hotkeys_windows_registered::binding_label(*binding, 0) : std::string()));
    diag_log(fmt::format("emit {} {}", event->first,
                         event->second.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace)));
  }
  if (auto sent = app.emit(event->first, event->second); !sent)
    base::log::warn(kLog, "hotkeys: emit {} failed: {}", event->first, sent.error());
}

}  // namespace app_lib::hotkeys_windows_worker
