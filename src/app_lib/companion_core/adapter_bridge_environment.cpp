#include "app_lib/companion_core/adapter_bridge_environment.hpp"

#include <cstdlib>

#include "base/json/text.hpp"
#include "base/text/utf8.hpp"
#include "app_lib/companion_core/adapter_bridge_resources.hpp"

namespace app_lib::companion_core::adapter_bridge_environment {

base::process::Command bridge_command(const adapter_bridge::CompanionResources& resources, std::string_view flag) {
  base::process::Command cmd({resources.node_executable.string(), resources.bridge_script.string(), std::string(flag)});
  cmd.search_path = false;
  cmd.set_env("PATH", resources.search_path);
  cmd.set_env(std::string(kOpencodeBin), resources.opencode_program.string());
  base::process::without_console_window(cmd);

  auto own = [&](const std::string& name) -> std::optional<std::string> {
    if (resources.own_env) return resources.own_env(name);
    const char* v = std::getenv(name.c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  };
  resources.with_managed_env([&](const std::optional<std::map<std::string, std::string>>& managed) {
    if (!managed) {
      // An inherited list must not reach the bridge when nothing is managed.
      cmd.remove_env(std::string(kManagedEnvKeys));
      return;
    }
    base::json::Value listed = base::json::Value::array();
    for (const auto& [name, value] : *managed) {
      auto current = own(name);
      if (current && !current->empty() && base::text::is_valid_utf8(*current)) continue;
      cmd.set_env(name, value);
      listed.push_back(name);
    }
    cmd.set_env(std::string(kManagedEnvKeys), base::json::dump(listed));
  });
  return cmd;
}

}  // namespace app_lib::companion_core::adapter_bridge_environment
