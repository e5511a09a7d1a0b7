#include "app_lib/lib/second_launch.hpp"
#include "app_lib/tray/menu.hpp"

#include "app_lib/screen_recording.hpp"

#include <exception>

#include "base/async/runtime.hpp"
#include "base/log.hpp"
#include "app_lib/companion_core/lifecycle.hpp"
#include "app_lib/companion_core/runtime_setup/background.hpp"
#include "app_lib/lib/setup_runs.hpp"
#include "app_lib/dictation_engine_windows/engine.hpp"
#include "app_lib/mic_capture/capture_lifecycle.hpp"
#include "app_lib/voice_runtime.hpp"
#include "app_lib/companion_core/terminal_pty/terminal_pty.hpp"
#include "app_lib/cursor_control/cursor_control.hpp"
#include "app_lib/installer_handoff/installer_handoff.hpp"
#include "app_lib/installer_handoff/tray_anchor.hpp"
#include "shell/app.hpp"

namespace app_lib::lib {
namespace {

constexpr std::string_view kSecondLaunchLog = "app_lib";

long long as_ms(base::async::Clock::Duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

boost::asio::awaitable<void> run_step(const StopStep& step, shell::App& app, base::async::Clock& clock) {
  auto op = step.run(app, clock);
  if (!step.limit) {
    co_await std::move(op);
    co_return;
  }
  auto timed = base::async::with_timeout(clock, *step.limit, std::move(op));
  auto outcome = co_await std::move(timed);
  if (!outcome) base::log::warn(kSecondLaunchLog, "shutdown: {} did not finish within {} ms", step.name, as_ms(*step.limit));
}

}  // namespace

void on_second_instance(shell::App& app, const std::vector<std::string>& args, const std::string&) {
  app.handle_deep_link_args(args);
  installer_handoff::emit_handoff_pending(app, args);
  if (auto action = installer_handoff::action_from_args(args)) perform_launch_action(app, *action);
  if (args.size() < 2) {
    if (auto anchor = installer_handoff::tray_anchor(app)) {
      if (auto r = app.emit("tray-panel-open", installer_handoff::to_json(*anchor)); !r)
        base::log::warn(kSecondLaunchLog, "single instance: tray-panel-open emit failed: {}", r.error());
    }
  }
}

void perform_launch_action(shell::App& app, std::string_view action) {
  // The same handler as the tray menu's item of that name.
  tray::on_menu_event(app, action);
}

const std::vector<StopStep>& stop_steps() {
  static const std::vector<StopStep> steps = [] {
    std::vector<StopStep> s;
    // Every background setup run is cancelled; their programs get up to 5 s to end.
    s.push_back(StopStep{"agent-runtime setup runs", kSetupRunsLimit,
                         [](shell::App&, base::async::Clock& clock) -> boost::asio::awaitable<void> {
                           auto waiting = companion_core::runtime_setup::background::wait_for_runs_to_end(
                               setup_run_registry().cancel_all(), clock);
                           (void)co_await std::move(waiting);
                         }});
    // Wake listening lets the microphone go: its detector stops and its microphone gets up to 3 s.
    s.push_back(StopStep{"wake-word capture", kWakeCaptureLimit,
                         [](shell::App& app, base::async::Clock&) -> boost::asio::awaitable<void> {
                           auto speech = app.try_state<dictation_engine_windows::SpeechApp>();
                           if (!speech) co_return;
                           auto release = [speech] { mic_capture_lifecycle::release_wake_capture(*speech->runtime); };
                           co_await base::async::run_blocking(std::move(release));
                         }});
    // The running foreground operation is told to stop before input, and the current cursor
    // request ends ("idle" to the overlays).
    s.push_back(StopStep{"foreground operation", std::nullopt,
                         [](shell::App&, base::async::Clock&) -> boost::asio::awaitable<void> {
                           cursor_control::process_state()->reset();
                           co_return;
                         }});
    // Every embedded terminal session; the result is of no interest at exit.
    s.push_back(StopStep{"terminal sessions", std::nullopt,
                         [](shell::App& app, base::async::Clock&) -> boost::asio::awaitable<void> {
                           if (auto terminals = app.try_state<companion_core::terminal_pty::TerminalPty>())
                             (void)companion_core::terminal_pty::stop_all_sessions(app, *terminals);
                           co_return;
                         }});
    // The companion gets its own limit; the wait for a start or stop in progress comes first.
    s.push_back(StopStep{"companion", std::nullopt,
                         [](shell::App& app, base::async::Clock&) -> boost::asio::awaitable<void> {
                           if (auto core = app.try_state<companion_core::CompanionCore>()) {
                             auto stopping = companion_core::lifecycle::stop_at_exit(*core, kCompanionLimit);
                             co_await std::move(stopping);
                           }
                         }});
    // The system dictation engine ends a running dictation; then the on-device workers go.
    s.push_back(dictation_engine_stop_step([](shell::App& app) {
      auto engine = app.try_state<dictation_engine_windows::WindowsStt>();
      if (!engine || !engine->running()) return false;
      (void)dictation_engine_windows::send_engine_command(*engine, dictation_engine_windows::Stop{});
      return true;
    }));
    s.push_back(StopStep{"dictation workers", std::nullopt,
                         [](shell::App& app, base::async::Clock&) -> boost::asio::awaitable<void> {
                           auto speech = app.try_state<dictation_engine_windows::SpeechApp>();
                           if (speech && speech->on_device.stop_at_exit) speech->on_device.stop_at_exit();
                           co_return;
                         }});
    return s;
  }();
  return steps;
}

StopStep dictation_engine_stop_step(std::function<bool(shell::App&)> send_stop) {
  return StopStep{"dictation engine", std::nullopt,
                  [send_stop = std::move(send_stop)](shell::App& app,
                                                     base::async::Clock& clock) -> boost::asio::awaitable<void> {
                    if (!send_stop(app)) co_return;
                    auto pause = clock.sleep_for(kDictationEnginePause);
                    co_await std::move(pause);
                  }};
}

boost::asio::awaitable<void> run_stop_sequence(shell::App& app, base::async::Clock& clock,
                                               const std::vector<StopStep>& steps) {
  for (const auto& step : steps) {
    try {
      auto one = run_step(step, app, clock);
      co_await std::move(one);
    } catch (const std::exception& e) {
      base::log::warn(kSecondLaunchLog, "shutdown: {} failed: {}", step.name, e.what());
    }
  }
}

void on_run_event(shell::App& app, shell::RunEvent& event) {
  if (event.kind != shell::RunEvent::Kind::ExitRequested) return;
  // A tray application: closing the last window asks to exit without a code, which is refused.
  if (!event.code) {
    event.prevent_exit();
    return;
  }
  // Recordings are stopped and saved before anything else goes away.
  screen_recording::stop_recordings_for_exit();
  const auto& steps = stop_steps();
  if (steps.empty()) return;
  try {
    base::async::default_runtime().block_on(run_stop_sequence(app, base::async::real_clock(), steps));
  } catch (const std::exception& e) {
    base::log::error(kSecondLaunchLog, "shutdown: stop sequence failed: {}", e.what());
  }
}

}  // namespace app_lib::lib
