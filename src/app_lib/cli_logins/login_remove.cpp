#include "app_lib/cli_logins/login_remove.hpp"

#include <chrono>

#include "app_lib/cli_logins/cli_logins.hpp"
#include "app_lib/cli_logins/login_status.hpp"
#include "app_lib/companion_core/runtime_claude_sign_in.hpp"
#include "app_lib/companion_core/runtime_setup/background.hpp"
#include "app_lib/companion_core/runtime_setup/plan.hpp"
#include "app_lib/lib/setup_runs.hpp"
#include "base/async/runtime.hpp"
#include "base/log.hpp"
#include "base/process/capture.hpp"
#include "shell/app.hpp"

namespace app_lib::cli_logins {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kLogTarget = "app_lib::cli_logins";

// Claude Code's own sign-out of the login's folder; any trouble is only logged.
void sign_out(const std::string& path_value, const fs::path& folder) {
  auto claude = base::process::find_program("claude", path_value);
  if (!claude) {
    base::log::warn(kLogTarget, "Claude Code is not installed; removing the login's folder only");
    return;
  }
  base::process::Command command({claude->string(), "auth", "logout"});
  command.search_path = false;
  command.set_env("PATH", path_value);
  command.remove_env("CLAUDECODE");
  companion_core::runtime_claude_auth::apply_claude_config_dir(command, folder);
  command.stdio(base::process::Stdio::Null, base::process::Stdio::Null, base::process::Stdio::Null);
  base::process::CaptureLimits limits;
  limits.timeout = 15s;
  auto ran = base::process::run_and_capture(command, limits);
  if (!ran) {
    base::log::warn(kLogTarget, "Claude login sign-out did not finish cleanly: {}", ran.error());
  } else if (ran->timed_out) {
    base::log::warn(kLogTarget, "Claude login sign-out did not finish cleanly: it did not end within 15 s");
  } else if (!ran->status.success()) {
    base::log::warn(kLogTarget, "Claude login sign-out did not finish cleanly: it ended unsuccessfully");
  }
}

}  // namespace

boost::asio::awaitable<std::expected<void, std::string>> cli_login_remove(shell::App app, std::string window_label,
                                                                          std::string id, base::async::Clock& clock) {
  using Failure = std::unexpected<std::string>;
  if (!settings_window(window_label)) co_return Failure(std::string(kSettingsOnly));
  auto data = companion_core::runtime_setup::setup_data_dir(app);  // app_data_dir unless set otherwise
  if (!data) co_return Failure(data.error());
  auto login = find_login(*data, id);
  if (!login) co_return Failure(login.error());
  // The login's background sign-ins are told to stop and given 5 s.
  auto runs = lib::setup_run_registry().cancel_login(id);
  if (!runs.empty()) {
    auto waiting = companion_core::runtime_setup::background::wait_for_runs_to_end(std::move(runs), clock);
    if (!co_await std::move(waiting)) co_return Failure(std::string(kStillStopping));
  }
  const fs::path folder = *data / kFoldersName / login->id;
  std::error_code ec;
  if (login->cli == "claude_cli" && fs::is_directory(folder, ec)) {
    auto paths = companion_core::runtime_setup::setup_paths(app);
    if (!paths) co_return Failure(paths.error());
    auto work = base::async::run_blocking([path_value = paths->path_value, folder] { sign_out(path_value, folder); });
    co_await std::move(work);
  }
  co_return remove_login(*data, id);
}

}  // namespace app_lib::cli_logins
