#include "app_lib/lib/setup.hpp"
#include "app_lib/tray/menu.hpp"
#include "app_lib/windows_displays.hpp"
#include "app_lib/windows_jump_list.hpp"

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <system_error>
#include <thread>

#include "base/cmdline.hpp"
#include "base/log.hpp"
#include "base/text/utf8.hpp"
#include "app_lib/debug_log.hpp"
#include "app_lib/dictation_catalogue/catalogue.hpp"
#include "app_lib/dictation_engine_windows/speech_app.hpp"
#include "app_lib/mic_capture/endpoint_override.hpp"
#include "app_lib/dictation_models/whisper_assets.hpp"
#include "app_lib/model_preparation/model_preparation.hpp"
#include "app_lib/model_preparation/update.hpp"
#include "app_lib/lib/system_services.hpp"
#include "app_lib/hotkeys_windows/threads.hpp"
#include "app_lib/shortcut_registry/persistence.hpp"
#include "app_lib/companion_core/connection_app_observer/observer.hpp"
#include "app_lib/installer_handoff/installer_handoff.hpp"
#include "app_lib/screen_recording.hpp"
#include "app_lib/voice_assets/pocket.hpp"
#include "app_lib/windows_cursor_tracker.hpp"
#include "app_lib/windows_overlay.hpp"
#include "platform/desktop/desktop.hpp"
#include "platform/known_folders.hpp"
#include "shell/zenity_dialog.hpp"

namespace app_lib::lib {
namespace {

constexpr std::string_view kSetupLog = "app_lib";

[[noreturn]] void exit_process(int code) {
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  std::_Exit(code);
}

// The forwarder's process-wide slot: the application handle it sends through and the sending end
// of its channel. Never destroyed, so the detached thread never outlives it.
struct Forwarder {
  shell::App app;
  ThreadSender<ScreenRecordingMessage> sender;
};
OnceSlot<Forwarder>& forwarder_slot() {
  static auto* slot = new OnceSlot<Forwarder>();
  return *slot;
}

OnceSlot<bool>& cursor_tracker_slot() {
  static auto* slot = new OnceSlot<bool>();
  return *slot;
}

}  // namespace

void spawn_detached(std::function<void()> body) {
  try {
    std::thread(std::move(body)).detach();
  } catch (const std::system_error& e) {
    std::fprintf(stderr, "failed to spawn thread: %s\n", e.what());
    std::fflush(stderr);
    std::abort();
  }
}

bool spawn_screen_recording_forwarder(shell::App app) {
  auto& slot = forwarder_slot();
  if (slot.get()) return false;
  screen_recording::set_app(app);
  auto channel = make_thread_channel<ScreenRecordingMessage>();
  if (!slot.fill(Forwarder{app, channel.sender})) return false;
  auto receiver = std::make_shared<ThreadReceiver<ScreenRecordingMessage>>(std::move(channel.receiver));
  spawn_detached([app, receiver]() mutable { forward_screen_recording_events(app, std::move(*receiver)); });
  return true;
}

const ThreadSender<ScreenRecordingMessage>* screen_recording_sender() {
  const Forwarder* f = forwarder_slot().get();
  return f ? &f->sender : nullptr;
}

void forward_screen_recording_events(shell::App app, ThreadReceiver<ScreenRecordingMessage> messages) {
  while (auto message = messages.receive()) {
    try {
      if (auto r = app.emit("screen-recording", *message); !r)
        base::log::warn(kSetupLog, "screen recording: event delivery failed: {}", r.error());
    } catch (const std::exception& e) {
      base::log::warn(kSetupLog, "screen recording: event delivery failed: {}", e.what());
    }
  }
}

bool spawn_cursor_tracker(shell::App app, std::function<void(shell::App)> run) {
  if (!cursor_tracker_slot().fill(true)) return false;
  spawn_detached([app, run = std::move(run)] {
    try {
      run(app);
    } catch (const std::exception& e) {
      base::log::error(kSetupLog, "cursor tracker: stopped: {}", e.what());
    }
  });
  return true;
}

bool logger_channel_is_production(const shell::App& app) {
  return installer_handoff::running_channel(app) == installer_handoff::ReleaseChannel::Production;
}

// The launch's model preparation, off the start-up path: the installed version's model set
// completed from local copies, the reply voices, the older sets pruned, then (when the default
// dictation engine is the on-device one) the chosen dictation model made ready.
static void start_model_preparation(shell::App& app, const std::optional<std::filesystem::path>& resources,
                             const std::expected<std::filesystem::path, std::string>& data) {
  if (!resources || !data) return;
  const auto voice = *resources / "agent-voice";
  std::error_code error;
  if (!std::filesystem::exists(voice / "model-assets.json", error)) return;
  spawn_detached([app, voice, data = *data]() mutable {
    model_preparation::prepare_models_at_startup(voice, data, model_preparation::user_languages(), [app]() mutable {
      dictation_models::RepairContext context;
      context.emit = [app](std::string_view event, const nlohmann::ordered_json& payload) mutable {
        (void)app.emit(event, payload);
      };
      dictation_models::prepare_after_model_set(std::move(context));
    });
  });
}

void check_installer_handoff(shell::App& app) { installer_handoff::emit_handoff_pending(app, text_process_args()); }

void build_overlays_and_watch(shell::App& app, bool spawn_watcher) {
  app.on_window_event([](shell::App& a, const shell::WindowEvent& e) { windows_overlay::on_overlay_window_event(a, e); });
  windows_overlay::build_overlays(app);
  // The watcher rebuilds once a changed topology has held for a second.
  if (spawn_watcher) windows_overlay::spawn_topology_watcher(app);
}

const std::vector<SetupStep>& setup_steps() {
  static const std::vector<SetupStep> steps = [] {
    std::vector<SetupStep> s;
    s.push_back({"screen-recording forwarder", [](shell::App& app) -> StepResult {
                   spawn_screen_recording_forwarder(app);
                   return {};
                 }});
    s.push_back({"installer hand-off", [](shell::App& app) -> StepResult {
                   check_installer_handoff(app);
                   return {};
                 }});
    // Without the logger (the production channel) warnings and errors still reach standard
    // error, and so the journal of a user service.
    s.push_back({"logger", [](shell::App& app) -> StepResult {
                   debug_log::install_logger(logger_channel_is_production(app),
                                             [app](std::string_view event, const nlohmann::ordered_json& payload) mutable {
                                               (void)app.emit(event, payload);
                                             });
                   return {};
                 }});
    s.push_back({"dictation models", [](shell::App& app) -> StepResult {
                   const auto resources = lib::resources_dir();
                   const auto data = platform::known_folders().app_data_dir(app.config().identifier);
                   dictation_catalogue::load_at_startup({resources, data});
                   start_model_preparation(app, resources, data);
                   return {};
                 }});
    s.push_back({"reply voices", [](shell::App& app) -> StepResult {
                   voice_assets::pocket::setup_pocket_root(
                       platform::known_folders().app_data_dir(app.config().identifier));
                   return {};
                 }});
    s.push_back({"saved shortcuts", [](shell::App& app) -> StepResult {
                   shortcut_registry::load_store(app);
                   return {};
                 }});
    s.push_back({"tray", [](shell::App& app) -> StepResult { return tray::start_tray(app); }});
    s.push_back({"jump list", [](shell::App&) -> StepResult {
                   windows_jump_list::request_jump_list_refresh();
                   return {};
                 }});
    s.push_back({"capture-device override", [](shell::App& app) -> StepResult {
                   // An override of the recogniser's microphone left by an earlier run is cleared
                   // before anything reads the default input again.
                   if (auto speech = app.try_state<dictation_engine_windows::SpeechApp>(); speech && speech->runtime) {
                     voice_input_endpoint_override::note_left_over_override(
                         *speech->runtime, platform::known_folders().app_local_data_dir(app.config().identifier));
                   }
                   return {};
                 }});
    s.push_back({"overlays", [](shell::App& app) -> StepResult {
                   // The monitors of a real desktop session (XRandR); without one the shell's list.
                   auto desktop = platform::desktop::system_desktop();
                   if (!dynamic_cast<platform::desktop::Unavailable*>(desktop.get()))
                     windows_displays::use_desktop_displays(app, desktop);
                   build_overlays_and_watch(app, true);
                   return {};
                 }});
    s.push_back({"cursor tracker", [](shell::App& app) -> StepResult {
                   (void)spawn_cursor_tracker(app, &windows_cursor_tracker::run);
                   return {};
                 }});
    s.push_back({"foreground observers", [](shell::App& app) -> StepResult {
                   // The program's exit stops them before the desktop goes.
                   companion_core::connection_app_observer::start_observers(app, platform::desktop::system_desktop());
                   return {};
                 }});
    s.push_back({"hotkeys", [](shell::App& app) -> StepResult {
                   // Without hot keys the shortcuts are saved and shown, and none fires.
                   (void)hotkeys_windows::spawn_threads(app);
                   return {};
                 }});
    return s;
  }();
  return steps;
}

SetupStep continue_on_failure(std::string_view name, std::string prefix, std::function<StepResult(shell::App&)> run) {
  return SetupStep{name, [prefix = std::move(prefix), run = std::move(run)](shell::App& app) -> StepResult {
                     if (auto r = run(app); !r) base::log::error(kSetupLog, "{}{}", prefix, r.error());
                     return {};
                   }};
}

bool launched_with_quit_action(const std::vector<std::string>& args) {
  return installer_handoff::action_from_args(args) == "quit";
}

std::vector<std::string> text_process_args() {
  std::vector<std::string> out;
  for (const auto& a : base::process_args())
    if (base::text::is_valid_utf8(a)) out.push_back(a);
  return out;
}

bool launched_with_quit_action() { return launched_with_quit_action(text_process_args()); }

StepResult run_setup(shell::App& app, const std::vector<std::string>& args, const std::vector<SetupStep>& steps,
                     const std::function<void(int)>& exit_now) {
  if (launched_with_quit_action(args)) {
    exit_now(0);
    return {};
  }
  for (const auto& step : steps) {
    if (auto r = step.run(app); !r) return r;
  }
  return {};
}

StepResult setup(shell::App& app) {
  // The open, save and folder dialogs of a desktop session; without one they answer as cancelled.
  (void)shell::zenity_dialog::install(app);
  return run_setup(app, text_process_args(), setup_steps(), [](int code) { exit_process(code); });
}

}  // namespace app_lib::lib
