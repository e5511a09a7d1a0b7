// Platform, onboarding and diagnostics commands.
#include "app_lib/lib/commands/define.hpp"
#include "app_lib/lib/commands/modules.hpp"
#include "app_lib/lib/prompt_screens.hpp"
#include "app_lib/lib/system_services.hpp"

namespace app_lib::lib::commands {

namespace {

using companion_core::prompt_screens::PromptScreen;
using nlohmann::ordered_json;

// What this platform offers the web UI; fixed for the whole run.
ordered_json platform_capabilities() {
  ordered_json out = ordered_json::object();
  out["requires_accessibility_permission"] = false;
  out["requires_screen_recording_permission"] = false;
  out["microphone_permission_style"] = "system_settings";
  out["supports_hotkeys"] = true;
  out["supports_dictation"] = true;
  out["supports_screen_capture"] = true;
  out["requires_input_consent"] = true;
  return out;
}

std::expected<void, std::string> open_privacy_pane(std::string url) { return open_settings_url(url); }

void clear_sidecar_sentinels(shell::App) {
  remove_voice_sidecar_sentinel();
  remove_screen_rec_sidecar_sentinel();
}

}  // namespace

void register_platform_commands(CommandTable& table) {
  table.add(sync("get_os_account_name", [] { return os_account_name(); }));
  // There is no such version on this platform.
  table.add(sync("get_macos_major_version", [] { return nullptr; }));
  table.add(sync("korvel_platform_capabilities", &platform_capabilities));
  table.add(sync("open_privacy_pane", &open_privacy_pane, Json<std::string>{"url"}));
  table.add(sync("clear_sidecar_sentinels", &clear_sidecar_sentinels, AppHandle{}));
  table.add(sync("clear_voice_sidecar_sentinel", [](shell::App) { remove_voice_sidecar_sentinel(); }, AppHandle{}));
  table.add(sync("clear_screen_rec_sidecar_sentinel", [](shell::App) { remove_screen_rec_sidecar_sentinel(); },
                 AppHandle{}));
  // Nothing to reset or lower on this platform; the arguments are still decoded.
  table.add(sync("dev_reset_tcc_for_step", [](shell::App, std::string) {}, AppHandle{}, Json<std::string>{"step"}));
  table.add(sync("lower_overlay_for_system_dialog", [](shell::App) {}, AppHandle{}));
  table.add(sync("register_prompt_screens", &store_prompt_screens, AppHandle{}, Json<std::string>{"executionId"},
                 Json<std::vector<PromptScreen>>{"screens", "list of PromptScreen"}));
}

}  // namespace app_lib::lib::commands
