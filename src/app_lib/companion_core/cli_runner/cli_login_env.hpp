#pragma once
// The extra Claude login a project runs its agents under: the service names it in the execution
// context by `cli_login_id`; before the adapter bridge prepares a run, the id is turned into the
// login's configuration folder and written into the context as `cli_config_dir`. A
// `cli_config_dir` that came from the service is never passed on.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace app_lib::companion_core::cli_runner::cli_login_env {

inline constexpr std::string_view kLoginMissingText =
    "This project uses a Claude login that isn't set up on this computer.";

// The saved extra logins, as the application keeps them: the application data folder and the
// configuration folder of one saved login. Failures come back as texts for the user.
class LoginFolders {
 public:
  virtual ~LoginFolders() = default;
  virtual std::expected<std::filesystem::path, std::string> app_data_dir() const = 0;
  virtual std::expected<std::filesystem::path, std::string> login_config_dir(const std::filesystem::path& app_data,
                                                                             std::string_view adapter_type,
                                                                             std::string_view login_id) const = 0;
};

// The login id of a context: none when `cli_login_id` is absent, null or empty; the id when it is
// a non-empty text; kLoginMissingText for any other type.
std::expected<std::optional<std::string>, std::string> require_login(const nlohmann::json& context);

// Removes `cli_config_dir`, then, when the context names a login, inserts that login's folder.
// `app` is the application's view of its saved logins (null when there is no application).
std::expected<void, std::string> bind_login_config_dir(nlohmann::json& context, const LoginFolders* app);

// The Claude projects folder of the companion's own environment (CLAUDE_CONFIG_DIR, HOME,
// USERPROFILE); nothing when none can be made.
std::optional<std::filesystem::path> default_claude_projects_folder();
// The projects folder whose transcripts belong to a context: the login's configuration folder
// joined with "projects" when `value` names a login, else the default one. A login that cannot be
// resolved gives nothing and the info line "Claude worker backfill skipped: {reason}".
std::optional<std::filesystem::path> claude_projects_folder_for(const LoginFolders* app, const nlohmann::json& value);

}  // namespace app_lib::companion_core::cli_runner::cli_login_env
