// Start-up and idle memory against their anchor, in one run: the time from spawning korvel-desktop
// to its single-instance socket being bound, against a bare Asio program that binds a Unix socket
// at the same path (linked with nothing but the C++ runtime); then the resident memory of each,
// left idle for 10 seconds after its socket is bound. Each launch gets fresh private folders;
// launches alternate between the two; figures are medians.
//
//   bench_startup_bench [launches-each (default 60)] [idle launches-each (default 3)]
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <thread>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "goal.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

struct Launch {
  double ms = -1;          // spawn to the socket's appearance; negative on failure
  double rss_mb = -1;      // resident memory after the idle time (when one was asked for)
  double threads = -1;     // the process's threads then
};

// The resident set (VmRSS) and thread count of `pid`, from /proc.
std::pair<double, double> resident(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  double rss_kb = -1, threads = -1;
  while (status >> key) {
    if (key == "VmRSS:") status >> rss_kb;
    else if (key == "Threads:") status >> threads;
    std::string rest;
    std::getline(status, rest);
  }
  return {rss_kb < 0 ? -1 : rss_kb / 1024.0, threads};
}

// Spawns `program` with fresh folders and times it to its socket; with `idle`, leaves it running
// that long afterwards and reads its resident memory.
Launch launch(const fs::path& program, std::chrono::seconds idle = std::chrono::seconds(0)) {
  char temp_name[] = "/tmp/korvel-startup-bench-XXXXXX";
  if (!::mkdtemp(temp_name)) return {};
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
  Launch out;
  double& ms = out.ms;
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
    if (pid > 0 && ms >= 0 && idle.count() > 0) {
      std::this_thread::sleep_for(idle);
      std::tie(out.rss_mb, out.threads) = resident(pid);
    }
    if (pid > 0) {
      ::kill(-pid, SIGKILL);
      int status;
      ::waitpid(pid, &status, 0);
    }
  }
  std::error_code ignored;
  fs::remove_all(home, ignored);
  return out;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int launches = argc > 1 ? std::max(3, std::atoi(argv[1])) : 60;
  const int idle_launches = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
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
    const double a = launch(anchor).ms;
    const double p = launch(program).ms;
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
  bench::goal_ratio("start-up vs bare Asio program", median(ours), median(base), 3.0, bench::Better::Lower);

  // Idle memory: each left alone for 10 seconds after its socket is bound.
  std::vector<double> our_rss, base_rss, our_threads;
  for (int i = 0; i < idle_launches; ++i) {
    const Launch a = launch(anchor, std::chrono::seconds(10));
    const Launch p = launch(program, std::chrono::seconds(10));
    if (a.rss_mb < 0 || p.rss_mb < 0) {
      std::fprintf(stderr, "idle launch %d failed (anchor %.1f MB, program %.1f MB)\n", i, a.rss_mb, p.rss_mb);
      return 1;
    }
    base_rss.push_back(a.rss_mb);
    our_rss.push_back(p.rss_mb);
    our_threads.push_back(p.threads);
  }
  std::printf("resident memory 10 s after start, median of %d: korvel-desktop %.1f MB (%.0f threads), anchor %.1f MB\n",
              idle_launches, median(our_rss), median(our_threads), median(base_rss));
  bench::result("korvel-desktop idle RSS after 10 s", median(our_rss), "MB");
  bench::result("korvel-desktop idle threads", median(our_threads), "threads");
  bench::result("anchor idle RSS after 10 s", median(base_rss), "MB");
  bench::goal_limit("idle RSS after 10 s (MB)", median(our_rss), median(base_rss), 25.0);
  return 0;
}
