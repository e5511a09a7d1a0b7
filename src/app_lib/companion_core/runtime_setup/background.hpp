#pragma once
// Background setup runs: "runtime_setup_run_start" checks the request, plans and builds the
// hidden command, registers the run under its agent and login (replacing and cancelling an older
// run of the same pair), starts the program through the one-shot runner and hands the rest to the
// run monitor, which follows the program under its time limit and cancel signal, scans a sign-in
// run's output for the agent's sign-in step, decides the outcome, writes one log line and sends
// the finished event of "korvel://runtime-setup-run".
//
// Threads: the command and the monitor are tasks on the setup executor (the default runtime's
// unless the settings give one); the output observer runs on the runner's reader tasks and only
// forwards chunks into the monitor's channel. The registry (lib/setup_runs.hpp) is the only
// shared state; its lock is never held across a wait.
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "app_lib/companion_core/one_shot_cli/process.hpp"
#include "app_lib/companion_core/runtime_setup/plan.hpp"
#include "app_lib/lib/setup_runs.hpp"
#include "base/json/read.hpp"

namespace shell {
class App;
}

namespace app_lib::companion_core::runtime_setup::background {

inline constexpr std::string_view kLogTarget = "app_lib::companion_core::runtime_setup::background";
inline constexpr std::chrono::seconds kLoginLimit{600};
inline constexpr std::chrono::seconds kInstallLimit{900};
inline constexpr std::chrono::seconds kReplacedWait{5};
inline constexpr std::chrono::seconds kDrainGrace{2};
inline constexpr std::size_t kMaxLineBytes = 4096;

// `request` of "runtime_setup_run_start" (object, or an array of the four values in order).
struct StartRunRequest {
  std::string run_id;
  std::string runtime;
  std::string action;
  std::optional<std::string> executable_path;
  bool operator==(const StartRunRequest&) const = default;
};
void json_read(const base::json::Node& node, StartRunRequest& out);
void json_write(base::json::Ordered& out, const StartRunRequest& value);

// ---- output scanning

struct LineBuffer {
  std::string bytes;
  bool overflow = false;
};

struct OutputScanner {
  std::string runtime;
  LineBuffer out;
  LineBuffer err;
  bool notice_reported = false;
  bool address_reported = false;
};

// A sign-in step seen in the output, with the address when the output showed one.
struct SignInNotice {
  std::optional<std::string> address;
  bool operator==(const SignInNotice&) const = default;
};

// Appends the chunk to the line buffer and returns its finished lines ("\n" or "\r" ends one);
// empty lines and lines of more than 4,096 bytes are dropped; invalid UTF-8 is replaced.
std::vector<std::string> split_output_lines(LineBuffer& buffer, std::string_view chunk);
// The notices of `lines`, terminal escapes removed: Claude's "Opening browser to sign in";
// Codex's "Starting local login server" and its sign-in address. Each kind at most once a run.
std::vector<SignInNotice> scan_output_lines(OutputScanner& scanner, const std::vector<std::string>& lines);
// The notices of both streams' unfinished last lines.
std::vector<SignInNotice> flush_output_lines(OutputScanner& scanner);
// Removes ESC "[" ... final byte and ESC "]" ... BEL or ESC "\".
std::string strip_terminal_escapes(std::string_view line);

// ---- outcome

// The first phrase list that matches the lower-cased standard output, "\n", standard error.
lib::SetupFailureReason classify_failure_reason(std::string_view stdout_bytes, std::string_view stderr_bytes);

struct RunResult {
  lib::SetupRunOutcome outcome = lib::SetupRunOutcome::succeeded;
  std::optional<lib::SetupFailureReason> reason;
  std::optional<std::int32_t> exit_code;
  bool operator==(const RunResult&) const = default;
};
// Exit 0: succeeded; another exit: failed with the classified reason; an error: cancelled when
// the cancel flag is set, timed_out at or past the deadline, else failed with reason unknown.
RunResult decide_run_result(const std::expected<one_shot_cli::process::OneShotOutput, std::string>& finished,
                            bool cancelled, bool past_deadline);
// "runtime setup: run <id> <runtime> <action> <Outcome> reason=<..> exit=<..> in <ms> ms".
std::string run_log_line(std::string_view run_id, std::string_view runtime, SetupAction action, const RunResult& result,
                         std::chrono::milliseconds elapsed);

// ---- events and registry

// Sends the event to every window; a failed delivery is only logged.
void emit_run_event(shell::App& app, const lib::RuntimeSetupRunEvent& event);
// Stores the address on the run's entry and sends "awaiting_browser"; nothing for an unknown run.
void publish_sign_in_page(shell::App& app, std::string_view run_id, std::optional<std::string> address);
// The added login's Claude configuration folder, or the logins' error text.
std::expected<std::filesystem::path, std::string> added_login_config_dir(const shell::App& app, std::string_view cli,
                                                                         std::string_view login_id);

// Waits until every run has ended, at most 5 s: true when all did in time.
boost::asio::awaitable<bool> wait_for_runs_to_end(std::vector<lib::RunDoneReceiver> receivers,
                                                  base::async::Clock& clock);

// ---- the command

// Done (answered as null) once the program has started; otherwise the first failure's text.
boost::asio::awaitable<std::expected<void, std::string>> runtime_setup_run_start(
    shell::App app, StartRunRequest request, std::optional<std::string> login_id,
    std::optional<std::string> sign_in_window_title);

// Body of "runtime_setup_update_supported": whether an update plan can be made.
bool runtime_setup_update_supported(const shell::App& app, std::string_view runtime,
                                    const std::optional<std::string>& executable_path);

// Body of "runtime_setup_run_open_sign_in": opens the address stored for the run in the default
// browser and closes its sign-in window. "invalid setup session id", "no sign-in page is waiting
// for this setup", "failed to open the sign-in page: <cause>" (the window then stays).
std::expected<void, std::string> open_sign_in_in_browser(shell::App& app, std::string_view run_id);

}  // namespace app_lib::companion_core::runtime_setup::background
