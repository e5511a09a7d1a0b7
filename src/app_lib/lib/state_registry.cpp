#include "app_lib/lib/state_registry.hpp"

#include "app_lib/companion_core/presentation_delivery/commands.hpp"
#include "app_lib/owner/stale_presentations.hpp"

#include <algorithm>

#include "app_lib/auth_token/signed_in.hpp"
#include "app_lib/companion_core/lifecycle.hpp"
#include "app_lib/companion_core/prompt_screens.hpp"
#include "app_lib/companion_core/terminal_pty/terminal_pty.hpp"
#include "app_lib/companion_core/dictation_polish/host.hpp"
#include "app_lib/desktop_paths/approval_requests.hpp"
#include "app_lib/dictation_anywhere/history.hpp"
#include "app_lib/dictation_vocabulary/vocabulary.hpp"
#include "app_lib/dictation_engine_windows/speech_app.hpp"
#include "app_lib/desktop_signin/attempt_state.hpp"
#include "app_lib/desktop_signin/email_recovery/state.hpp"
#include "app_lib/desktop_update/desktop_update.hpp"
#include "app_lib/first_run_geometry.hpp"
#include "app_lib/first_run_rehearsal.hpp"
#include "app_lib/installer_handoff/installer_handoff.hpp"
#include "app_lib/lib/companion_services.hpp"
#include "app_lib/owner/owner.hpp"
#include "app_lib/dictation_anywhere/pipeline.hpp"
#include "app_lib/dropped_files/dropped_files.hpp"
#include "app_lib/lib/generated_context.hpp"
#include "app_lib/linked_files/linked_files.hpp"
#include "platform/known_folders.hpp"
#include "app_lib/projects_cache/projects_cache.hpp"
#include "app_lib/screenshot.hpp"
#include "app_lib/setup_window.hpp"
#include "app_lib/tray/menu.hpp"
#include "app_lib/windows_overlay.hpp"
#include "app_lib/workspace.hpp"

namespace app_lib::lib {
namespace {

template <class T>
StateEntry entry(std::string_view name, std::function<std::shared_ptr<T>()> make) {
  return StateEntry{name, [name, make = std::move(make)](Registrar& r) { r.manage<T>(name, make()); }};
}

// Sign-in and sign-out forget the projects fetched for the previous account.
class ProjectsReset final : public auth_token::AccountReset {
 public:
  explicit ProjectsReset(std::shared_ptr<projects_cache::ProjectsCache> cache) : cache_(std::move(cache)) {}
  boost::asio::awaitable<void> reset_for_account() override { return projects_cache::reset_for_account(cache_); }

 private:
  std::shared_ptr<projects_cache::ProjectsCache> cache_;
};

std::size_t order_of(std::string_view name) {
  return static_cast<std::size_t>(std::find(kSharedStateOrder.begin(), kSharedStateOrder.end(), name) -
                                  kSharedStateOrder.begin());
}

}  // namespace

const std::vector<StateEntry>& shared_state_table() {
  static const std::vector<StateEntry> table = [] {
    std::vector<StateEntry> t;
    t.push_back(entry<companion_core::CompanionCore>("app_lib::companion_core::CompanionCore", [] {
      return make_companion_core();
    }));
    // The presentation registry of every companion run, and what an owner change cancels in it.
    t.push_back(StateEntry{"app_lib::companion_core::presentation_delivery::PresentationDeliveryRegistry",
                           [](Registrar& r) {
                             namespace pd = companion_core::presentation_delivery;
                             auto registry = pd::process_registry();
                             r.manage<pd::PresentationDeliveryRegistry>(
                                 "app_lib::companion_core::presentation_delivery::PresentationDeliveryRegistry", registry);
                             (void)r.app().manage<owner::PresentationDelivery>(pd::owner_change_delivery(registry));
                           }});
    t.push_back(entry<companion_core::prompt_screens::PromptScreenRegistry>(
        "app_lib::companion_core::prompt_screens::PromptScreenRegistry",
        [] { return std::make_shared<companion_core::prompt_screens::PromptScreenRegistry>(); }));
    t.push_back(entry<companion_core::terminal_pty::TerminalPty>(
        "app_lib::companion_core::terminal_pty::TerminalPty",
        [] { return std::make_shared<companion_core::terminal_pty::TerminalPty>(); }));
    t.push_back(entry<screenshot::Screenshot>("app_lib::screenshot::Screenshot",
                                              [] { return std::make_shared<screenshot::Screenshot>(); }));
    // The tray's item handles, empty until the tray is built.
    t.push_back(entry<SpeakRepliesItem>("app_lib::SpeakRepliesItem", [] { return std::make_shared<SpeakRepliesItem>(); }));
    t.push_back(entry<VoicePickerMichaelItem>("app_lib::VoicePickerMichaelItem",
                                              [] { return std::make_shared<VoicePickerMichaelItem>(); }));
    t.push_back(entry<VoicePickerGeorgeItem>("app_lib::VoicePickerGeorgeItem",
                                             [] { return std::make_shared<VoicePickerGeorgeItem>(); }));
    t.push_back(entry<VoicePickerEponineItem>("app_lib::VoicePickerEponineItem",
                                              [] { return std::make_shared<VoicePickerEponineItem>(); }));
    t.push_back(entry<VoicePickerEveItem>("app_lib::VoicePickerEveItem", [] { return std::make_shared<VoicePickerEveItem>(); }));
    t.push_back(entry<DockAgentResultsItem>("app_lib::DockAgentResultsItem",
                                            [] { return std::make_shared<DockAgentResultsItem>(); }));
    t.push_back(entry<ThemeDarkItem>("app_lib::ThemeDarkItem", [] { return std::make_shared<ThemeDarkItem>(); }));
    t.push_back(entry<ThemeLightItem>("app_lib::ThemeLightItem", [] { return std::make_shared<ThemeLightItem>(); }));
    t.push_back(entry<WorkspaceToggleItem>("app_lib::WorkspaceToggleItem",
                                           [] { return std::make_shared<WorkspaceToggleItem>(); }));
    t.push_back(entry<WorkspaceModeItems>("app_lib::WorkspaceModeItems", [] { return std::make_shared<WorkspaceModeItems>(); }));
    t.push_back(entry<OnboardingMenuItems>("app_lib::OnboardingMenuItems",
                                           [] { return std::make_shared<OnboardingMenuItems>(); }));
    t.push_back(entry<workspace::WorkspaceRects>("app_lib::workspace::WorkspaceRects",
                                                 [] { return std::make_shared<workspace::WorkspaceRects>(); }));
    // The projects cache is also what a change of the signed-in account resets.
    t.push_back(StateEntry{"app_lib::projects_cache::ProjectsCache", [](Registrar& r) {
                             auto cache = projects_cache::build_http_client(r.app());
                             (void)r.app().manage<auth_token::AccountReset>(std::make_shared<ProjectsReset>(cache));
                             r.manage<projects_cache::ProjectsCache>("app_lib::projects_cache::ProjectsCache", cache);
                           }});
    t.push_back(entry<dictation_anywhere::history::History>(
        "app_lib::dictation_anywhere::history::History",
        [] { return std::make_shared<dictation_anywhere::history::History>(); }));
    t.push_back(entry<dictation_vocabulary::DictationVocabulary>(
        "app_lib::dictation_vocabulary::DictationVocabulary",
        [] { return std::make_shared<dictation_vocabulary::DictationVocabulary>(); }));
    // The file grants, and the drops of every window registered into them.
    t.push_back(StateEntry{"app_lib::dropped_files::DroppedFiles", [](Registrar& r) {
                             auto table = std::make_shared<dropped_files::DroppedFiles>();
                             r.manage<dropped_files::DroppedFiles>("app_lib::dropped_files::DroppedFiles", table);
                             r.app().on_window_event([table](shell::App&, const shell::WindowEvent& event) {
                               if (event.kind == shell::WindowEvent::Kind::DragDrop)
                                 (void)table->register_grants(event.label, event.paths);
                             });
                           }});
    // The linked files live in the application's data folder.
    t.push_back(entry<linked_files::LinkedFiles>("app_lib::linked_files::LinkedFiles", [] {
      return std::make_shared<linked_files::LinkedFiles>(linked_files::LinkedFiles::Options{
          [] {
            auto folder = platform::known_folders().app_data_dir(kIdentifier);
            return folder ? std::optional<std::filesystem::path>(*folder) : std::nullopt;
          },
          nullptr});
    }));
    t.push_back(entry<dictation_anywhere::pipeline::flights::Pipeline>(
        "app_lib::dictation_anywhere::pipeline::flights::Pipeline",
        [] { return std::make_shared<dictation_anywhere::pipeline::flights::Pipeline>(); }));
    t.push_back(entry<companion_core::dictation_polish::PolishHost>(
        "app_lib::companion_core::dictation_polish::host::PolishHost",
        [] { return companion_core::dictation_polish::process_host(); }));
    t.push_back(entry<desktop_signin::attempt_state::DesktopSignIn>(
        "app_lib::desktop_signin::attempt_state::DesktopSignIn",
        [] { return std::make_shared<desktop_signin::attempt_state::DesktopSignIn>(); }));
    t.push_back(entry<desktop_update::DesktopUpdate>("app_lib::desktop_update::DesktopUpdate",
                                                     [] { return std::make_shared<desktop_update::DesktopUpdate>(); }));
    // The recovery state is also the guard of the account token's stores and removals.
    constexpr std::string_view recovery_name = "app_lib::desktop_signin::email_recovery::state::EmailRecovery";
    t.push_back(StateEntry{recovery_name, [recovery_name](Registrar& r) {
                             auto recovery = std::make_shared<desktop_signin::email_recovery::state::EmailRecovery>();
                             r.app().manage<auth_token::AccountChangeGuard>(recovery);
                             r.manage<desktop_signin::email_recovery::state::EmailRecovery>(recovery_name, recovery);
                           }});
    t.push_back(entry<installer_handoff::InstallerHandoff>(
        "app_lib::installer_handoff::InstallerHandoff",
        [] { return std::make_shared<installer_handoff::InstallerHandoff>(); }));
    t.push_back(entry<setup_window::SetupWindow>("app_lib::setup_window::SetupWindow",
                                                 [] { return std::make_shared<setup_window::SetupWindow>(); }));
    t.push_back(entry<first_run_geometry::FirstRunGeometry>(
        "app_lib::first_run_geometry::FirstRunGeometry",
        [] { return std::make_shared<first_run_geometry::FirstRunGeometry>(); }));
    t.push_back(entry<first_run_rehearsal::FirstRunRehearsal>(
        "app_lib::first_run_rehearsal::FirstRunRehearsal",
        [] { return std::make_shared<first_run_rehearsal::FirstRunRehearsal>(); }));
    // The owner state, and the path approvals that count only under its current epoch.
    t.push_back(StateEntry{"app_lib::owner::OwnerState", [](Registrar& r) {
                             r.manage<owner::OwnerState>("app_lib::owner::OwnerState",
                                                         std::make_shared<owner::OwnerState>());
                             desktop_paths::attach_path_approvals(desktop_paths::pending_path_approvals(), r.app());
                           }});
    t.push_back(entry<windows_overlay::OverlayState>("app_lib::windows_overlay::OverlayState",
                                                     [] { return std::make_shared<windows_overlay::OverlayState>(); }));
    // The speech engines: the system engine's state (its thread starts at the first use) and
    // the application as the engines see it.
    t.push_back(entry<dictation_engine_windows::WindowsStt>(
        "app_lib::windows_stt::WindowsStt", [] { return std::make_shared<dictation_engine_windows::WindowsStt>(); }));
    t.push_back(StateEntry{"app_lib::whisper_stt::WhisperStt", [](Registrar& r) {
                             r.manage<dictation_engine_windows::SpeechApp>(
                                 "app_lib::whisper_stt::WhisperStt", dictation_engine_windows::make_speech_app(r.app()));
                           }});
    return t;
  }();
  return table;
}

void register_shared_state(Registrar& registrar, shell::CommandDispatcher dispatcher) {
  const std::size_t dispatcher_at = order_of(kDispatcherBefore);
  bool installed = false;
  auto install_dispatcher = [&] {
    registrar.app().set_dispatcher(std::move(dispatcher));
    registrar.note(kDispatcherName);
    installed = true;
  };
  for (const auto& e : shared_state_table()) {
    if (!installed && order_of(e.name) >= dispatcher_at) install_dispatcher();
    e.register_state(registrar);
  }
  if (!installed) install_dispatcher();
}

}  // namespace app_lib::lib
