#pragma once
// The registration function of every module that adds rows to the command table. Each lives in
// its module's file under lib/commands/ and adds that module's commands.
namespace app_lib::lib::commands {

class CommandTable;

void register_dispatcher_commands(CommandTable& table);  // answered inside the dispatcher
void register_platform_commands(CommandTable& table);    // platform, onboarding and diagnostics
void register_permission_commands(CommandTable& table);  // operating-system permissions
void register_app_commands(CommandTable& table);         // the application as a whole
void register_window_commands(CommandTable& table);      // overlays, pins and glass
void register_onboarding_commands(CommandTable& table);  // provider apps, first run
void register_pointer_commands(CommandTable& table);     // cursor and pointer control
void register_input_consent_commands(CommandTable& table);  // agents may control this computer
void register_voice_reply_commands(CommandTable& table); // spoken replies and the voice route
void register_activity_commands(CommandTable& table);    // page activity and shortcut status
void register_recording_folder_commands(CommandTable& table);
void register_screenshot_commands(CommandTable& table);
void register_browser_commands(CommandTable& table);     // browser extension and connection
void register_file_commands(CommandTable& table);        // files the pages save and open
void register_first_run_commands(CommandTable& table);   // first-run windows and cards
void register_terminal_commands(CommandTable& table);    // terminal sessions
void register_companion_commands(CommandTable& table);   // companion start, stop, restart
void register_storage_commands(CommandTable& table);     // agent runtime storage
void register_runtime_commands(CommandTable& table);     // agent runtime detection and sign-in state
void register_auth_token_commands(CommandTable& table);  // the account token
void register_sign_in_commands(CommandTable& table);     // sign-in by browser and by e-mail, e-mail recovery
void register_release_channel_commands(CommandTable& table);  // the channel switch and restore
void register_presentation_commands(CommandTable& table);  // overlay presentation reports
void register_path_approval_commands(CommandTable& table);  // the user's answers to path approvals
void register_image_commands(CommandTable& table);        // local images and the companion image cache
void register_project_commands(CommandTable& table);      // the projects list and project updates
void register_dropped_file_commands(CommandTable& table);  // files handed to a window
void register_dictation_model_commands(CommandTable& table);  // preparing and downloading dictation models
void register_linked_file_commands(CommandTable& table);  // files linked into the account's frames
void register_dictation_anywhere_commands(CommandTable& table);  // dictation anywhere's stop marks and discards
void register_dictation_history_commands(CommandTable& table);  // history, vocabulary and polish switch
void register_update_commands(CommandTable& table);       // application updates and Preview versions
void register_tray_commands(CommandTable& table);          // tray state and menu check marks
void register_pin_commands(CommandTable& table);           // desktop pins
void register_dictation_commands(CommandTable& table);    // one-shot dictation and its languages
void register_hands_free_commands(CommandTable& table);   // hands-free capture
void register_wake_commands(CommandTable& table);          // wake listening
void register_workspace_commands(CommandTable& table);    // workspace modes and the overlays' focus

}  // namespace app_lib::lib::commands
