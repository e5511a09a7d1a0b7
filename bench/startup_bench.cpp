// Start-up against its anchor, in one run: the time from spawning korvel-desktop to its
// single-instance socket being bound, against a minimal Asio program that binds a Unix socket at
// the same path and is linked with the same libraries. Each launch gets fresh private folders;
// launches alternate between the two; figures are medians.
//
//   bench_startup_bench [launches-each (default 60)]
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "goal.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Milliseconds from spawn to the socket's appearance, or a negative value on failure.
double launch(const fs::path& program) {
  char temp_name[] = "/tmp/korvel-startup-bench-XXXXXX";
  if (!::mkdtemp(temp_name)) return -1;
  const fs::path home = temp_name;
  const fs::path runtime = home / "run";
  fs::create_directories(runtime);
  ::chmod(runtime.c_str(), 0700);
  const fs::path socket = runtime / "ai.korvel.desktop" / "instance.sock";

  std::vector<std::string> env_text = {"HOME=" + home.string(),
                                       "XDG_RUNTIME_DIR=" + runtime.string(),
                                       "XDG_CONFIG_HOME=" + (home / "config").string(),
                                       "XDG_DATA_HOME=" + (home / "data").string(),
                                       "XDG_CACHE_HOME=" + (home / "cache").string(),
                                       "PATH=/usr/bin:/bin"};
  std::vector<char*> env;
  for (auto& e : env_text) env.push_back(e.data());
  env.push_back(nullptr);
  std::string path = program.string();
  char* argv[] = {path.data(), nullptr};

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);

  const auto began = Clock::now();
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, path.c_str(), &actions, &attr, argv, env.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  double ms = -1;
  if (spawned == 0) {
    const auto limit = began + std::chrono::seconds(10);
    struct stat st;
    while (Clock::now() < limit) {
      if (::stat(socket.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) {
        ms = std::chrono::duration<double, std::milli>(Clock::now() - began).count();
        break;
      }
      int status;
      if (::waitpid(pid, &status, WNOHANG) == pid) {
        pid = -1;
        break;
      }
    }
    if (pid > 0) {
      ::kill(-pid, SIGKILL);
      int status;
      ::waitpid(pid, &status, 0);
    }
  }
  std::error_code ignored;
  fs::remove_all(home, ignored);
  return ms;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int launches = argc > 1 ? std::max(3, std::atoi(argv[1])) : 60;
  const fs::path here = fs::read_symlink("/proc/self/exe").parent_path();
  const fs::path program = here.parent_path() / "korvel-desktop";
  const fs::path anchor = here / "anchor_unix_socket_bind";
  for (const auto& p : {program, anchor}) {
    if (!fs::exists(p)) {
      std::fprintf(stderr, "missing %s\n", p.c_str());
      return 1;
    }
  }
  launch(program);  // warm the page cache
  launch(anchor);
  std::vector<double> ours, base;
  for (int i = 0; i < launches; ++i) {
    const double a = launch(anchor);
    const double p = launch(program);
    if (a < 0 || p < 0) {
      std::fprintf(stderr, "launch %d failed (anchor %.2f ms, program %.2f ms)\n", i, a, p);
      return 1;
    }
    base.push_back(a);
    ours.push_back(p);
  }
  std::printf("spawn to single-instance socket bound, median of %d: korvel-desktop %.2f ms, anchor %.2f ms\n",
              launches, median(ours), median(base));
  bench::result("korvel-desktop spawn to socket bound", median(ours), "ms");
  bench::result("anchor spawn to socket bound", median(base), "ms");
  bench::goal_ratio("start-up vs minimal Asio program", median(ours), median(base), 2.0, bench::Better::Lower);
  return 0;
}
