#include "app_lib/companion_core/cli_runner/cli_login_env.hpp"

#include <cstdlib>
#include <map>

#include "base/log.hpp"
#include "base/text/utf8.hpp"
#include "app_lib/companion_core/cli_runner/claude_transcripts.hpp"

namespace app_lib::companion_core::cli_runner::cli_login_env {

std::expected<std::optional<std::string>, std::string> require_login(const nlohmann::json& context) {
  if (!context.is_object()) return std::optional<std::string>{};
  auto it = context.find("cli_login_id");
  if (it == context.end() || it->is_null()) return std::optional<std::string>{};
  if (!it->is_string()) return std::unexpected(std::string(kLoginMissingText));
  const auto& id = it->get_ref<const std::string&>();
  if (id.empty()) return std::optional<std::string>{};
  return std::optional<std::string>{id};
}

std::expected<void, std::string> bind_login_config_dir(nlohmann::json& context, const LoginFolders* app) {
  if (!context.is_object()) return {};
  context.erase("cli_config_dir");

  auto login = require_login(context);
  if (!login) return std::unexpected(std::move(login.error()));
  if (!*login) return {};

  std::string adapter_type;
  if (auto it = context.find("adapter_type"); it != context.end() && it->is_string()) {
    adapter_type = it->get<std::string>();
  }
  if (app == nullptr) return std::unexpected(std::string(kLoginMissingText));

  auto app_data = app->app_data_dir();
  if (!app_data) return std::unexpected(std::move(app_data.error()));
  auto folder = app->login_config_dir(*app_data, adapter_type, **login);
  if (!folder) return std::unexpected(std::move(folder.error()));

  const std::string& text = folder->native();
  if (!base::text::is_valid_utf8(text)) return std::unexpected(std::string(kLoginMissingText));
  context["cli_config_dir"] = text;
  return {};
}

namespace {
constexpr std::string_view kTarget = "app_lib::companion_core::cli_runner::cli_login_env";
}

std::optional<std::filesystem::path> default_claude_projects_folder() {
  std::map<std::string, std::string> env;
  for (const char* name : {"CLAUDE_CONFIG_DIR", "HOME", "USERPROFILE"})
    if (const char* value = std::getenv(name)) env.emplace(name, value);
  auto folder = claude_native_history::claude_projects_folder(env);
  if (!folder) return std::nullopt;
  return std::filesystem::path(*folder);
}

std::optional<std::filesystem::path> claude_projects_folder_for(const LoginFolders* app, const nlohmann::json& value) {
  std::expected<std::optional<std::string>, std::string> login = std::optional<std::string>{};
  if (value.is_object()) login = require_login(value);
  auto skipped = [](const std::string& reason) -> std::optional<std::filesystem::path> {
    base::log::info(kTarget, "Claude worker backfill skipped: {}", reason);
    return std::nullopt;
  };
  if (!login) return skipped(login.error());
  if (!*login) return default_claude_projects_folder();
  if (app == nullptr) return skipped(std::string(kLoginMissingText));
  auto app_data = app->app_data_dir();
  if (!app_data) return skipped(app_data.error());
  auto folder = app->login_config_dir(*app_data, "claude_cli", **login);
  if (!folder) return skipped(folder.error());
  return *folder / "projects";
}

}  // namespace app_lib::companion_core::cli_runner::cli_login_env
