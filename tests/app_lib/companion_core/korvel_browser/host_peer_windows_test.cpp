#include "peers/build_paths.hpp"
#include "app_lib/companion_core/korvel_browser/host_peer_windows.hpp"

#include <csignal>
#include <cstdlib>
#include <filesystem>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

extern char** environ;

namespace app_lib::companion_core::korvel_browser::host_peer_windows {
namespace {

namespace fs = std::filesystem;

// A child process that waits to be killed; ended and reaped with the object.
class Child {
 public:
  explicit Child(pid_t pid) : pid_(pid) {}
  ~Child() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_;
};

// A copy of this process (same executable), optionally switched to another user first. It
// reports through a pipe once it has switched, so the check sees the final state.
pid_t fork_waiting_child(bool other_user) {
  int ready[2];
  if (::pipe(ready) != 0) return -1;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(ready[0]);
    if (other_user && (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0))
      ::_exit(2);
    char c = 1;
    (void)::write(ready[1], &c, 1);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char c = 0;
  (void)::read(ready[0], &c, 1);
  ::close(ready[0]);
  return pid;
}

TEST(IsThisKorvelApp, SameExecutableAndUserOnly) {
  EXPECT_TRUE(is_this_korvel_app(::getpid()));

  Child copy(fork_waiting_child(false));
  ASSERT_GT(copy.pid(), 0);
  EXPECT_TRUE(is_this_korvel_app(copy.pid()));

  // Another executable.
  pid_t sleeper = -1;
  char arg0[] = "sleep";
  char arg1[] = "30";
  char* argv[] = {arg0, arg1, nullptr};
  ASSERT_EQ(::posix_spawn(&sleeper, "/bin/sleep", nullptr, nullptr, argv, environ), 0);
  Child other(sleeper);
  EXPECT_FALSE(is_this_korvel_app(other.pid()));

  // The same process measured against another executable file.
  EXPECT_FALSE(is_same_app(::getpid(), KORVEL_BINARY));

  // No such process.
  EXPECT_FALSE(is_this_korvel_app(0));
  EXPECT_FALSE(is_this_korvel_app(-1));
  EXPECT_FALSE(is_this_korvel_app(0x3ffffff0));
}

TEST(IsThisKorvelApp, SameExecutableRunAsAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a process as another user";
  Child stranger(fork_waiting_child(true));
  ASSERT_GT(stranger.pid(), 0);
  auto users = process_users(stranger.pid());
  ASSERT_TRUE(users);
  EXPECT_EQ(users->effective, 65534u);
  EXPECT_FALSE(is_this_korvel_app(stranger.pid()));
}

TEST(SameFilePath, ResolvesLinksAndTellsCopiesApart) {
  std::string pattern = (fs::temp_directory_path() / "korvel-peer-XXXXXX").string();
  fs::path dir = ::mkdtemp(pattern.data());
  fs::path file = dir / "app";
  fs::copy_file("/proc/self/exe", file);
  fs::create_symlink(file, dir / "link");
  fs::copy_file(file, dir / "copy");

  EXPECT_TRUE(same_file_path(file, dir / "link"));
  EXPECT_TRUE(same_file_path(dir / "." / "app", file));
  EXPECT_FALSE(same_file_path(file, dir / "copy"));  // two copies are two apps
  EXPECT_FALSE(same_file_path(file, dir / "missing"));
  EXPECT_FALSE(same_file_path(dir / "missing", dir / "missing"));
  fs::remove_all(dir);
}

}  // namespace
}  // namespace app_lib::companion_core::korvel_browser::host_peer_windows
