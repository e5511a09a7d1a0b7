#include "app_lib/cli_logins/login_commands.hpp"

#include <sys/stat.h>

#include "app_lib/cli_logins/login_status.hpp"
#include "app_lib/companion_core/runtime_claude_sign_in.hpp"
#include "app_lib/companion_core/runtime_detect.hpp"
#include "app_lib/companion_core/ws_client/ws_client.hpp"
#include "base/async/clock.hpp"
#include "base/fs/atomic_write.hpp"
#include "base/log.hpp"
#include "base/process/process.hpp"
#include "base/text/uuid.hpp"

namespace app_lib::cli_logins {
namespace {

namespace fs = std::filesystem;
constexpr std::string_view kLog = "app_lib::cli_logins";

std::unexpected<std::string> fail(std::string_view text) { return std::unexpected(std::string(text)); }

std::expected<fs::path, std::string> checked(std::string_view window,
                                             const std::expected<fs::path, std::string>& data_dir) {
  if (!settings_window(window)) return fail(kSettingsOnly);
  if (!data_dir) return std::unexpected(data_dir.error());
  return *data_dir;
}

bool is_folder(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

std::mutex& logins_lock() {
  static std::mutex lock;
  return lock;
}

std::expected<void, std::string> write_logins(const fs::path& data_dir, const std::vector<CliLogin>& list) {
  nlohmann::ordered_json array = nlohmann::ordered_json::array();
  for (const auto& l : list)
    array.push_back({{"id", l.id}, {"cli", l.cli}, {"name", l.name}, {"created_at", l.created_at}});
  const std::string text = array.empty() ? "[]" : array.dump(2);
  std::error_code ec;
  fs::create_directories(data_dir, ec);
  if (auto written = base::fs::write_file_atomically(data_dir / kListFile, text); !written)
    return std::unexpected(std::string(kCannotSave) + written.error());
  return {};
}

std::expected<void, std::string> remove_login(const fs::path& data_dir, std::string_view id) {
  std::lock_guard lock(logins_lock());
  auto list = read_logins(data_dir);
  if (!list) return std::unexpected(list.error());
  auto it = std::find_if(list->begin(), list->end(), [&](const CliLogin& l) { return l.id == id; });
  if (it == list->end()) return fail(kNoSuchLogin);
  std::error_code ec;
  fs::remove_all(data_dir / kFoldersName / it->id, ec);
  if (ec) return std::unexpected(std::string(kCannotDeleteFolder) + ec.message());
  list->erase(it);
  return write_logins(data_dir, *list);
}

std::expected<std::vector<CliLogin>, std::string> list_command(std::string_view window,
                                                               const std::expected<fs::path, std::string>& data_dir) {
  auto dir = checked(window, data_dir);
  if (!dir) return std::unexpected(dir.error());
  return read_logins(*dir);
}

std::expected<CliLogin, std::string> add_command(std::string_view window,
                                                 const std::expected<fs::path, std::string>& data_dir,
                                                 std::string_view cli, std::string_view name) {
  auto dir = checked(window, data_dir);
  if (!dir) return std::unexpected(dir.error());
  if (cli != "claude_cli") return fail(kOnlyClaude);
  auto uuid = base::text::random_uuid();
  if (!uuid) return std::unexpected(std::string(kCannotCreateFolder) + std::error_code(uuid.error(), std::system_category()).message());
  auto trimmed = validate_name(name);
  if (!trimmed) return std::unexpected(trimmed.error());
  CliLogin login{uuid->canonical(), "claude_cli", *trimmed,
                 companion_core::ws_client::rfc3339_utc(std::chrono::system_clock::now())};

  std::lock_guard lock(logins_lock());
  auto list = read_logins(*dir);
  if (!list) return std::unexpected(list.error());
  const fs::path folders = *dir / kFoldersName;
  const fs::path folder = folders / login.id;
  std::error_code ec;
  fs::create_directories(folders, ec);
  if (ec || !is_folder(folders)) return std::unexpected(std::string(kCannotCreateFolder) + (ec ? ec.message() : "not a folder"));
  if (!fs::create_directory(folder, ec) || ec)
    return std::unexpected(std::string(kCannotCreateFolder) + (ec ? ec.message() : "the folder already exists"));
  list->push_back(login);
  if (auto written = write_logins(*dir, *list); !written) {
    fs::remove_all(folder, ec);
    return std::unexpected(written.error());
  }
  return login;
}

std::expected<CliLogin, std::string> rename_command(std::string_view window,
                                                    const std::expected<fs::path, std::string>& data_dir,
                                                    std::string_view id, std::string_view name) {
  auto dir = checked(window, data_dir);
  if (!dir) return std::unexpected(dir.error());
  auto trimmed = validate_name(name);
  if (!trimmed) return std::unexpected(trimmed.error());
  std::lock_guard lock(logins_lock());
  auto list = read_logins(*dir);
  if (!list) return std::unexpected(list.error());
  auto it = std::find_if(list->begin(), list->end(), [&](const CliLogin& l) { return l.id == id; });
  if (it == list->end()) return fail(kNoSuchLogin);
  it->name = *trimmed;
  if (auto written = write_logins(*dir, *list); !written) return std::unexpected(written.error());
  return *it;
}

boost::asio::awaitable<std::expected<void, std::string>> remove_command(
    std::string window, std::expected<fs::path, std::string> data_dir, std::string id,
    std::expected<companion_core::runtime_refresh::RuntimePaths, std::string> paths, SignOutSettings settings) {
  auto dir = checked(window, data_dir);
  if (!dir) co_return std::unexpected(dir.error());
  auto login = find_login(*dir, id);
  if (!login) co_return std::unexpected(login.error());
  const fs::path folder = *dir / kFoldersName / login->id;
  if (login->cli == "claude_cli" && is_folder(folder)) {
    if (!paths) co_return std::unexpected(paths.error());
    auto claude = companion_core::runtime_detect::find_executable_on_path("claude", paths->path_env);
    if (!claude) {
      base::log::warn(kLog, "Claude Code is not installed; removing the login's folder only");
    } else {
      base::process::Command cmd({*claude, "auth", "logout"});
      cmd.search_path = false;
      cmd.set_env("PATH", paths->path_env);
      cmd.remove_env("CLAUDECODE");
      companion_core::runtime_claude_auth::apply_claude_config_dir(cmd, folder);
      cmd.stdio(base::process::Stdio::Null, base::process::Stdio::Null, base::process::Stdio::Null);
      std::string outcome;
      if (auto child = base::process::spawn(cmd); !child) {
        outcome = child.error();
      } else {
        base::async::Clock& clock = settings.clock ? *settings.clock : base::async::real_clock();
        auto waited = co_await base::async::with_timeout(clock, settings.limit, child->wait());
        if (!waited) {
          (void)child->kill_group();
          outcome = "timed out";
        } else if (!waited->success()) {
          outcome = waited->to_string();
        }
      }
      if (!outcome.empty()) base::log::warn(kLog, "Claude login sign-out did not finish cleanly: {}", outcome);
    }
  }
  co_return remove_login(*dir, id);
}

}  // namespace app_lib::cli_logins
