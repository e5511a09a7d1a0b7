#pragma once
// Later launches handed to the running instance, and the run-event handler with the orderly
// stop sequence.
#include <array>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/async/clock.hpp"

namespace shell {
class App;
struct RunEvent;
}  // namespace shell

namespace app_lib::lib {

// A later launch reached this instance (on the main thread): its arguments go to the deep-link
// handling, then to the installer hand-off, then a `--korvel-action` runs as that tray action;
// a launch with no argument besides the program path opens the tray panel ("tray-panel-open"
// with the anchor of the tray icon's display). The working folder is not used.
void on_second_instance(shell::App& app, const std::vector<std::string>& args, const std::string& cwd);

// Carries out a tray menu action named by a launch action.
void perform_launch_action(shell::App& app, std::string_view action);

// The run-event handler: an exit request without a code is refused; one with a code runs the
// stop sequence to its end on the calling (main) thread and lets the exit go on.
void on_run_event(shell::App& app, shell::RunEvent& event);

// ---- the stop sequence ----

using namespace std::chrono_literals;

inline constexpr base::async::Clock::Duration kScreenRecordingsLimit = 10s;
inline constexpr base::async::Clock::Duration kSetupRunsLimit = 5s;
inline constexpr base::async::Clock::Duration kWakeCaptureLimit = 3s;
inline constexpr base::async::Clock::Duration kCompanionLimit = 10s;
inline constexpr base::async::Clock::Duration kDictationEnginePause = 300ms;

// The steps in their fixed order; a module that brings one adds it to `stop_steps()` at its place.
inline constexpr std::array<std::string_view, 8> kStopStepOrder = {
    "screen recordings", "agent-runtime setup runs", "wake-word capture", "foreground operation",
    "terminal sessions", "companion",                "dictation engine",  "dictation workers"};

struct StopStep {
  std::string_view name;
  // The longest the sequence waits for the step; none: it runs to its end.
  std::optional<base::async::Clock::Duration> limit;
  std::function<boost::asio::awaitable<void>(shell::App&, base::async::Clock&)> run;
};

// The steps that exist, in the order of kStopStepOrder.
const std::vector<StopStep>& stop_steps();

// The dictation engine's step: `send_stop` sends the engine the stop command and answers whether
// the engine thread had been started; only then the sequence pauses kDictationEnginePause.
StopStep dictation_engine_stop_step(std::function<bool(shell::App&)> send_stop);

// Runs the steps in order, each to its end or its limit before the next begins. A failing step
// is logged and the sequence goes on.
boost::asio::awaitable<void> run_stop_sequence(shell::App& app, base::async::Clock& clock,
                                               const std::vector<StopStep>& steps);

}  // namespace app_lib::lib
