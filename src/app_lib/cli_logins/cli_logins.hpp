#pragma once
// The saved extra Claude logins as the rest of the core reads them: the list `cli-logins.json`
// in the logins' data folder and each login's configuration folder `cli-logins/<id>` beside it.
// Reading never takes the logins lock (only changes of the list do).
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app_lib/companion_core/cli_runner/cli_login_env.hpp"
#include "app_lib/lib/login_records.hpp"
#include "shell/app.hpp"

namespace app_lib::cli_logins {

using lib::CliLogin;

inline constexpr std::string_view kListFile = "cli-logins.json";
inline constexpr std::string_view kFoldersName = "cli-logins";
inline constexpr std::string_view kDamaged = "The list of Claude logins is damaged.";
inline constexpr std::string_view kCannotRead = "Cannot read the list of Claude logins: ";
inline constexpr std::string_view kNoSuchLogin = "This login no longer exists.";
inline constexpr std::string_view kInvalidName = "Give the login a name of 1 to 80 characters.";

// The application's local data folder, scoped to the release channel; nothing is created.
std::expected<std::filesystem::path, std::string> app_data_dir(const shell::App& app);
// The trimmed name, or kInvalidName.
std::expected<std::string, std::string> validate_name(std::string_view name);
// The list (empty when there is no file), or an error text.
std::expected<std::vector<CliLogin>, std::string> read_logins(const std::filesystem::path& data_dir);
// The list from the file's text, or kDamaged.
std::expected<std::vector<CliLogin>, std::string> parse_logins(std::string_view text);
std::expected<CliLogin, std::string> find_login(const std::filesystem::path& data_dir, std::string_view id);
// `cli-logins/<id>` when the list holds a login of that kind and id and the folder is a directory.
std::expected<std::filesystem::path, std::string> login_config_dir(const std::filesystem::path& data_dir,
                                                                   std::string_view cli, std::string_view id);

inline constexpr std::string_view kOnlyClaude = "Only Claude Code logins can be added.";
inline constexpr std::string_view kCannotCreateFolder = "Cannot create the login's folder: ";
inline constexpr std::string_view kCannotSave = "Cannot save the list of Claude logins: ";

// "cli_logins_list", "cli_login_add" and "cli_login_rename": the main window and the display
// windows only ("This can only be changed in Korvel Settings."). Adding checks the kind ("Only
// Claude Code logins can be added.") and the name, makes the login's folder and saves the list
// (the folder goes again when saving fails); renaming stores the trimmed name. Changes of the
// list take one process-wide lock from reading to saving. `created_at` is an RFC 3339 time.
std::expected<std::vector<CliLogin>, std::string> cli_logins_list(
    std::string_view window_label, const std::expected<std::filesystem::path, std::string>& data_dir);
std::expected<CliLogin, std::string> add_login(std::string_view window_label,
                                               const std::expected<std::filesystem::path, std::string>& data_dir,
                                               std::string_view cli, std::string_view name, std::string created_at);
std::expected<CliLogin, std::string> rename_login(std::string_view window_label,
                                                  const std::expected<std::filesystem::path, std::string>& data_dir,
                                                  std::string_view id, std::string_view name);

// The application's saved logins as the agent runs of one companion run see them (the data
// folder is resolved once, at the run's start).
std::shared_ptr<const companion_core::cli_runner::cli_login_env::LoginFolders> login_folders(const shell::App& app);

}  // namespace app_lib::cli_logins
