#pragma once
// The onboarding setup terminal: the web UI opens a visible setup console (setup_console.hpp)
// for one install, sign-in or update of an agent program, waits until it shows its command,
// focuses and places it; a monitor task then follows it and reports through events; releases
// close it (gracefully, showing the closing prompt, or at once). One terminal is active at a
// time (the registry of setup_terminal.hpp).
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/json/fwd.hpp"
#include "app_lib/companion_core/runtime_setup/plan.hpp"
#include "base/json/read.hpp"

namespace shell {
class App;
}

namespace base::async {
class Clock;
}

namespace app_lib::companion_core::terminal_pty::onboarding_terminal {

namespace runtime_setup = ::app_lib::companion_core::runtime_setup;

inline constexpr std::string_view kMovedEvent = "korvel://onboarding-terminal-moved";
inline constexpr std::string_view kFocusEvent = "korvel://onboarding-terminal-focus";
inline constexpr std::string_view kSubmitEvent = "korvel://onboarding-terminal-submit";
inline constexpr std::string_view kStateEvent = "korvel://onboarding-terminal-state";
inline constexpr std::string_view kClosedEvent = "korvel://onboarding-terminal-closed";

// `request` of "onboarding_terminal_open" (object, or an array of the six values in order).
struct OpenOnboardingTerminalRequest {
  std::string session_id;
  std::string runtime;
  std::string action;
  std::optional<std::uint32_t> display_id;
  std::optional<std::string> executable_path;
  std::optional<std::string> previous_session_id;
  bool operator==(const OpenOnboardingTerminalRequest&) const = default;
};
void json_read(const base::json::Node& node, OpenOnboardingTerminalRequest& out);
void json_write(base::json::Ordered& out, const OpenOnboardingTerminalRequest& value);

struct TerminalRect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  bool operator==(const TerminalRect&) const = default;
};

// The answer of "onboarding_terminal_open".
struct OnboardingTerminalWindow {
  std::string session_id;
  std::uint32_t pid = 0;
  std::string window_id;
  std::uint32_t display_id = 0;
  TerminalRect frame;
  TerminalRect input_bounds;
  bool highlight_visible = false;
  bool operator==(const OnboardingTerminalWindow&) const = default;
};
base::json::Ordered to_json(const OnboardingTerminalWindow& window);

// The actions and plans are those of the background setup runs (runtime_setup/plan.hpp).
using runtime_setup::parse_setup_action;
using runtime_setup::SetupAction;
using runtime_setup::SetupPlan;

enum class OnboardingTerminalState : std::uint8_t {
  progress,
  confirmation,
  login,
  session_offer,
  provider_selection,
  auth_method,
  zen_api_key,
  openrouter_api_key,
  api_key,
  credential_saved,
  error,
  completed
};
std::string_view name_of(OnboardingTerminalState state);

// The console's command line of a plan: a script unchanged; a program as the path in single
// quotes (a quote inside written '\'') followed by the arguments joined by blanks.
std::string setup_command_text(const SetupPlan& plan);

using SetupPlanner = std::function<std::expected<SetupPlan, std::string>(
    std::string_view runtime, SetupAction action, const std::optional<std::string>& executable_path)>;
using PromptClassifier = std::function<std::optional<OnboardingTerminalState>(
    std::string_view previous_prompt, std::string_view prompt, std::string_view runtime)>;


// What the terminal uses of its surroundings; managed on the App by whoever sets it up (tests,
// the program's start-up). Absent members take the defaults: the planner above over this
// program's PATH, no prompt classification, the application's local data folder, the real clock.
struct OnboardingTerminalOptions {
  SetupPlanner planner;
  PromptClassifier classifier;
  std::optional<std::filesystem::path> local_data;
  std::optional<std::string> setup_path;
  base::async::Clock* clock = nullptr;
};

// ---- operations

// "onboarding_terminal_open". Runs its blocking work on the default runtime's blocking pool.
boost::asio::awaitable<std::expected<OnboardingTerminalWindow, std::string>> open_terminal(
    shell::App app, OpenOnboardingTerminalRequest request);
// Releases the terminal of `session_id`: with `force` it is closed at once, otherwise it shows
// its closing prompt and is closed once its console has ended. "invalid setup session id",
// "could not close setup terminal", or the close request's texts.
boost::asio::awaitable<std::expected<void, std::string>> release_terminal(std::string session_id, bool force);
// "focus_onboarding_terminal".
boost::asio::awaitable<std::expected<void, std::string>> focus_terminal(shell::App app, std::string session_id);
// Starts the monitor of the active terminal `session_id` (nobody waits for it).
void monitor_terminal(shell::App app, std::string session_id);
// Emits "korvel://onboarding-terminal-state" {session_id, state, bounds: null}.
void emit_terminal_state(const shell::App& app, std::string_view session_id, OnboardingTerminalState state);

}  // namespace app_lib::companion_core::terminal_pty::onboarding_terminal
