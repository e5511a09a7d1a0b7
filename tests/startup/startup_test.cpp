// Launches the built program as a child process: the quit action, later launches handed to the
// running instance, and the running instance's exit. Every test has its own runtime, config and
// data folders, so parallel tests never meet.
#include "peers/build_paths.hpp"
#include <chrono>
#include <filesystem>
#include <optional>

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>

#include "base/async/clock.hpp"
#include "base/async/runtime.hpp"
#include "base/process/process.hpp"
#include "app_lib/lib/generated_context.hpp"
#include "peers/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using base::process::ExitStatus;

class Startup : public testing::Test {
 protected:
  Startup() : runtime_(base::async::Runtime::Options{1, 1}) {
    for (const char* sub : {"run", "config", "data"}) fs::create_directory(dir_ / sub);
    fs::permissions(dir_ / "run", fs::perms::owner_all, fs::perm_options::replace);
  }

  // The program with these arguments after its path, in this test's own folders.
  base::process::Child launch(std::vector<std::string> args) {
    base::process::Command cmd({KORVEL_BINARY});
    for (auto& a : args) cmd.arg(std::move(a));
    cmd.set_env("XDG_RUNTIME_DIR", (dir_ / "run").string())
        .set_env("XDG_CONFIG_HOME", (dir_ / "config").string())
        .set_env("XDG_DATA_HOME", (dir_ / "data").string())
        .remove_env("KORVEL_CLAUDE_SIGN_IN_URL_FILE")
        .stdio(base::process::Stdio::Null, base::process::Stdio::Null, base::process::Stdio::Inherit);
    auto child = base::process::spawn(cmd);
    if (!child) throw std::runtime_error("spawn: " + child.error());
    return std::move(*child);
  }

  // Waits for the child's end, at most `limit` (a guard against a hang, not a timing).
  std::optional<ExitStatus> wait(base::process::Child& child, std::chrono::seconds limit = 60s) {
    auto timed = runtime_.block_on(base::async::with_timeout(base::async::real_clock(), limit, child.wait()));
    if (!timed) return std::nullopt;
    return *timed;
  }

  // True once the running instance listens for later launches.
  bool wait_until_listening(base::process::Child& child, std::chrono::seconds limit = 60s) {
    const fs::path socket = dir_ / "run" / std::string(app_lib::lib::kIdentifier) / "instance.sock";
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      struct stat st {};
      if (::lstat(socket.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) return true;
      if (child.try_wait()) return false;
      ::poll(nullptr, 0, 5);
    }
    return false;
  }

  peers::TempDir dir_{"korvel-startup"};
  base::async::Runtime runtime_;
};

TEST_F(Startup, AFirstLaunchWithTheQuitActionEndsWithZero) {
  auto child = launch({"--korvel-action", "quit"});
  auto status = wait(child);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, (ExitStatus{0, std::nullopt}));
}

// A plain later launch and one with another action end at once with 0 and leave the first
// running; a later launch with "quit" ends the first with 0.
TEST_F(Startup, LaterLaunchesReachTheRunningInstance) {
  auto first = launch({});
  ASSERT_TRUE(wait_until_listening(first));

  for (const std::vector<std::string>& args : {std::vector<std::string>{},
                                               std::vector<std::string>{"--korvel-action", "tray_voice_chat"},
                                               std::vector<std::string>{"--korvel-action", "no_such_action"},
                                               std::vector<std::string>{"korvel-app://open"}}) {
    auto later = launch(args);
    auto status = wait(later);
    ASSERT_TRUE(status) << testing::PrintToString(args);
    EXPECT_EQ(*status, (ExitStatus{0, std::nullopt})) << testing::PrintToString(args);
  }
  EXPECT_FALSE(first.try_wait());

  auto quit = launch({"--korvel-action", "quit"});
  auto quit_status = wait(quit);
  ASSERT_TRUE(quit_status);
  EXPECT_EQ(*quit_status, (ExitStatus{0, std::nullopt}));
  auto first_status = wait(first);
  ASSERT_TRUE(first_status);
  EXPECT_EQ(*first_status, (ExitStatus{0, std::nullopt}));

  // The place is free again: the next launch becomes the running instance.
  auto next = launch({});
  ASSERT_TRUE(wait_until_listening(next));
  EXPECT_FALSE(next.try_wait());
  ASSERT_TRUE(next.signal(SIGTERM));
  auto next_status = wait(next);
  ASSERT_TRUE(next_status);
  EXPECT_EQ(*next_status, (ExitStatus{0, std::nullopt}));
}

}  // namespace
