#include "base/process/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "base/async/clock.hpp"
#include "base/async/test_loop.hpp"

namespace base::process {
namespace {

using namespace std::chrono_literals;
using boost::asio::awaitable;
namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "korvel-process-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }
  fs::path write(const std::string& name, const std::string& text, fs::perms perms) {
    fs::path p = path_ / name;
    std::ofstream(p) << text;
    fs::permissions(p, perms);
    return p;
  }

 private:
  fs::path path_;
};

// Reads lines until the end of the stream.
awaitable<std::vector<std::string>> all_lines(PipeReader& r) {
  std::vector<std::string> lines;
  while (auto line = co_await r.read_line()) lines.push_back(*line);
  co_return lines;
}

// Watches a process that is not our child: its pidfd turns readable once it has ended.
class ExitWatch {
 public:
  explicit ExitWatch(pid_t pid) : fd_(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))) {}
  ~ExitWatch() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool valid() const { return fd_ >= 0; }
  // Waits for the real exit event; the bound only keeps a broken build from hanging the run.
  bool ended() const {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, 10000) == 1;
  }

 private:
  int fd_;
};

pid_t process_group_of(pid_t pid) { return ::getpgid(pid); }

TEST(Process, EchoesThroughPipesAndExitsCleanly) {
  async::TestLoop loop;
  auto child = spawn(Command({"/bin/cat"}).stdio(Stdio::Pipe, Stdio::Pipe, Stdio::Null));
  ASSERT_TRUE(child) << child.error();
  auto lines = loop.run([](Child& c) -> awaitable<std::vector<std::string>> {
    auto w = co_await c.stdin_pipe()->write_all("hello\nworld\r\nlast");
    EXPECT_TRUE(w.has_value());
    c.stdin_pipe()->close();
    co_return co_await all_lines(*c.stdout_pipe());
  }(*child));
  EXPECT_EQ(lines, (std::vector<std::string>{"hello", "world\r", "last"}));
  ExitStatus st = loop.run(child->wait());
  EXPECT_TRUE(st.success());
  EXPECT_EQ(st.to_string(), "exit status: 0");
}

TEST(Process, StartErrorsCarryTheSystemText) {
  TempDir dir;
  auto plain = dir.write("plain", "#!/bin/sh\n", fs::perms::owner_read | fs::perms::owner_write);
  struct Case {
    Command cmd;
    std::string error;
  };
  std::vector<Case> cases = {
      {Command({"/nonexistent/program"}), "No such file or directory (os error 2)"},
      {Command({"korvel-no-such-program"}), "No such file or directory (os error 2)"},
      {Command({plain.string()}), "Permission denied (os error 13)"},
      {Command({"/bin/true"}).dir(dir.path() / "missing"), "No such file or directory (os error 2)"},
      {Command(), "Invalid argument (os error 22)"},
      {Command({"/bin/echo", std::string("a\0b", 3)}), "Invalid argument (os error 22)"},
      {Command({"/bin/true"}).set_env("A=B", "x"), "Invalid argument (os error 22)"},
  };
  for (auto& c : cases) {
    auto child = spawn(c.cmd);
    ASSERT_FALSE(child) << (c.cmd.argv.empty() ? "" : c.cmd.argv[0]);
    EXPECT_EQ(child.error(), c.error);
  }
}

TEST(Process, EnvironmentInheritReplaceAddRemove) {
  async::TestLoop loop;
  auto env_of = [&](Command cmd) {
    cmd.out = Stdio::Pipe;
    auto child = spawn(cmd);
    EXPECT_TRUE(child) << child.error();
    auto lines = loop.run(all_lines(*child->stdout_pipe()));
    return std::set<std::string>(lines.begin(), lines.end());
  };
  const char* path = std::getenv("PATH");
  ASSERT_NE(path, nullptr);

  auto inherited = env_of(Command({"/usr/bin/env"}).set_env("KORVEL_ADDED", "a b=c"));
  EXPECT_TRUE(inherited.count(std::string("PATH=") + path));
  EXPECT_TRUE(inherited.count("KORVEL_ADDED=a b=c"));

  auto removed = env_of(Command({"/usr/bin/env"}).remove_env("PATH"));
  for (auto& kv : removed) EXPECT_NE(kv.rfind("PATH=", 0), 0u) << kv;

  auto replaced = env_of(Command({"/usr/bin/env"}).clear_environment().set_env("ONLY", "1"));
  EXPECT_EQ(replaced, (std::set<std::string>{"ONLY=1"}));

  // A bare name is searched on the child's PATH when the command sets one.
  TempDir dir;
  dir.write("korvel-fake-tool", "#!/bin/sh\necho fake \"$@\"\n", fs::perms::owner_all);
  auto found = env_of(Command({"korvel-fake-tool", "x"}).set_env("PATH", "/nonexistent::" + dir.path().string()));
  EXPECT_EQ(found, (std::set<std::string>{"fake x"}));
}

TEST(Process, WorkingDirectory) {
  async::TestLoop loop;
  TempDir dir;
  auto child = spawn(Command({"/bin/pwd"}).dir(dir.path()).stdio(Stdio::Null, Stdio::Pipe, Stdio::Inherit));
  ASSERT_TRUE(child) << child.error();
  auto lines = loop.run(all_lines(*child->stdout_pipe()));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(fs::canonical(lines[0]), fs::canonical(dir.path()));
}

TEST(Process, ExitCodeAndSignal) {
  async::TestLoop loop;
  auto code = spawn(Command({"/bin/sh", "-c", "exit 3"}));
  ASSERT_TRUE(code);
  ExitStatus st = loop.run(code->wait());
  EXPECT_EQ(st.code, 3);
  EXPECT_EQ(st.to_string(), "exit status: 3");
  EXPECT_EQ(code->try_wait(), st);

  auto sig = spawn(Command({"/bin/sh", "-c", "kill -TERM $$"}));
  ASSERT_TRUE(sig);
  st = loop.run(sig->wait());
  EXPECT_EQ(st.signal, SIGTERM);
  EXPECT_FALSE(st.success());
  EXPECT_EQ(st.to_string(), "signal: 15 (SIGTERM)");
}

// The child's group is its own, and kill_group() ends the grandchildren too.
TEST(Process, KillGroupEndsGrandchildren) {
  async::TestLoop loop;
  auto child = spawn(Command({"/bin/sh", "-c", "sleep 1000 & echo $!; wait"}).stdio(Stdio::Null, Stdio::Pipe, Stdio::Inherit));
  ASSERT_TRUE(child) << child.error();
  auto line = loop.run(child->stdout_pipe()->read_line());
  ASSERT_TRUE(line);
  pid_t grandchild = std::stoi(*line);
  ExitWatch watch(grandchild);
  ASSERT_TRUE(watch.valid());
  EXPECT_EQ(process_group_of(child->pid()), child->pid());
  EXPECT_EQ(process_group_of(grandchild), child->pid());

  ExitStatus st = child->kill_group();
  EXPECT_EQ(st.signal, SIGKILL);
  // Both held the write end of stdout: its end means both are gone.
  auto rest = loop.run(all_lines(*child->stdout_pipe()));
  EXPECT_TRUE(rest.empty());
  EXPECT_TRUE(watch.ended());
  EXPECT_EQ(loop.run(child->wait()), st);
}

TEST(Process, KillProcessTreeByPid) {
  async::TestLoop loop;
  auto child = spawn(Command({"/bin/sh", "-c", "sleep 1000 & echo $!; wait"}).stdio(Stdio::Null, Stdio::Pipe, Stdio::Inherit));
  ASSERT_TRUE(child);
  auto line = loop.run(child->stdout_pipe()->read_line());
  ASSERT_TRUE(line);
  ExitWatch watch(std::stoi(*line));
  ASSERT_TRUE(watch.valid());
  ASSERT_TRUE(kill_process_tree(child->pid()));
  EXPECT_TRUE(watch.ended());
  EXPECT_EQ(loop.run(child->wait()).signal, SIGKILL);
  EXPECT_FALSE(kill_process_tree(0));
}

TEST(Process, DestroyingTheChildEndsAndReapsIt) {
  pid_t pid;
  {
    auto child = spawn(Command({"/bin/cat"}).stdio(Stdio::Pipe, Stdio::Null, Stdio::Null));
    ASSERT_TRUE(child);
    pid = child->pid();
    EXPECT_FALSE(child->try_wait());
  }
  errno = 0;
  EXPECT_EQ(::kill(pid, 0), -1);  // reaped: not even a zombie remains
  EXPECT_EQ(errno, ESRCH);
}

TEST(Process, WaitIsCancellableAndResumable) {
  async::TestLoop loop;
  auto child = spawn(Command({"/bin/cat"}).stdio(Stdio::Pipe, Stdio::Null, Stdio::Null));
  ASSERT_TRUE(child);
  auto timed = loop.spawn(async::with_timeout(loop.clock(), 90s, child->wait()));
  loop.advance(90s);
  ASSERT_TRUE(timed.done());
  EXPECT_FALSE(timed.get().has_value());
  child->stdin_pipe()->close();
  EXPECT_TRUE(loop.run(child->wait()).success());
}

TEST(Process, NoDescriptorLeaksIntoTheChild) {
  async::TestLoop loop;
  int leaky = ::fcntl(STDERR_FILENO, F_DUPFD, 50);  // deliberately without close-on-exec
  ASSERT_GE(leaky, 50);
  auto child = spawn(Command({"/bin/cat"}).stdio(Stdio::Pipe, Stdio::Pipe, Stdio::Null));
  ::close(leaky);
  ASSERT_TRUE(child);
  // Once cat has echoed a line it sits in its read loop with nothing else open.
  auto echoed = loop.run([](Child& c) -> awaitable<std::optional<std::string>> {
    co_await c.stdin_pipe()->write_all("ping\n");
    co_return co_await c.stdout_pipe()->read_line();
  }(*child));
  ASSERT_EQ(echoed, "ping");
  std::set<std::string> fds;
  for (auto& e : fs::directory_iterator("/proc/" + std::to_string(child->pid()) + "/fd"))
    fds.insert(e.path().filename().string());
  EXPECT_EQ(fds, (std::set<std::string>{"0", "1", "2"}));
}

TEST(Process, LoweredPriority) {
  Command cmd({"/bin/cat"});
  cmd.stdio(Stdio::Pipe, Stdio::Null, Stdio::Null);
  without_console_window(cmd);
  with_lowered_priority(cmd);
  auto child = spawn(cmd);
  ASSERT_TRUE(child);
  errno = 0;
  EXPECT_EQ(::getpriority(PRIO_PROCESS, static_cast<id_t>(child->pid())), kLoweredNice);
  ASSERT_TRUE(set_priority(child->pid(), 15));
  EXPECT_EQ(::getpriority(PRIO_PROCESS, static_cast<id_t>(child->pid())), 15);
}

// A child must outlive the thread that started it (the parent-death signal follows the thread).
TEST(Process, ChildOutlivesTheThreadThatSpawnedIt) {
  async::TestLoop loop;
  std::optional<std::expected<Child, std::string>> child;
  std::thread([&] { child = spawn(Command({"/bin/cat"}).stdio(Stdio::Pipe, Stdio::Pipe, Stdio::Null)); }).join();
  ASSERT_TRUE(*child);
  Child& c = **child;
  auto echoed = loop.run([](Child& c) -> awaitable<std::optional<std::string>> {
    co_await c.stdin_pipe()->write_all("still here\n");
    co_return co_await c.stdout_pipe()->read_line();
  }(c));
  EXPECT_EQ(echoed, "still here");
  EXPECT_FALSE(c.try_wait());
}

TEST(Process, WriteToAChildThatStoppedReadingFailsWithBrokenPipe) {
  async::TestLoop loop;
  auto child = spawn(Command({"/bin/true"}).stdio(Stdio::Pipe, Stdio::Null, Stdio::Null));
  ASSERT_TRUE(child);
  loop.run(child->wait());
  auto w = loop.run(child->stdin_pipe()->write_all("nobody reads this"));
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error(), "Broken pipe (os error 32)");
}

TEST(Process, LongLinesComeInBoundedChunks) {
  async::TestLoop loop;
  auto child = spawn(Command({"/bin/sh", "-c", "printf 'abcdefghij\\nxy'"}).stdio(Stdio::Null, Stdio::Pipe, Stdio::Null));
  ASSERT_TRUE(child);
  auto& out = *child->stdout_pipe();
  auto read = [&]() -> awaitable<std::vector<std::string>> {
    std::vector<std::string> v;
    while (auto l = co_await out.read_line(4)) v.push_back(*l);
    co_return v;
  };
  EXPECT_EQ(loop.run(read()), (std::vector<std::string>{"abcd", "efgh", "ij", "xy"}));
}

// Standard streams handed over as descriptors: the child writes through its own copies and the
// caller's descriptor stays open.
TEST(Process, StandardStreamsFromAGivenDescriptor) {
  async::TestLoop loop;
  TempDir dir;
  const fs::path file = dir.path() / "out.txt";
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  Command cmd({"/bin/sh", "-c", "echo out; echo err >&2"});
  cmd.stdio(Stdio::Null, Stdio::Descriptor, Stdio::Descriptor);
  cmd.out_fd = fd;
  cmd.err_fd = fd;
  auto child = spawn(cmd);
  ASSERT_TRUE(child) << child.error();
  EXPECT_TRUE(loop.run(child->wait()).success());
  EXPECT_EQ(::fcntl(fd, F_GETFD), FD_CLOEXEC);
  ::close(fd);
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), "out\nerr\n");

  auto bad = spawn(Command({"/bin/true"}).stdio_from(-1));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "Bad file descriptor (os error 9)");
  Command no_terminal({"/bin/true"});
  no_terminal.session_terminal = 1000;
  EXPECT_EQ(spawn(no_terminal).error(), "Bad file descriptor (os error 9)");
}

// Without the PATH search a bare name is a file of the working folder, and the error comes as
// the system's code too.
TEST(Process, BareNameWithoutPathSearch) {
  async::TestLoop loop;
  TempDir dir;
  dir.write("tool", "#!/bin/sh\nexit 7\n", fs::perms::owner_all);
  Command here({"tool"});
  here.search_path = false;
  here.cwd = dir.path();
  auto child = spawn(here);
  ASSERT_TRUE(child) << child.error();
  EXPECT_EQ(loop.run(child->wait()).code, 7);

  Command not_searched({"sh", "-c", "true"});
  not_searched.search_path = false;
  not_searched.cwd = dir.path();
  auto missing = try_spawn(not_searched);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), std::error_code(ENOENT, std::system_category()));
}

// kill() ends the group without reaping, so the signal can still be read; wait_for() bounds
// the wait.
TEST(Process, KillWithoutReapingAndBoundedWait) {
  auto child = spawn(Command({"/bin/sh", "-c", "sleep 1000 & wait"}).stdio(Stdio::Null, Stdio::Null, Stdio::Null));
  ASSERT_TRUE(child);
  EXPECT_EQ(child->wait_for(1ms), std::nullopt);
  ASSERT_TRUE(child->kill());
  auto st = child->wait_for(10s);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->signal, SIGKILL);
  EXPECT_EQ(::kill(child->pid(), 0), 0);  // a zombie until reaped: the id stays reserved
  EXPECT_TRUE(child->kill());             // an ended child is no error
  EXPECT_EQ(child->kill_group(), *st);
}

// release() hands the child over: nothing here ends or reaps it.
TEST(Process, ReleasedChildIsTheCallersToReap) {
  pid_t pid;
  {
    auto child = spawn(Command({"/bin/cat"}).stdio(Stdio::Pipe, Stdio::Null, Stdio::Null));
    ASSERT_TRUE(child);
    pid = child->release();
    EXPECT_EQ(child->stdin_pipe(), nullptr);  // the pipe end closed: cat sees the end of input
  }
  int raw = 0;
  ASSERT_EQ(::waitpid(pid, &raw, 0), pid);
  EXPECT_TRUE(WIFEXITED(raw) && WEXITSTATUS(raw) == 0);
}

TEST(FindProgram, SearchesPathFoldersForExecutableFiles) {
  TempDir a, b;
  a.write("tool", "", fs::perms::owner_read);  // not executable: skipped
  auto exe = b.write("tool", "", fs::perms::owner_all);
  fs::create_directory(a.path() / "dir");
  std::string list = "/nonexistent::" + a.path().string() + ":" + b.path().string();
  EXPECT_EQ(find_program("tool", list), exe);
  EXPECT_EQ(find_program("dir", a.path().string()), std::nullopt);
  EXPECT_EQ(find_program("tool", ""), std::nullopt);
  EXPECT_EQ(find_program(exe.string(), ""), exe);
  EXPECT_EQ(find_program("sh"), fs::path(find_program("sh")->string()));
  EXPECT_TRUE(find_program("sh").has_value());
}

TEST(OsErrorText, MatchesTheSystemForm) {
  EXPECT_EQ(os_error_text(ENOENT), "No such file or directory (os error 2)");
  EXPECT_EQ(os_error_text(EACCES), "Permission denied (os error 13)");
}

}  // namespace
}  // namespace base::process
