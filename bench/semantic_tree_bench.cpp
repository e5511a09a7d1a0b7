// Reading a window's accessibility tree into a semantic snapshot, against a pyatspi walk of the
// same window reading the same properties, in the same run. The window is the GTK3 form of the
// real-desktop tests (about 200 accessible elements) in a private desktop session.
//   program: the bounded walk (one fetch per element for its children and all their
//            properties), the element list and the snapshot's JSON value;
//   anchor:  bench/anchor/pyatspi_walk.py, a pyatspi walk started once and timed inside its own
//            process (its start is not counted).
// Each figure is the median of the rounds.
//   bench_semantic_tree_bench [rounds (default 20)]
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "../tests/desktop/session.hpp"
#include "app_lib/companion_core/desktop_semantics_uia.hpp"
#include "app_lib/windows_desktop_windows.hpp"
#include "goal.hpp"
#include "platform/desktop/x11.hpp"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace uia = app_lib::companion_core::desktop_semantics_uia;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// A child process spoken to by lines on its standard input and output.
struct LineChild {
  pid_t pid = -1;
  FILE* in = nullptr;
  FILE* out = nullptr;
  bool start(const std::vector<std::string>& argv) {
    int to[2], from[2];
    if (::pipe(to) != 0 || ::pipe(from) != 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, to[0], 0);
    posix_spawn_file_actions_adddup2(&actions, from[1], 1);
    posix_spawn_file_actions_addclose(&actions, to[1]);
    posix_spawn_file_actions_addclose(&actions, from[0]);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const int spawned = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(to[0]);
    ::close(from[1]);
    in = ::fdopen(to[1], "w");
    out = ::fdopen(from[0], "r");
    return spawned == 0;
  }
  std::optional<std::string> ask(const char* line) {
    std::fprintf(in, "%s\n", line);
    std::fflush(in);
    char buffer[256];
    if (std::fgets(buffer, sizeof buffer, out) == nullptr) return std::nullopt;
    return std::string(buffer);
  }
  ~LineChild() {
    if (in != nullptr) std::fclose(in);
    if (out != nullptr) std::fclose(out);
    if (pid > 0) ::waitpid(pid, nullptr, 0);
  }
};

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
  auto started = desktop_session::Session::start();
  if (!started) {
    std::fprintf(stderr, "the private desktop could not start: %s\n", started.error().c_str());
    return 1;
  }
  auto session = std::move(*started);
  session->enter();
  std::error_code error;
  const auto checkout = std::filesystem::canonical(
      std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path() / "resources", error).parent_path();
  const std::string probe = (checkout / "tests/fixtures/desktop/probe_window.py").string();
  auto probe_pid = session->launch({"/usr/bin/python3", probe, "form"}, "ready");
  if (!probe_pid) {
    std::fprintf(stderr, "the form did not start: %s\n", probe_pid.error().c_str());
    return 1;
  }
  auto opened = platform::desktop::open_x11(session->display());
  if (!opened) return 1;
  auto& desktop = **opened;
  std::optional<app_lib::windows_desktop_windows::ListedWindow> form;
  for (int i = 0; i < 100 && !form; ++i) {
    if (auto windows = app_lib::windows_desktop_windows::list_windows(desktop)) {
      for (auto& w : *windows) {
        if (w.title == "Probe form") form = w;
      }
    }
    if (!form) std::this_thread::sleep_for(100ms);
  }
  if (!form) {
    std::fprintf(stderr, "the form's window was not listed\n");
    return 1;
  }

  auto snapshot = [&]() -> std::pair<double, std::size_t> {
    const auto t0 = Clock::now();
    auto read = app_lib::windows_ui_tree::read_tree(desktop, form->hwnd, {2000, 3000, 20}, uia::stop_descending, false);
    if (!read) return {0, 0};
    uia::SemanticSnapshot s;
    s.elements = uia::build_elements(*read);
    auto value = uia::snapshot_json(std::move(s));
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    return {ms, read->nodes.size()};
  };
  // The application publishes its tree shortly after its window appears.
  std::size_t nodes = 0;
  for (int i = 0; i < 50 && nodes < 150; ++i) {
    nodes = snapshot().second;
    if (nodes < 150) std::this_thread::sleep_for(100ms);
  }

  LineChild anchor;
  if (!anchor.start({"/usr/bin/python3", (checkout / "bench/anchor/pyatspi_walk.py").string(), std::to_string(*probe_pid),
                     "Probe form"})) {
    std::fprintf(stderr, "the pyatspi walk did not start\n");
    return 1;
  }
  std::vector<double> program, python;
  std::size_t anchor_count = 0;
  for (int r = 0; r < rounds; ++r) {
    program.push_back(snapshot().first);
    auto line = anchor.ask("walk");
    if (!line) {
      std::fprintf(stderr, "the pyatspi walk ended\n");
      return 1;
    }
    double ms = 0;
    std::sscanf(line->c_str(), "%lf %zu", &ms, &anchor_count);
    python.push_back(ms);
  }
  bench::result("semantic snapshot of the GTK3 form (elements walked)", static_cast<double>(nodes), "elements");
  bench::result("pyatspi walk of the same window (elements walked)", static_cast<double>(anchor_count), "elements");
  bench::result("semantic snapshot of the GTK3 form", median(program), "ms");
  bench::result("pyatspi walk of the same window", median(python), "ms");
  bench::goal_ratio("semantic snapshot of a 200-element GTK3 window vs a pyatspi walk", median(program), median(python), 0.5,
                    bench::Better::Lower);
  return 0;
}
