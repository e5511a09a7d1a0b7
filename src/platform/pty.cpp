#include "platform/pty.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <thread>

#include "base/process/process.hpp"

extern char** environ;

namespace platform::pty {

using base::process::os_error_text;

namespace detail {

// The controlling side's descriptor, shared by the master, its readers and its writer so that
// the number stays valid (and cannot be reused) while any of them is blocked on it. Closing
// the master raises `closed`, which wakes and ends every blocked read and write.
struct MasterShared {
  int fd = -1;
  int closed = -1;  // eventfd
  ~MasterShared() {
    if (fd >= 0) ::close(fd);
    if (closed >= 0) ::close(closed);
  }
  void close_side() const {
    std::uint64_t one = 1;
    ssize_t ignored = ::write(closed, &one, sizeof one);
    (void)ignored;
  }
};

struct ChildState {
  std::mutex mutex;
  pid_t pid = -1;
  int pidfd = -1;
  std::optional<std::uint32_t> exit_code;  // seen (not necessarily reaped)
  bool reaped = false;
  ~ChildState() {
    if (pidfd >= 0) ::close(pidfd);
  }
};

}  // namespace detail

namespace {

using detail::ChildState;
using detail::MasterShared;

int pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
int pidfd_send_signal(int pidfd, int sig) { return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0)); }

std::uint32_t code_from(const siginfo_t& info) {
  if (info.si_code == CLD_EXITED) return static_cast<std::uint32_t>(info.si_status);
  return 128U + static_cast<std::uint32_t>(info.si_status);
}

// The session a process belongs to, from /proc/<pid>/stat (nothing when it is gone).
std::optional<pid_t> session_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return std::nullopt;
  auto close = line.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(line.substr(close + 1));
  std::string state;
  long ppid = 0, pgrp = 0, session = 0;
  if (!(fields >> state >> ppid >> pgrp >> session)) return std::nullopt;
  return static_cast<pid_t>(session);
}

// SIGKILL to every process of the session led by `leader` except the leader itself. Each one
// is pinned by a pidfd and checked again before the signal, so a recycled process id is never
// hit. Repeats while it finds members (a process may start another while the scan runs).
void kill_session_members(pid_t leader) {
  for (int round = 0; round < 8; ++round) {
    bool found = false;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
      const std::string name = entry.path().filename().string();
      if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
      const pid_t pid = static_cast<pid_t>(std::strtol(name.c_str(), nullptr, 10));
      if (pid == leader || session_of(pid) != leader) continue;
      const int fd = pidfd_open(pid);
      if (fd < 0) continue;
      if (session_of(pid) == leader && pidfd_send_signal(fd, SIGKILL) == 0) found = true;
      ::close(fd);
    }
    if (!found) return;
  }
}

// Caller holds the state's mutex.
std::optional<std::uint32_t> peek_locked(ChildState& s) {
  if (s.exit_code || s.reaped) return s.exit_code;
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(s.pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == s.pid)
    s.exit_code = code_from(info);
  return s.exit_code;
}

// Forks from one long-lived thread: the parent-death signal follows the thread that forked.
class Forker {
 public:
  static Forker& instance() {
    static Forker* f = new Forker();  // never destroyed: the thread runs to process exit
    return *f;
  }
  void run(const std::function<void()>& job) {
    bool done = false;
    std::unique_lock lock(mutex_);
    queue_.push_back([&] {
      job();
      std::lock_guard l(mutex_);
      done = true;
    });
    cv_.notify_all();
    cv_.wait(lock, [&] { return done; });
  }

 private:
  Forker() { std::thread([this] { loop(); }).detach(); }
  void loop() {
    std::unique_lock lock(mutex_);
    for (;;) {
      cv_.wait(lock, [&] { return !queue_.empty(); });
      auto job = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      job();
      lock.lock();
      cv_.notify_all();
    }
  }
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
};

// Between fork and exec: async-signal-safe calls only.
[[noreturn]] void exec_child(int err_fd, pid_t parent, int client_fd, const char* cwd, const char* program,
                             char* const* argv, char* const* envp) {
  auto fail = [&](int e) {
    ssize_t ignored = ::write(err_fd, &e, sizeof e);
    (void)ignored;
    ::_exit(127);
  };
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    struct sigaction old {};
    if (::sigaction(sig, nullptr, &old) != 0) continue;
    bool handled = (old.sa_flags & SA_SIGINFO) || (old.sa_handler != SIG_DFL && old.sa_handler != SIG_IGN);
    if (handled || sig == SIGPIPE) {
      struct sigaction dfl {};
      dfl.sa_handler = SIG_DFL;
      ::sigaction(sig, &dfl, nullptr);
    }
  }
  if (::setsid() < 0) fail(errno);
  if (::ioctl(client_fd, TIOCSCTTY, 0) != 0) fail(errno);
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail(errno);
  if (::getppid() != parent) ::_exit(127);
  for (int i = 0; i < 3; ++i)
    if (::dup2(client_fd, i) < 0) fail(errno);
  if (cwd && ::chdir(cwd) != 0) fail(errno);
  if (::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
    for (int fd = 3; fd < 65536; ++fd) {
      int flags = ::fcntl(fd, F_GETFD);
      if (flags >= 0 && !(flags & FD_CLOEXEC)) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
    }
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(program, argv, envp);
  fail(errno);
  ::_exit(127);
}

winsize to_winsize(const PtySize& size) {
  winsize ws{};
  ws.ws_row = size.rows;
  ws.ws_col = size.cols;
  ws.ws_xpixel = size.pixel_width;
  ws.ws_ypixel = size.pixel_height;
  return ws;
}

}  // namespace

// ---- reader and writer

std::expected<std::size_t, std::string> PtyReader::read(std::span<char> buffer) {
  if (buffer.empty()) return 0;
  for (;;) {
    pollfd fds[2] = {{shared_->fd, POLLIN, 0}, {shared_->closed, POLLIN, 0}};
    int rc = ::poll(fds, 2, -1);
    if (rc < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error_text(errno));
    }
    if (fds[1].revents != 0) return 0;
    if (fds[0].revents == 0) continue;
    ssize_t n = ::read(shared_->fd, buffer.data(), buffer.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR || errno == EAGAIN) continue;
    if (errno == EIO) return 0;  // every holder of the client side has closed it
    return std::unexpected(os_error_text(errno));
  }
}

std::expected<void, std::string> PtyWriter::write_all(std::string_view bytes) {
  while (!bytes.empty()) {
    pollfd closed{shared_->closed, POLLIN, 0};
    if (::poll(&closed, 1, 0) > 0) return std::unexpected(os_error_text(EPIPE));
    ssize_t n = ::write(shared_->fd, bytes.data(), bytes.size());
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) return std::unexpected(os_error_text(errno));
    pollfd fds[2] = {{shared_->fd, POLLOUT, 0}, {shared_->closed, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) return std::unexpected(os_error_text(errno));
    if (fds[1].revents != 0) return std::unexpected(os_error_text(EPIPE));
  }
  return {};
}

// ---- child

PtyChild& PtyChild::operator=(PtyChild&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
  }
  return *this;
}

PtyChild::~PtyChild() { release(); }

void PtyChild::release() {
  if (!state_) return;
  std::lock_guard lock(state_->mutex);
  if (state_->reaped) return;
  // The leader is not reaped yet, so its id (and its session's id) cannot have been reused.
  ::kill(-state_->pid, SIGKILL);
  kill_session_members(state_->pid);
  int raw = 0;
  while (::waitpid(state_->pid, &raw, 0) < 0 && errno == EINTR) {
  }
  state_->reaped = true;
}

pid_t PtyChild::pid() const { return state_->pid; }

std::expected<void, std::string> PtyChild::kill() {
  std::lock_guard lock(state_->mutex);
  if (state_->reaped) return {};
  if (!state_->exit_code && ::kill(-state_->pid, SIGKILL) != 0 && errno != ESRCH)
    return std::unexpected(os_error_text(errno));
  kill_session_members(state_->pid);
  return {};
}

std::expected<std::optional<std::uint32_t>, std::string> PtyChild::try_wait() {
  std::lock_guard lock(state_->mutex);
  return peek_locked(*state_);
}

std::expected<std::uint32_t, std::string> PtyChild::wait() {
  {
    std::lock_guard lock(state_->mutex);
    if (auto code = peek_locked(*state_)) return *code;
    if (state_->reaped) return std::unexpected(os_error_text(ECHILD));
  }
  // Blocks without the lock (kill() must not be held up); WNOWAIT keeps the id reserved.
  siginfo_t info{};
  int rc;
  do {
    rc = ::waitid(P_PID, static_cast<id_t>(state_->pid), &info, WEXITED | WNOWAIT);
  } while (rc < 0 && errno == EINTR);
  const int err = errno;
  std::lock_guard lock(state_->mutex);
  if (rc == 0 && !state_->exit_code) state_->exit_code = code_from(info);
  if (state_->exit_code) return *state_->exit_code;
  return std::unexpected(os_error_text(rc == 0 ? ECHILD : err));
}

std::expected<bool, std::string> PtyChild::wait_for(std::chrono::milliseconds timeout) {
  {
    std::lock_guard lock(state_->mutex);
    if (peek_locked(*state_) || state_->reaped) return true;
  }
  pollfd fd{state_->pidfd, POLLIN, 0};
  int rc;
  do {
    rc = ::poll(&fd, 1, static_cast<int>(timeout.count()));
  } while (rc < 0 && errno == EINTR);
  if (rc < 0) return std::unexpected(os_error_text(errno));
  std::lock_guard lock(state_->mutex);
  return peek_locked(*state_).has_value() || state_->reaped;
}

// ---- client side

PtyClient& PtyClient::operator=(PtyClient&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

PtyClient::~PtyClient() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<PtyChild, std::string> PtyClient::spawn(const PtyCommand& command) const {
  if (fd_ < 0) return std::unexpected(os_error_text(EBADF));
  if (command.argv.empty()) return std::unexpected(os_error_text(EINVAL));
  auto has_nul = [](std::string_view s) { return s.find('\0') != std::string_view::npos; };
  bool bad = command.cwd && has_nul(command.cwd->native());
  for (const auto& a : command.argv) bad = bad || has_nul(a);
  for (const auto& [k, v] : command.env) bad = bad || k.empty() || has_nul(k) || k.find('=') != std::string::npos || has_nul(v);
  if (bad) return std::unexpected(os_error_text(EINVAL));

  // The environment: this program's, with the command's additions.
  std::map<std::string, std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view kv(*e);
    auto eq = kv.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    env.emplace(std::string(kv.substr(0, eq)), std::string(kv.substr(eq + 1)));
  }
  for (const auto& [k, v] : command.env) env[k] = v;

  std::string program;
  if (command.argv[0].find('/') != std::string::npos) {
    program = command.argv[0];
  } else {
    auto path = env.find("PATH");
    auto found = path == env.end() ? std::nullopt : base::process::find_program(command.argv[0], path->second);
    if (!found) return std::unexpected(os_error_text(ENOENT));
    program = found->string();
  }
  std::vector<char*> argv;
  for (const auto& a : command.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> env_strings;
  for (const auto& [k, v] : env) env_strings.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : env_strings) envp.push_back(e.data());
  envp.push_back(nullptr);
  const std::string cwd = command.cwd ? command.cwd->string() : std::string();

  std::expected<PtyChild, std::string> result = std::unexpected(std::string());
  Forker::instance().run([&] {
    int err_pipe[2];
    if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
      result = std::unexpected(os_error_text(errno));
      return;
    }
    sigset_t all, old;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &old);
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(err_pipe[0]);
      exec_child(err_pipe[1], parent, fd_, command.cwd ? cwd.c_str() : nullptr, program.c_str(), argv.data(),
                 envp.data());
    }
    const int fork_errno = errno;
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    ::close(err_pipe[1]);
    if (pid < 0) {
      ::close(err_pipe[0]);
      result = std::unexpected(os_error_text(fork_errno));
      return;
    }
    int child_errno = 0;
    ssize_t n;
    do {
      n = ::read(err_pipe[0], &child_errno, sizeof child_errno);
    } while (n < 0 && errno == EINTR);
    ::close(err_pipe[0]);
    if (n == static_cast<ssize_t>(sizeof child_errno)) {
      int raw;
      while (::waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
      }
      result = std::unexpected(os_error_text(child_errno));
      return;
    }
    auto state = std::make_shared<ChildState>();
    state->pid = pid;
    state->pidfd = pidfd_open(pid);
    if (state->pidfd < 0) {
      const int e = errno;
      PtyChild doomed(std::move(state));  // ends and reaps it
      result = std::unexpected(os_error_text(e));
      return;
    }
    result = PtyChild(std::move(state));
  });
  return result;
}

// ---- controlling side

PtyMaster& PtyMaster::operator=(PtyMaster&& other) noexcept {
  if (this != &other) {
    close();
    shared_ = std::move(other.shared_);
    writer_taken_ = other.writer_taken_;
  }
  return *this;
}

PtyMaster::~PtyMaster() { close(); }

void PtyMaster::close() {
  if (shared_) shared_->close_side();
  shared_.reset();
}

std::expected<PtyReader, std::string> PtyMaster::reader() const {
  if (!shared_) return std::unexpected(os_error_text(EBADF));
  return PtyReader(shared_);
}

std::expected<PtyWriter, std::string> PtyMaster::take_writer() {
  if (!shared_) return std::unexpected(os_error_text(EBADF));
  if (writer_taken_) return std::unexpected(std::string("cannot take writer more than once"));
  writer_taken_ = true;
  return PtyWriter(shared_);
}

std::expected<void, std::string> PtyMaster::resize(const PtySize& size) const {
  if (!shared_) return std::unexpected(os_error_text(EBADF));
  winsize ws = to_winsize(size);
  if (::ioctl(shared_->fd, TIOCSWINSZ, &ws) != 0) return std::unexpected(os_error_text(errno));
  return {};
}

std::expected<PtySize, std::string> PtyMaster::size() const {
  if (!shared_) return std::unexpected(os_error_text(EBADF));
  winsize ws{};
  if (::ioctl(shared_->fd, TIOCGWINSZ, &ws) != 0) return std::unexpected(os_error_text(errno));
  return PtySize{ws.ws_row, ws.ws_col, ws.ws_xpixel, ws.ws_ypixel};
}

std::expected<PtyPair, std::string> open_pty(const PtySize& size) {
  auto shared = std::make_shared<MasterShared>();
  shared->fd = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (shared->fd < 0) return std::unexpected(os_error_text(errno));
  if (::grantpt(shared->fd) != 0 || ::unlockpt(shared->fd) != 0) return std::unexpected(os_error_text(errno));
  int flags = ::fcntl(shared->fd, F_GETFL);
  if (flags < 0 || ::fcntl(shared->fd, F_SETFL, flags | O_NONBLOCK) != 0) return std::unexpected(os_error_text(errno));
  char name[128];
  if (::ptsname_r(shared->fd, name, sizeof name) != 0) return std::unexpected(os_error_text(errno));
  shared->closed = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (shared->closed < 0) return std::unexpected(os_error_text(errno));
  winsize ws = to_winsize(size);
  if (::ioctl(shared->fd, TIOCSWINSZ, &ws) != 0) return std::unexpected(os_error_text(errno));
  const int client = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (client < 0) return std::unexpected(os_error_text(errno));
  return PtyPair{PtyMaster(std::move(shared)), PtyClient(client)};
}

}  // namespace platform::pty
