#include "shell/opener.hpp"

#include <cerrno>
#include <cstring>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <vector>

#include <fmt/format.h>

extern char** environ;

namespace shell {

std::expected<void, std::string> open_with_desktop(const std::string& url, const std::optional<std::string>& with) {
  if (url.empty() || url.front() == '-')
    return std::unexpected(fmt::format("Cannot open \"{}\": not a URL", url));
  std::string program = with.value_or("xdg-open");
  std::vector<char*> argv{program.data(), const_cast<char*>(url.c_str()), nullptr};
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ);
  if (rc != 0) return std::unexpected(fmt::format("Failed to start {}: {}", program, std::strerror(rc)));
  // The opener may live as long as the program it starts; reap it without blocking the caller.
  std::thread([pid] {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return {};
}

}  // namespace shell
