#include "app_lib/companion_core/message_router/claude_config.hpp"

#include <cstdlib>
#include <functional>
#include <string>
#include <string_view>

#include "base/text/utf8.hpp"

namespace app_lib::companion_core::message_router {

namespace {

using Lookup = std::function<std::optional<std::string>(const char*)>;

bool blank(std::string_view s) {
  // Bytes that are not UTF-8 count as text (they decode to U+FFFD), so such a value is not blank.
  return base::text::trim_white_space(base::text::decode_utf8_lossy(s)).empty();
}

std::optional<std::string> non_blank(const Lookup& lookup, const char* name) {
  auto v = lookup(name);
  if (!v || blank(*v)) return std::nullopt;
  return v;
}

std::optional<std::filesystem::path> resolve(const Lookup& lookup) {
  std::optional<std::filesystem::path> home;
  if (auto h = non_blank(lookup, "HOME")) {
    home = *h;
  } else if (auto p = non_blank(lookup, "USERPROFILE")) {
    home = *p;
  }
  if (auto dir = non_blank(lookup, "CLAUDE_CONFIG_DIR")) {
    const std::string& v = *dir;
    if (!base::text::is_valid_utf8(v)) return std::filesystem::path(v);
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

}  // namespace

std::optional<std::filesystem::path> claude_config_dir() {
  return resolve([](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    return std::string(v);
  });
}

std::optional<std::filesystem::path> claude_config_dir(const platform::host::Env& env) {
  return resolve([&env](const char* name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  });
}

}  // namespace app_lib::companion_core::message_router
