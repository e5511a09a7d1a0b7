#pragma once
// The service's question about a folder on this computer (`workspace.inspect`): does it exist, is
// it inside a git working tree, and if so its top level, branch, HEAD, distance to the upstream,
// uncommitted entries, operation in progress and linked worktrees. The answer goes back as one
// `workspace.inspect.result` frame.
//
// Every git command runs with "-c core.fsmonitor=false" and GIT_OPTIONAL_LOCKS=0 (no optional
// lock, no file-system monitor started in the user's repository), with empty standard input, for
// at most 3 seconds and within 4 seconds for the whole inspection; a command past its limit is
// killed with its process group. The git members of an answer are all there or all default: a
// time-out or a git that cannot be started drops everything gathered.
//
//   base::async::spawn(executor, workspace_inspect::handle_inspect_request(std::move(data), sender),
//                      workspace_inspect::kTarget);
//
// Thread contract: requests are independent tasks and may run at once on any executor; nothing is
// shared between them. Within one request the git commands run one after another on the task's
// executor; the path checks and file look-ups run on the runtime's blocking pool.
#include <chrono>
#include <string>
#include <string_view>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/async/clock.hpp"
#include "app_lib/companion_core/ws_client/sender.hpp"

namespace app_lib::companion_core::workspace_inspect {

using Value = nlohmann::json;

inline constexpr std::string_view kTarget = "app_lib::companion_core::workspace_inspect";

inline constexpr std::string_view kResultType = "workspace.inspect.result";
inline constexpr std::string_view kMissingFields = "workspace.inspect missing request_id or path";
inline constexpr std::string_view kInvalidPath = "invalid_path";
inline constexpr std::string_view kGitUnavailable = "git_unavailable";
inline constexpr std::string_view kTimeout = "timeout";

// The time of the whole git phase, and of one git command at most.
inline constexpr std::chrono::seconds kPhaseLimit{4};
inline constexpr std::chrono::seconds kCommandLimit{3};

struct InspectOptions {
  base::async::Clock* clock = nullptr;  // the limits' clock; null: the real clock
  std::string git_program = "git";      // a bare name is searched on PATH

  base::async::Clock& time() const;
};

// The result of one git command.
struct GitOutcome {
  enum class Kind {
    Output,      // exited with 0: `output` is its standard output (lossy UTF-8, trimmed)
    Failed,      // ran and exited otherwise; its output is dropped
    TimedOut,    // its limit passed (or none was left): it was killed, or never started
    Unavailable  // could not be started or waited for
  };
  Kind kind = Kind::Failed;
  std::string output;

  bool ok() const { return kind == Kind::Output; }
  friend bool operator==(const GitOutcome&, const GitOutcome&) = default;
};

// The task body for one `workspace.inspect` frame: reads `request_id` and `path` (both strings,
// else a warning and no answer), inspects the path and sends one "workspace.inspect.result" frame
// through `sender`. A failed send is ignored.
boost::asio::awaitable<void> handle_inspect_request(Value data, ws_client::sender::WsSender sender,
                                                    InspectOptions options = {});

// The answer for `path`, without `request_id`: every member present, `error` one of
// "invalid_path", "git_unavailable", "timeout" or null. Path checks read HOME (the profile
// folder) and the runtime-sessions folder from this process's environment.
boost::asio::awaitable<Value> inspect_workspace(std::string path, InspectOptions options = {});

// One configuration value given to a git command through its environment (GIT_CONFIG_KEY_n and
// GIT_CONFIG_VALUE_n), so that no key, whatever it holds, is split or quoted wrongly.
struct GitSetting {
  std::string key;
  std::string value;
  friend bool operator==(const GitSetting&, const GitSetting&) = default;
};

// Runs `git -c core.fsmonitor=false -C <path> <arguments...>` with the time left until `deadline`,
// at most kCommandLimit; with nothing left it answers TimedOut without starting git. `settings`
// come through the environment (GIT_CONFIG_COUNT and its pairs).
boost::asio::awaitable<GitOutcome> git_command(std::string path, std::vector<std::string> arguments,
                                               base::async::Clock::TimePoint deadline, InspectOptions options = {},
                                               std::vector<GitSetting> settings = {});

// The settings that switch off every filter driver named in the text of
// "git config -z --get-regexp ^filter\..*\.(clean|smudge|process)$": each driver's clean, smudge
// and process commands emptied (git then runs none) and its `required` false. Nothing when a name
// did not come through as exact UTF-8 (it could not be named back to git).
std::optional<std::vector<GitSetting>> filters_off(std::string_view config_listing);

// The `worktrees` array from the text of "git worktree list --porcelain" (UTF-8, as git_command
// gives it): one {path, branch, detached} object per "worktree " line. Never fails.
Value parse_worktrees(std::string_view text);

}  // namespace app_lib::companion_core::workspace_inspect
