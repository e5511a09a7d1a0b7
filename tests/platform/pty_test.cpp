#include "platform/pty.hpp"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "peers/temp_dir.hpp"
#include "peers/wait.hpp"

namespace {

namespace pty = platform::pty;
using namespace std::chrono_literals;

// Ends the child if the test's reads have not finished in time, so a fault fails the test
// instead of hanging it.
class Watchdog {
 public:
  explicit Watchdog(pty::PtyChild& child)
      : thread_([this, &child] {
          std::unique_lock lock(mutex_);
          if (!cv_.wait_for(lock, peers::kWaitTimeout, [&] { return done_; })) (void)child.kill();
        }) {}
  ~Watchdog() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread thread_;
};

std::string read_all(pty::PtyReader& reader) {
  std::string out;
  char buf[4096];
  for (;;) {
    auto n = reader.read(buf);
    if (!n || *n == 0) return out;
    out.append(buf, *n);
  }
}

std::string read_until(pty::PtyReader& reader, std::string_view needle) {
  std::string out;
  char buf[4096];
  while (out.find(needle) == std::string::npos) {
    auto n = reader.read(buf);
    if (!n || *n == 0) break;
    out.append(buf, *n);
  }
  return out;
}

struct Started {
  pty::PtyMaster master;
  pty::PtyChild child;
  pty::PtyReader reader;
  pty::PtyWriter writer;
};

Started start(std::vector<std::string> argv, pty::PtySize size = {}, std::optional<std::filesystem::path> cwd = {}) {
  auto pair = pty::open_pty(size);
  EXPECT_TRUE(pair) << pair.error();
  pty::PtyCommand cmd{std::move(argv), std::move(cwd), {{"PS1", ""}}};
  auto child = pair->client.spawn(cmd);
  EXPECT_TRUE(child) << child.error();
  { pty::PtyClient released = std::move(pair->client); }
  auto reader = pair->master.reader();
  auto writer = pair->master.take_writer();
  return Started{std::move(pair->master), std::move(*child), std::move(*reader), std::move(*writer)};
}

int pidfd_of(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

bool ends_within(int pidfd, std::chrono::milliseconds timeout) {
  pollfd p{pidfd, POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(timeout.count())) == 1;
}

TEST(Pty, EchoThroughShellAndExitCode) {
  auto s = start({"/bin/sh"});
  Watchdog guard(s.child);
  ASSERT_TRUE(s.writer.write_all("printf 'a%sb\\n' X; exit 3\n"));
  EXPECT_NE(read_all(s.reader).find("aXb\r\n"), std::string::npos);
  auto code = s.child.wait();
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 3u);
  EXPECT_EQ(s.child.try_wait().value(), std::optional<std::uint32_t>(3));
}

TEST(Pty, SizeAtStartAndAfterResizeIsSeenByTheChild) {
  auto s = start({"/bin/sh"}, {30, 100});
  Watchdog guard(s.child);
  ASSERT_TRUE(s.writer.write_all("stty size\n"));
  EXPECT_NE(read_until(s.reader, "30 100\r\n").find("30 100\r\n"), std::string::npos);
  ASSERT_TRUE(s.master.resize({40, 120}));
  EXPECT_EQ(s.master.size()->rows, 40);
  ASSERT_TRUE(s.writer.write_all("stty size; exit\n"));
  EXPECT_NE(read_all(s.reader).find("40 120\r\n"), std::string::npos);
}

TEST(Pty, ChildRunsInFolderWithControllingTerminal) {
  peers::TempDir dir;
  auto s = start({"/bin/sh", "-c", "pwd; test -t 0 && tty >/dev/null && echo tty-ok"}, {}, dir.path());
  Watchdog guard(s.child);
  std::string out = read_all(s.reader);
  EXPECT_NE(out.find(std::filesystem::canonical(dir.path()).string() + "\r\n"), std::string::npos) << out;
  EXPECT_NE(out.find("tty-ok"), std::string::npos) << out;
}

TEST(Pty, SpawnErrorsAreTheSystemsText) {
  auto pair = pty::open_pty({});
  ASSERT_TRUE(pair);
  auto missing = pair->client.spawn({{"/no/such/program"}, std::nullopt, {}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
  auto bad_folder = pair->client.spawn({{"/bin/sh"}, std::filesystem::path("/no/such/folder"), {}});
  ASSERT_FALSE(bad_folder);
  EXPECT_EQ(bad_folder.error(), "No such file or directory (os error 2)");
  EXPECT_EQ(pair->master.take_writer().has_value(), true);
  EXPECT_EQ(pair->master.take_writer().error(), "cannot take writer more than once");
}

// Kill ends the child's group and the job-control groups its shell made.
TEST(Pty, KillEndsTheWholeSessionAndReportsTheSignal) {
  for (const char* script : {"sleep 1000 & echo pid=$!; wait", "set -m; sleep 1000 & echo pid=$!; wait"}) {
    auto s = start({"/bin/sh", "-c", script});
    Watchdog guard(s.child);
    std::string out = read_until(s.reader, "\r\n");
    auto at = out.find("pid=");
    ASSERT_NE(at, std::string::npos) << out;
    const pid_t grandchild = static_cast<pid_t>(std::stol(out.substr(at + 4)));
    const int fd = pidfd_of(grandchild);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(s.child.kill());
    EXPECT_EQ(s.child.wait().value(), 128u + 9u);
    EXPECT_TRUE(ends_within(fd, 5s)) << script;
    ::close(fd);
  }
}

TEST(Pty, ClosingTheMasterEndsBlockedReadsAndWrites) {
  auto s = start({"/bin/sh", "-c", "sleep 1000"});
  Watchdog guard(s.child);
  std::expected<std::size_t, std::string> result = std::unexpected(std::string("not read"));
  std::thread reading([&] {
    char buf[16];
    result = s.reader.read(buf);
  });
  { pty::PtyMaster closing = std::move(s.master); }
  reading.join();
  EXPECT_EQ(result.value_or(99), 0u);
  EXPECT_EQ(s.writer.write_all("x").error(), "Broken pipe (os error 32)");
}

TEST(Pty, WaitForTimesOutWhileRunningAndDroppingReaps) {
  pid_t pid;
  {
    auto s = start({"/bin/sh", "-c", "sleep 1000"});
    pid = s.child.pid();
    EXPECT_EQ(s.child.wait_for(1ms).value(), false);
    EXPECT_EQ(s.child.try_wait().value(), std::nullopt);
  }
  EXPECT_NE(::kill(pid, 0), 0);  // ended and reaped
}

}  // namespace
