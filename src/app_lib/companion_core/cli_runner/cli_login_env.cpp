#include "app_lib/companion_core/cli_runner/cli_login_env.hpp"

#include "base/text/utf8.hpp"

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

}  // namespace app_lib::companion_core::cli_runner::cli_login_env
