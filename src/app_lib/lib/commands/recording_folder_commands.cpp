// Screen-recording folder commands.
#include "app_lib/lib/commands/define_async.hpp"
#include "app_lib/lib/commands/modules.hpp"
#include "app_lib/lib/recording_folder.hpp"

namespace app_lib::lib::commands {

namespace {

std::expected<nlohmann::ordered_json, std::string> as_answer(
    std::expected<ScreenRecordingSettings, std::string> settings) {
  if (!settings) return std::unexpected(std::move(settings.error()));
  return to_json(*settings);
}

}  // namespace

void register_recording_folder_commands(CommandTable& table) {
  table.add(sync(
      "screen_recording_settings", [](shell::App app) { return as_answer(recording_folder_settings(app)); },
      AppHandle{}));
  table.add(sync(
      "set_screen_recording_directory",
      [](shell::App app, CallingWindow window, std::optional<std::string> directory) {
        return as_answer(set_recording_folder(app, window.label, directory));
      },
      AppHandle{}, Window{}, Json<std::optional<std::string>>{"directory"}));
  // The folder dialog blocks until the user answers: it runs on the blocking pool.
  table.add(async(
      "choose_screen_recording_directory",
      [](CallingWindow window) -> std::expected<nlohmann::ordered_json, std::string> {
        auto chosen = choose_recording_folder(window.app, window.label);
        if (!chosen) return std::unexpected(std::move(chosen.error()));
        return recording_folder_payload(*chosen);
      },
      Window{}));
}

}  // namespace app_lib::lib::commands
