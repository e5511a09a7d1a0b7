#include "companion_core/message_router/claude_config.hpp"

#include <cstdlib>
#include <string>
#include <string_view>

namespace app_lib::companion_core::message_router {

namespace {

bool blank(std::string_view s) {
  return s.find_first_not_of(" \t\n\r\f\v") == std::string_view::npos;
}

std::optional<std::string> env_value(const char* name) {
  const char* v = std::getenv(name);
  if (!v || blank(v)) return std::nullopt;
  return std::string(v);
}

}  // namespace

std::optional<std::filesystem::path> claude_config_dir() {
  std::optional<std::filesystem::path> home;
  if (auto h = env_value("HOME")) {
    home = *h;
  } else if (auto p = env_value("USERPROFILE")) {
    home = *p;
  }
  if (auto dir = env_value("CLAUDE_CONFIG_DIR")) {
    const std::string& v = *dir;
    if (v == "~") return home;
    if (v.size() >= 2 && v[0] == '~' && (v[1] == '/' || v[1] == '\\')) {
      if (!home) return std::nullopt;
      auto rest = v.find_first_not_of("/\\", 1);
      return rest == std::string::npos ? *home : *home / v.substr(rest);
    }
    return std::filesystem::path(v);
  }
  if (!home) return std::nullopt;
  return *home / ".claude";
}

}  // namespace app_lib::companion_core::message_router
