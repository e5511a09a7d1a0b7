#include "app_lib/companion_core/korvel_browser/host_peer_windows.hpp"

#include <fstream>
#include <sstream>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

namespace app_lib::companion_core::korvel_browser::host_peer_windows {

bool same_file_path(const std::filesystem::path& a, const std::filesystem::path& b) {
  struct stat sa {};
  struct stat sb {};
  if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) return false;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

std::optional<ProcessUsers> process_users(std::int32_t pid) {
  if (pid <= 0) return std::nullopt;
  std::ifstream status(fmt::format("/proc/{}/status", pid));
  if (!status) return std::nullopt;
  std::string line;
  while (std::getline(status, line)) {
    if (!line.starts_with("Uid:")) continue;
    std::istringstream fields(line.substr(4));
    long long real = -1;
    long long effective = -1;
    if (!(fields >> real >> effective) || real < 0 || effective < 0) return std::nullopt;
    return ProcessUsers{static_cast<std::uint32_t>(real), static_cast<std::uint32_t>(effective)};
  }
  return std::nullopt;
}

bool is_same_app(std::int32_t pid, const std::filesystem::path& executable) {
  if (pid <= 0) return false;
  // /proc/<pid>/exe leads to the file the process runs, even one renamed or deleted since.
  if (!same_file_path(fmt::format("/proc/{}/exe", pid), executable)) return false;
  auto users = process_users(pid);
  const auto me = static_cast<std::uint32_t>(::geteuid());
  return users && users->real == me && users->effective == me;
}

bool is_this_korvel_app(std::int32_t pid) { return is_same_app(pid, "/proc/self/exe"); }

}  // namespace app_lib::companion_core::korvel_browser::host_peer_windows
