#pragma once
// What start-up registers with the shell, in its fixed order: plugins, listeners, the shared
// state objects, the command dispatcher and the setup sequence. A Registrar records every
// registration by name so the order can be checked.
//
// The shared state objects are one table (`shared_state_table()` in state_registry.cpp): a
// module that brings one of the types of `kSharedStateOrder` adds its entry there, at the type's
// place in that order.
#include <array>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "shell/app.hpp"

namespace app_lib::lib {

// Every shared state type by its full name, in registration order.
inline constexpr std::array<std::string_view, 36> kSharedStateOrder = {
    "app_lib::companion_core::CompanionCore",
    "app_lib::companion_core::presentation_delivery::PresentationDeliveryRegistry",
    "app_lib::companion_core::prompt_screens::PromptScreenRegistry",
    "app_lib::companion_core::terminal_pty::TerminalPty",
    "app_lib::screenshot::Screenshot",
    "app_lib::SpeakRepliesItem",
    "app_lib::VoicePickerMichaelItem",
    "app_lib::VoicePickerGeorgeItem",
    "app_lib::VoicePickerEponineItem",
    "app_lib::VoicePickerEveItem",
    "app_lib::DockAgentResultsItem",
    "app_lib::ThemeDarkItem",
    "app_lib::ThemeLightItem",
    "app_lib::WorkspaceToggleItem",
    "app_lib::WorkspaceModeItems",
    "app_lib::OnboardingMenuItems",
    "app_lib::workspace::WorkspaceRects",
    "app_lib::projects_cache::ProjectsCache",
    "app_lib::dictation_anywhere::history::History",
    "app_lib::dictation_vocabulary::DictationVocabulary",
    "app_lib::dropped_files::DroppedFiles",
    "app_lib::linked_files::LinkedFiles",
    "app_lib::dictation_anywhere::pipeline::flights::Pipeline",
    "app_lib::companion_core::dictation_polish::host::PolishHost",
    "app_lib::desktop_signin::attempt_state::DesktopSignIn",
    "app_lib::desktop_update::DesktopUpdate",
    "app_lib::desktop_signin::email_recovery::state::EmailRecovery",
    "app_lib::installer_handoff::InstallerHandoff",
    "app_lib::setup_window::SetupWindow",
    "app_lib::first_run_geometry::FirstRunGeometry",
    "app_lib::first_run_rehearsal::FirstRunRehearsal",
    "app_lib::owner::OwnerState",
    "app_lib::windows_overlay::OverlayState",
    "app_lib::windows_tts::WindowsTts",
    "app_lib::windows_stt::WindowsStt",
    "app_lib::whisper_stt::WhisperStt",
};

// The command dispatcher is installed right before this type's place.
inline constexpr std::string_view kDispatcherBefore = "app_lib::windows_tts::WindowsTts";

// Names under which the registrar records the registrations that are not state.
inline constexpr std::string_view kDispatcherName = "command dispatcher";
inline constexpr std::string_view kSetupName = "setup sequence";
inline constexpr std::string_view kFileDropListenersName = "file-drop listeners";

class Registrar {
 public:
  explicit Registrar(shell::App app) : app_(std::move(app)) {}

  shell::App& app() { return app_; }

  // Registers `value` as the shared state of type T under its full name. Each type once: a
  // second registration of the same type is refused and not recorded.
  template <class T>
  bool manage(std::string_view name, std::shared_ptr<T> value) {
    if (!app_.manage<T>(std::move(value))) return false;
    registered_.emplace_back(name);
    return true;
  }
  // Records a registration that is not state (a plugin, listener, dispatcher, the setup hook).
  void note(std::string_view name) { registered_.emplace_back(name); }

  const std::vector<std::string>& registered() const { return registered_; }

 private:
  shell::App app_;
  std::vector<std::string> registered_;
};

// One shared state object of the table: its full name and how it is made and registered.
struct StateEntry {
  std::string_view name;
  std::function<void(Registrar&)> register_state;
};

// The shared state objects that exist, in the order of kSharedStateOrder.
const std::vector<StateEntry>& shared_state_table();

// Creates and registers the shared state of the table in order and installs `dispatcher` at its
// place (before WindowsTts).
void register_shared_state(Registrar& registrar, shell::CommandDispatcher dispatcher);

}  // namespace app_lib::lib
