#pragma once
// Where the agent programs are: the program search, the OpenCode starter shipped in the
// application's resources folder, and the switch that limits detection to the starter.
//
// Two searches: find_executable_on_path follows the host (":"-separated list, the execute bit,
// no extensions) and is the one the program uses; find_executable_windows_style is the Windows
// command processor's rule (";"-separated list, quoted entries, PATHEXT extensions), kept as
// pure data handling for search lists written in that form.
#include <atomic>
#include <chrono>
#include <expected>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "app_lib/companion_core/runtime_claude_sign_in.hpp"
#include "app_lib/companion_core/runtime_versions.hpp"
#include "app_lib/companion_core/ws_client/sender.hpp"

namespace base::async {
class Clock;
}

namespace app_lib::companion_core::runtime_detect {

inline constexpr std::string_view kStarterOpencodeVariable = "KORVEL_STARTER_OPENCODE_BIN";
inline constexpr std::string_view kStarterOnlyVariable = "KORVEL_FORCE_BUNDLED_OPENCODE_ONLY";
inline constexpr std::string_view kDefaultPathExt = ".COM;.EXE;.BAT;.CMD";

// The full path of the first executable file named `name` in a folder of `search_list`.
std::optional<std::string> find_executable_on_path(std::string_view name, std::string_view search_list);

// The Windows rule: entries split at ";", trimmed and stripped of surrounding double quotes
// (empty ones skipped); in each entry the name as given (only when it has an extension of its
// own: a "." anywhere but first), then the name with each extension of `pathext` (nothing: the
// default list; split at ";", trimmed, empty pieces dropped, case kept). The first candidate
// that is a regular file (links followed) wins, as text (invalid characters replaced).
std::optional<std::string> find_executable_windows_style(std::string_view name, std::string_view search_list,
                                                         std::optional<std::string_view> pathext);

// The OpenCode starter: a non-empty override; else KORVEL_STARTER_OPENCODE_BIN when set and
// valid text (even empty); else <folder of the running program>/resources/opencode-x86_64/bin/
// opencode. Existence is not checked. Nothing when the program's own path is unknown.
std::optional<std::string> starter_opencode_path(std::optional<std::string_view> override_path);
// The same with the environment value and the program's path given (for tests).
std::optional<std::string> starter_opencode_path(std::optional<std::string_view> override_path,
                                                 std::optional<std::string_view> variable,
                                                 std::optional<std::filesystem::path> executable);

// True exactly when KORVEL_FORCE_BUNDLED_OPENCODE_ONLY is "true", "TRUE" or "1".
bool starter_only();
bool starter_only(std::optional<std::string_view> variable);

// ---- runtime status records

inline constexpr std::string_view kStarterRuntimeId = "opencode_cli:korvel_starter";
inline constexpr std::string_view kStarterSource = "korvel_starter";

// One agent program this computer can run.
struct RuntimeStatus {
  std::string type;        // "claude_cli", "codex_cli", "opencode_cli"
  std::string runtime_id;  // the type, or kStarterRuntimeId for the starter
  std::string version;     // as the program printed it; empty when unknown
  std::string path;
  std::optional<bool> logged_in;
  std::optional<bool> auth_verified;
  std::string login_command;
  std::optional<std::string> latest_version;
  bool update_available = false;
  std::optional<std::string> update_command;
  bool managed = false;
  std::optional<std::string> source;
  bool operator==(const RuntimeStatus&) const = default;
};

// The record with its members in declaration order (absent optionals left out, `logged_in` as
// null when unknown), and the same as a generic value (members in byte order when written).
nlohmann::ordered_json runtime_status_ordered(const RuntimeStatus& status);
nlohmann::json runtime_status_value(const RuntimeStatus& status);

// The type of the first signed-in unmanaged record, else of the first unmanaged one, else of the
// first one; "" for an empty list.
std::string choose_default_runtime(const std::vector<RuntimeStatus>& runtimes);
// {"available_runtimes": [...], "default_runtime": "..."} as text.
std::expected<std::string, std::string> runtime_summary_json(const std::vector<RuntimeStatus>& runtimes,
                                                             std::string_view default_runtime);

// ---- the runtime store

// One wish for a refresh.
struct RefreshRequest {
  std::string path_env;
  std::string starter_path;
  std::optional<std::string> target_type;
  bool auth_only = false;
  bool operator==(const RefreshRequest&) const = default;
};

// What the probes reach: the clock of their deadlines and the vendors' addresses (tests point
// them at loopback fakes).
struct ProbeSettings {
  base::async::Clock* clock = nullptr;  // null: the real clock
  runtime_claude_auth::ClaudeAuthSettings claude_auth;
  std::string github_url = std::string(runtime_versions::kGithubLatestRelease);
  base::async::Clock& time() const;
};

// The detected programs of the process, with the refresh machinery's slots and flags. Every mutex
// is held only for a copy or an edit, never across a wait.
class RuntimeStore {
 public:
  RuntimeStore() = default;
  explicit RuntimeStore(ProbeSettings settings) : settings_(std::move(settings)) {}

  const ProbeSettings& settings() const { return settings_; }

  void upsert_runtime(RuntimeStatus status);
  void remove_runtime_type(std::string_view type);  // unmanaged records of that type
  std::vector<RuntimeStatus> snapshot() const;
  std::uint64_t generation() const { return generation_.load(); }
  // Replaces the list by `detected` when the generation is still `seen`; otherwise keeps the list
  // and appends the detected records whose runtime id it lacks. Marks the store populated.
  void store_detected(std::vector<RuntimeStatus> detected, std::uint64_t seen);
  bool populated() const { return populated_.load(); }

  void set_sender(ws_client::sender::WsSender sender);
  std::optional<ws_client::sender::WsSender> sender() const;

  // The request slot. `begin` makes the request current when none is (true: start a run), else
  // queues it unless it equals the current or a queued one. `next` takes the front of the queue
  // as the current request, or marks the slot idle.
  bool begin_request(const RefreshRequest& request);
  std::optional<RefreshRequest> next_request();

  std::atomic<bool> force_metadata{false};
  std::atomic<bool> metadata_running{false};
  std::atomic<bool> metadata_pending{false};

  // Where refresh runs start (empty: the asynchronous runtime) and how frames leave (empty: the
  // sender's send_frame). Tests give their loop and a recorder; set before the first request.
  boost::asio::any_io_executor executor;
  std::function<boost::asio::awaitable<void>(const ws_client::sender::WsSender&, nlohmann::json)> send;

  // Handles of the refresh runs started (a finished run's flag is set when it ends).
  void add_run(std::shared_ptr<std::atomic<bool>> finished);
  std::size_t runs() const;  // those not finished

 private:
  ProbeSettings settings_;
  mutable std::mutex list_mutex_;
  std::vector<RuntimeStatus> list_;
  std::atomic<std::uint64_t> generation_{0};
  std::atomic<bool> populated_{false};
  mutable std::mutex sender_mutex_;
  std::optional<ws_client::sender::WsSender> sender_;
  std::mutex request_mutex_;
  std::optional<RefreshRequest> current_;
  std::deque<RefreshRequest> queue_;
  mutable std::mutex runs_mutex_;
  std::vector<std::shared_ptr<std::atomic<bool>>> runs_;
};

// The one store of the process, made on first use.
std::shared_ptr<RuntimeStore> runtime_store();

// ---- the sign-in check

using runtime_claude_auth::SignInCheck;
using runtime_claude_auth::Verdict;

inline constexpr std::chrono::seconds kSignInLimit{3};

// The verdict of a status command: a failed exit is signed out; Codex's success is signed in;
// Claude Code's {"loggedIn": bool}; OpenCode's count of credentials in its Credentials section.
Verdict interpret_sign_in_output(std::string_view kind, bool exit_ok, std::string_view out);

// Runs the kind's status command (3 s, the process group ended), and for a signed-in Claude Code
// the vendor's verification. Never fails.
boost::asio::awaitable<SignInCheck> check_sign_in(std::string kind, std::string executable, std::string search_list,
                                                  std::optional<std::filesystem::path> config_folder,
                                                  ProbeSettings settings);

// ---- detection

// Set by a detection of one kind and by an onboarding detection that includes the user's programs.
bool user_runtimes_flag();
void set_user_runtimes_flag();

struct ProbeSwitches {
  bool installed_version = false;
  bool latest_version = false;
};

boost::asio::awaitable<std::optional<RuntimeStatus>> detect_runtime(std::string program, std::string kind,
                                                                    std::string search_list, ProbeSwitches switches,
                                                                    ProbeSettings settings);
// The user's Claude Code, Codex and OpenCode (probed side by side), then the OpenCode starter.
boost::asio::awaitable<std::vector<RuntimeStatus>> detect_runtimes(std::string search_list, std::string starter_override,
                                                                   ProbeSwitches switches, bool include_user,
                                                                   ProbeSettings settings);
// One kind ("claude_cli", "codex_cli", "opencode_cli"); never the starter.
boost::asio::awaitable<std::optional<RuntimeStatus>> detect_runtime_by_type(std::string search_list, std::string kind,
                                                                            ProbeSettings settings);

}  // namespace app_lib::companion_core::runtime_detect
