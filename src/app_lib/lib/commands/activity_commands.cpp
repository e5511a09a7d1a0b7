// Commands with which pages report their voice, speech, attention and shortcut-recording
// activity, the shortcut status, and the commands of the shortcut settings.
#include <chrono>

#include "app_lib/hotkeys_windows/binding_commands.hpp"
#include "app_lib/hotkeys_windows_registered.hpp"
#include "app_lib/lib/activity_register.hpp"
#include "app_lib/lib/commands/define.hpp"
#include "app_lib/lib/commands/define_async.hpp"
#include "app_lib/user_input_idle.hpp"
#include "platform/desktop/desktop.hpp"
#include "app_lib/lib/commands/modules.hpp"
#include "app_lib/lib/shortcut_payloads.hpp"

namespace app_lib::lib::commands {

namespace {

// The longest attention time a page may report for the start of its voice activity.
constexpr std::uint64_t kMaxAttentionElapsedMs = 600'000;

// Milliseconds on the system's uptime clock.
std::uint64_t uptime_ms() {
  const auto since_boot = std::chrono::steady_clock::now().time_since_epoch();
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since_boot).count());
}

// Answers when the voice activity began on the uptime clock, when a recording was handed on.
std::optional<std::uint64_t> set_voice_active_command(CallingWebview webview, bool active,
                                                      std::optional<std::string> recording_id,
                                                      std::optional<std::uint64_t> attention_elapsed_ms) {
  lib::set_voice_active(webview.label, active, recording_id, attention_elapsed_ms);
  if (!active || !recording_id) return std::nullopt;
  const std::uint64_t elapsed = std::min(attention_elapsed_ms.value_or(0), kMaxAttentionElapsedMs);
  const std::uint64_t now = uptime_ms();
  return now > elapsed ? now - elapsed : 0;
}

// A shortcut change or query answered with the bindings payload.
std::expected<base::json::Ordered, std::string> bindings_answer(std::expected<ShortcutStore, std::string> store) {
  if (!store) return std::unexpected(std::move(store.error()));
  return shortcut_bindings_json(*store);
}

}  // namespace

void register_activity_commands(CommandTable& table) {
  table.add(sync("set_voice_active", &set_voice_active_command, Webview{}, Json<bool>{"active"},
                 Json<std::optional<std::string>>{"recordingId"},
                 Json<std::optional<std::uint64_t>>{"attentionElapsedMs"}));
  table.add(sync(
      "set_text_attention_active",
      [](CallingWebview webview, bool active, std::optional<std::string> recording_id) {
        lib::set_text_attention_active(webview.label, active, recording_id);
      },
      Webview{}, Json<bool>{"active"}, Json<std::optional<std::string>>{"recordingId"}));
  table.add(sync(
      "set_tts_active", [](CallingWebview webview, bool active) { lib::set_tts_active(webview.label, active); },
      Webview{}, Json<bool>{"active"}));
  table.add(sync(
      "set_shortcut_recording",
      [](CallingWebview webview, bool recording) { lib::set_shortcut_recording(webview.label, recording); },
      Webview{}, Json<bool>{"recording"}));
  table.add(sync("get_shortcut_status", [] { return shortcut_status(); }));
  table.add(sync(
      "set_shortcut_binding",
      [](shell::App app, std::string id, std::optional<ShortcutBinding> binding) {
        return bindings_answer(hotkeys_windows::apply_binding_change(app, id, binding));
      },
      AppHandle{}, Json<std::string>{"id"},
      Json<std::optional<ShortcutBinding>>{"binding", "Binding",
                                           nlohmann::json{{"keys", {"Alt", "Space"}}, {"gesture", "chord"}}}));
  table.add(sync(
      "set_shortcut_disabled",
      [](shell::App app, std::string id, bool disabled) {
        return bindings_answer(hotkeys_windows::set_shortcut_disabled(app, id, disabled));
      },
      AppHandle{}, Json<std::string>{"id"}, Json<bool>{"disabled"}));
  table.add(sync("reset_shortcut_bindings",
                 [](shell::App app) { return bindings_answer(hotkeys_windows::reset_bindings(app)); }, AppHandle{}));
  table.add(sync("get_saved_shortcuts", [] { return bindings_answer(hotkeys_windows_registered::saved_shortcuts()); }));
  // Reading the session's idle time is a round trip to the display server: off the invoke thread.
  table.add(async("user_input_idle", []() -> std::expected<nlohmann::ordered_json, std::string> {
    return user_input_idle::to_json(user_input_idle::user_input_idle(*platform::desktop::system_desktop()));
  }));
}

}  // namespace app_lib::lib::commands
