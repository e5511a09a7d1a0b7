// A screenshot of a 1920x1080 desktop against ImageMagick's `import -window root` to a JPEG file
// on the same desktop in the same run. The desktop is a private session (Xvfb, openbox) showing
// mousepad and GTK windows, or the one named by DISPLAY with --here.
//   program: a screenshot of every display as the agents' tools take it (the pixels grabbed,
//            a 1280-pixel JPEG and a 160-pixel preview encoded, the answer built with its
//            base64 images), on the program's open connection; also the full-size grab and
//            JPEG alone;
//   anchor:  `import -window root shot.jpg`, run as a person or a script would.
// Each figure is the median of the rounds.
//   bench_capture_bench [rounds (default 15)] [--here]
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
#include "app_lib/screenshot_encoding.hpp"
#include "app_lib/windows_screenshot.hpp"
#include "base/async/runtime.hpp"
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

bool run(const std::vector<std::string>& argv) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", 1, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", 1, 0);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  int spawned = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return false;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 15;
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
    auto started = desktop_session::Session::start("1920x1080x24");
    if (!started) {
      std::fprintf(stderr, "the private desktop could not start: %s\n", started.error().c_str());
      return 1;
    }
    session = std::move(*started);
    session->enter();
    std::error_code error;
    auto resources = std::filesystem::canonical(
        std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path() / "resources", error);
    const std::string probe = (resources.parent_path() / "tests/fixtures/desktop/probe_window.py").string();
    (void)session->launch({"/usr/bin/python3", probe, "entry,nofocus"}, "ready");
    (void)session->launch({"mousepad"});
    std::this_thread::sleep_for(2s);
  }
  const char* display = std::getenv("DISPLAY");
  if (display == nullptr) {
    std::fprintf(stderr, "no display\n");
    return 1;
  }
  auto opened = platform::desktop::open_x11(display);
  if (!opened) {
    std::fprintf(stderr, "%s\n", opened.error().c_str());
    return 1;
  }
  std::shared_ptr<platform::desktop::Desktop> desktop = std::move(*opened);
  auto monitors = desktop->monitors();
  if (monitors.empty()) {
    std::fprintf(stderr, "no display to capture\n");
    return 1;
  }
  const auto frame = monitors.front().frame;
  bench::result("display width", frame.right - frame.left, "px");
  bench::result("display height", frame.bottom - frame.top, "px");
  base::async::Runtime runtime{base::async::Runtime::Options{1, 1, 0}};
  const auto shot_path = std::filesystem::temp_directory_path() / ("korvel-capture-bench-" + std::to_string(::getpid()) + ".jpg");

  std::vector<double> program, full, anchor;
  for (int r = 0; r < rounds; ++r) {
    auto t0 = Clock::now();
    auto shot = runtime.block_on(app_lib::windows_screenshot::run_request(desktop, {{"cmd", "screenshot"}, {"scope", "all"}}));
    auto t1 = Clock::now();
    if (!shot) {
      std::fprintf(stderr, "the screenshot failed: %s\n", shot.error().c_str());
      return 1;
    }
    program.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());

    auto f0 = Clock::now();
    auto pixels = desktop->grab_pixels(frame);
    if (!pixels) {
      std::fprintf(stderr, "the grab failed: %s\n", pixels.error().c_str());
      return 1;
    }
    app_lib::screenshot_encoding::CapturedImage image{std::move(pixels->pixels), pixels->width, pixels->height};
    auto jpeg = app_lib::screenshot_encoding::encode_capture(image, 0, 0.8f);
    auto f1 = Clock::now();
    if (!jpeg) return 1;
    full.push_back(std::chrono::duration<double, std::milli>(f1 - f0).count());

    auto a0 = Clock::now();
    const bool ok = run({"import", "-window", "root", shot_path.string()});
    auto a1 = Clock::now();
    if (!ok) {
      std::fprintf(stderr, "the anchor failed (ImageMagick's import is installed by scripts/setup)\n");
      return 1;
    }
    anchor.push_back(std::chrono::duration<double, std::milli>(a1 - a0).count());
  }
  std::error_code ignored;
  std::filesystem::remove(shot_path, ignored);
  const double p = median(program), f = median(full), a = median(anchor);
  bench::result("screenshot of all displays (grab, 1280 px JPEG, preview, answer)", p, "ms");
  bench::result("full-size grab and JPEG", f, "ms");
  bench::result("import -window root to JPEG", a, "ms");
  bench::goal_ratio("1920x1080 screenshot with JPEG vs import -window root", p, a, 0.5, bench::Better::Lower);
  return 0;
}
