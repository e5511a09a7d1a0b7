// Listing the desktop's windows and reading the foreground window's record, against xdotool and
// xprop on the same desktop in the same run. The desktop is a private session (Xvfb, openbox) with
// twelve GTK windows of three processes and mousepad, or the one named by DISPLAY with --here.
//   program: the window list (ids, titles, applications, frames) and the foreground window's
//            record, on the program's open connection;
//   anchor:  `xdotool search --onlyvisible --name .` (the visible windows' ids) and
//            `xprop -root _NET_ACTIVE_WINDOW` then `xprop -id <window>` (the foreground window's
//            properties), run as a person or a script would.
// Each figure is the median of the rounds.
//   bench_desktop_bench [rounds (default 30)] [--here]
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "../tests/desktop/session.hpp"
#include "app_lib/windows_desktop_windows.hpp"
#include "goal.hpp"
#include "platform/desktop/x11.hpp"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// Runs a program to its end with its output kept; the output, or none when it failed.
std::optional<std::string> run(const std::vector<std::string>& argv) {
  int out[2];
  if (::pipe(out) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", 1, 0);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  int spawned = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  std::string text;
  char buffer[4096];
  ssize_t n;
  while (spawned == 0 && (n = ::read(out[0], buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(n));
  ::close(out[0]);
  if (spawned != 0) return std::nullopt;
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 30;
  bool here = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--here") {
      here = true;
    } else {
      rounds = std::max(1, std::atoi(argv[i]));
    }
  }
  std::unique_ptr<desktop_session::Session> session;
  if (!here) {
    auto started = desktop_session::Session::start();
    if (!started) {
      std::fprintf(stderr, "the private desktop could not start: %s\n", started.error().c_str());
      return 1;
    }
    session = std::move(*started);
    session->enter();
    // The checkout, through the resources link beside the build's program.
    std::error_code error;
    auto resources = std::filesystem::canonical(
        std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path() / "resources", error);
    const std::string probe = (resources.parent_path() / "tests/fixtures/desktop/probe_window.py").string();
    for (int p = 0; p < 3; ++p) (void)session->launch({"/usr/bin/python3", probe, "entry,entry,secret,entry"}, "ready");
    (void)session->launch({"mousepad"});
  }
  const char* display = std::getenv("DISPLAY");
  if (display == nullptr) {
    std::fprintf(stderr, "no display\n");
    return 1;
  }
  auto desktop = platform::desktop::open_x11(display);
  if (!desktop) {
    std::fprintf(stderr, "%s\n", desktop.error().c_str());
    return 1;
  }
  auto& d = **desktop;
  // Wait for the windows to be managed.
  std::size_t listed = 0;
  for (auto deadline = Clock::now() + 20s; Clock::now() < deadline; std::this_thread::sleep_for(100ms)) {
    auto windows = app_lib::windows_desktop_windows::list_windows(d);
    listed = windows ? windows->size() : 0;
    if (here || listed >= 13) break;
  }
  bench::result("windows listed", static_cast<double>(listed), "windows");

  std::vector<double> program, anchor;
  for (int r = 0; r < rounds; ++r) {
    auto t0 = Clock::now();
    auto windows = app_lib::windows_desktop_windows::list_windows(d);
    const app_lib::windows_desktop_windows::ListedWindow* front = nullptr;
    if (windows) {
      for (const auto& w : *windows) {
        if (w.is_foreground) front = &w;
      }
    }
    auto t1 = Clock::now();
    if (!windows || (!here && front == nullptr)) {
      std::fprintf(stderr, "the listing failed or found no foreground window\n");
      return 1;
    }
    program.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());

    auto a0 = Clock::now();
    auto ids = run({"xdotool", "search", "--onlyvisible", "--name", "."});
    auto active = run({"xprop", "-root", "-notype", "_NET_ACTIVE_WINDOW"});
    std::string id;
    if (active) {
      auto hash = active->find("# ");
      if (hash != std::string::npos) id = active->substr(hash + 2, active->find_first_of(",\n", hash) - hash - 2);
    }
    auto record = id.empty() ? std::nullopt : run({"xprop", "-id", id});
    auto a1 = Clock::now();
    if (!ids || !record) {
      std::fprintf(stderr, "the anchor failed (xdotool and xprop are installed by scripts/setup)\n");
      return 1;
    }
    anchor.push_back(std::chrono::duration<double, std::micro>(a1 - a0).count());
  }
  const double p = median(program), a = median(anchor);
  bench::result("list windows and read the foreground record", p, "us");
  bench::result("xdotool search --onlyvisible, xprop of the active window", a, "us");
  bench::goal_ratio("desktop window list and foreground record vs xdotool and xprop", p, a, 1.0, bench::Better::Lower);
  return 0;
}
