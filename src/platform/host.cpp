#include "platform/host.hpp"

#include <climits>
#include <cstdlib>

#include <unistd.h>

namespace platform::host {
namespace {

std::optional<std::string> process_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::optional<std::string> map_env(const Env& env, const std::string& name) {
  const auto it = env.find(name);
  if (it == env.end()) return std::nullopt;
  return it->second;
}

std::optional<std::filesystem::path> profile_from(const std::optional<std::string>& home) {
  if (!home || !is_absolute_path(std::string_view(*home))) return std::nullopt;
  return std::filesystem::path(*home);
}

std::string system_host_name() {
  char buffer[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buffer, sizeof buffer - 1) != 0) return {};
  return std::string(buffer);
}

}  // namespace

bool is_absolute_path(std::string_view path) { return !path.empty() && path.front() == '/'; }

bool is_absolute_path(const std::filesystem::path& path) {
  return is_absolute_path(std::string_view(path.native()));
}

std::optional<std::filesystem::path> user_profile() { return profile_from(process_env("HOME")); }

std::optional<std::filesystem::path> user_profile(const Env& env) {
  return profile_from(map_env(env, "HOME"));
}

std::string computer_name() {
  Env env;
  if (auto value = process_env("COMPUTERNAME")) env.emplace("COMPUTERNAME", *value);
  return computer_name(env, system_host_name());
}

std::string computer_name(const Env& env, std::string_view host_name) {
  if (auto value = map_env(env, "COMPUTERNAME"); value && !value->empty()) return *value;
  return std::string(host_name);
}

}  // namespace platform::host
