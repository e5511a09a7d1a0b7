#include "app_lib/lib/commands/command.hpp"

#include <algorithm>

#include "app_lib/lib/commands/modules.hpp"

namespace app_lib::lib::commands {

std::string_view mode_name(Mode mode) {
  switch (mode) {
    case Mode::sync:
      return "sync";
    case Mode::async:
      return "async";
    case Mode::dispatcher:
      return "dispatcher";
  }
  return "sync";
}

bool CommandEntry::has_json_args() const {
  return std::any_of(params.begin(), params.end(), [](const ParamInfo& p) { return p.source == Source::json; });
}

void CommandTable::add(CommandEntry entry) {
  std::string name = entry.name;
  if (!rows_.try_emplace(name, std::move(entry)).second) duplicates_.push_back(std::move(name));
}

const CommandEntry* CommandTable::find(std::string_view name) const {
  auto it = rows_.find(name);
  return it == rows_.end() ? nullptr : &it->second;
}

std::vector<const CommandEntry*> CommandTable::entries() const {
  std::vector<const CommandEntry*> out;
  out.reserve(rows_.size());
  for (const auto& [name, entry] : rows_) out.push_back(&entry);
  return out;
}

const CommandTable& command_table() {
  static const CommandTable table = [] {
    CommandTable t;
    register_dispatcher_commands(t);
    register_platform_commands(t);
    register_permission_commands(t);
    register_app_commands(t);
    register_window_commands(t);
    register_onboarding_commands(t);
    register_pointer_commands(t);
    register_input_consent_commands(t);
    register_voice_reply_commands(t);
    register_activity_commands(t);
    register_recording_folder_commands(t);
    register_screenshot_commands(t);
    register_browser_commands(t);
    register_file_commands(t);
    register_first_run_commands(t);
    register_tray_commands(t);
    register_pin_commands(t);
    register_terminal_commands(t);
    register_companion_commands(t);
    register_storage_commands(t);
    register_runtime_commands(t);
    register_auth_token_commands(t);
    register_sign_in_commands(t);
    register_release_channel_commands(t);
    register_presentation_commands(t);
    register_path_approval_commands(t);
    register_image_commands(t);
    register_project_commands(t);
    register_dropped_file_commands(t);
    register_dictation_model_commands(t);
    register_linked_file_commands(t);
    register_dictation_anywhere_commands(t);
    register_dictation_history_commands(t);
    register_update_commands(t);
    register_dictation_commands(t);
    register_hands_free_commands(t);
    register_wake_commands(t);
    register_workspace_commands(t);
    return t;
  }();
  return table;
}

}  // namespace app_lib::lib::commands
