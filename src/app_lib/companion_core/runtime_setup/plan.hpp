#pragma once
// Setup plans: what an install, sign-in or update of one agent program runs, and the PATH under
// which setup programs run and look for agent programs.
//
// On this host every agent program is installed from npm into the program's own prefix
// (`<app data>/agents`, whose `node_modules/.bin` leads the setup PATH): npm is started by argv,
// never through a shell, and the package name and registry come only from the fixed table and
// settings here. No plan downloads and runs a script.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

namespace shell {
class App;
}

namespace base::async {
class Clock;
}

namespace app_lib::companion_core::runtime_setup {

enum class SetupAction : std::uint8_t { install, login, update };
// "install", "login", "update" (exact); else "unknown setup action".
std::expected<SetupAction, std::string> parse_setup_action(std::string_view text);
std::string_view action_name(SetupAction action);

// "claude", "codex" or "opencode" (exact); else "unknown onboarding runtime".
std::expected<std::string, std::string> parse_onboarding_runtime(std::string_view text);
// "auth" "login" for claude and opencode, "login" for codex.
std::expected<std::vector<std::string>, std::string> login_arguments(std::string_view runtime);
// The npm package of each agent program.
std::expected<std::string, std::string> npm_package(std::string_view runtime);

inline constexpr std::string_view kDefaultNpmRegistry = "https://registry.npmjs.org/";
inline constexpr std::string_view kPrefixFolder = "agents";

// What a setup runs: a command line (only ever typed into the visible console) or a program
// with arguments.
struct SetupPlan {
  std::optional<std::string> script;
  std::string program;
  std::vector<std::string> args;
  bool operator==(const SetupPlan&) const = default;
};

// What the planner looks at besides the request.
struct PlanContext {
  std::string setup_path;                 // where programs (npm, the agents) are looked for
  std::filesystem::path install_prefix;   // npm's --prefix for the program's own installs
  std::string npm_registry = std::string(kDefaultNpmRegistry);
  std::optional<std::filesystem::path> home;
};

// An absolute POSIX path without control or format characters and without empty, "." or ".."
// components (a trailing "/" counts as empty).
bool safe_absolute_path(std::string_view path);
// An https address, or http to a loopback host (a local mirror).
bool acceptable_registry(std::string_view registry);

// The plan for (runtime, action, executable path):
//   install: no executable path; npm (found on the setup PATH) installs the runtime's package
//     into the prefix: "install setup must not include an executable path", "npm is not
//     installed", "the npm registry must be an https address";
//   login and update: the detected program ("setup requires a detected executable path", "the
//     selected CLI path is not a safe absolute path", "<runtime> is no longer installed", "the
//     selected CLI path no longer matches local detection"); a login runs it with its login
//     arguments, an update follows update_plan.
std::expected<SetupPlan, std::string> plan_setup_command(std::string_view runtime, SetupAction action,
                                                         const std::optional<std::string>& executable_path,
                                                         const PlanContext& context);

// The guided update of an installation: one in the prefix is installed again from npm (the
// newest version); Claude Code's own installation (`~/.local/bin/claude`, or a `claude` under
// `~/.local/share/claude/`) runs "update"; OpenCode's (`~/.opencode/bin/opencode`) runs
// "upgrade". "the selected CLI path no longer exists", "the selected CLI path is not a safe
// absolute path", "guided update is unavailable for this installation".
std::expected<SetupPlan, std::string> update_plan(std::string_view runtime, std::string_view executable_path,
                                                  const PlanContext& context);

// The npm install of the runtime's package (with "@latest" when `latest`).
std::expected<SetupPlan, std::string> npm_install_plan(std::string_view runtime, bool latest,
                                                       const PlanContext& context);

// ---- the program's own paths

struct SetupPaths {
  std::string path_value;                 // the setup PATH
  std::filesystem::path install_prefix;   // where the program installs agent programs
  std::string opencode_program;           // the OpenCode shipped in the resources folder
};

// Settings of the setup runs, managed on the App by whoever sets them (tests, start-up); absent
// members take the defaults.
struct RuntimeSetupSettings {
  std::optional<std::string> setup_path;         // replaces the built PATH
  std::optional<std::filesystem::path> data_dir;  // the application data folder
  std::optional<std::filesystem::path> home;
  std::optional<std::string> npm_registry;
  std::optional<std::filesystem::path> own_executable;
  base::async::Clock* clock = nullptr;                    // the real clock when null
  std::optional<boost::asio::any_io_executor> executor;   // the default runtime's otherwise
};

// Where the program installs agent programs: `agents` in the application's local data folder,
// one for every release channel (settings first). Its `node_modules/.bin` is on the PATH of every
// agent run and of the local detection, so an installed agent is found wherever one is looked for.
std::expected<std::filesystem::path, std::string> agent_prefix(const shell::App& app);
std::expected<std::filesystem::path, std::string> default_agent_prefix();
std::filesystem::path prefix_bin(const std::filesystem::path& prefix);

// The setup PATH: the prefix's `node_modules/.bin`, then the agent runs' PATH (the Node runtime
// shipped in the resources first). "resource directory unavailable: <cause>".
std::expected<SetupPaths, std::string> setup_paths(const shell::App& app);
// The application data folder (settings first).
std::expected<std::filesystem::path, std::string> setup_data_dir(const shell::App& app);
// The planner's context for `app`.
std::expected<PlanContext, std::string> plan_context(const shell::App& app);

}  // namespace app_lib::companion_core::runtime_setup
