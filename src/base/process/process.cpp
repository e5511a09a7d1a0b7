#include "base/process/process.hpp"

#include "base/process/group_records.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <thread>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

extern char** environ;

namespace base::process {

namespace asio = boost::asio;

std::string os_error_text(int err) {
  char buf[256];
  const char* text = strerror_r(err, buf, sizeof buf);  // GNU form
  return fmt::format("{} (os error {})", text, err);
}

std::string ExitStatus::to_string() const {
  if (code) return fmt::format("exit status: {}", *code);
  if (signal) {
    const char* name = sigabbrev_np(*signal);
    if (name) return fmt::format("signal: {} (SIG{})", *signal, name);
    return fmt::format("signal: {}", *signal);
  }
  return "unknown status";
}

// ---- program search

namespace {

bool is_executable_file(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}

}  // namespace

std::optional<std::filesystem::path> find_program(std::string_view name, std::string_view path_list) {
  if (name.empty()) return std::nullopt;
  if (name.find('/') != std::string_view::npos) {
    std::string p(name);
    if (is_executable_file(p)) return std::filesystem::path(p);
    return std::nullopt;
  }
  std::size_t start = 0;
  while (start <= path_list.size()) {
    std::size_t end = path_list.find(':', start);
    if (end == std::string_view::npos) end = path_list.size();
    std::string_view dir = path_list.substr(start, end - start);
    if (!dir.empty()) {
      std::string candidate(dir);
      if (candidate.back() != '/') candidate += '/';
      candidate += name;
      if (is_executable_file(candidate)) return std::filesystem::path(candidate);
    }
    start = end + 1;
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> find_program(std::string_view name) {
  const char* path = std::getenv("PATH");
  return find_program(name, path ? std::string_view(path) : std::string_view());
}

// ---- /proc

std::optional<ProcStat> read_proc_stat(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return std::nullopt;
  // The command name (in parentheses) may hold anything, blanks and ")" included.
  auto close = line.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(line.substr(close + 1));
  ProcStat out;
  long parent = 0, group = 0, session = 0;
  if (!(fields >> out.state >> parent >> group >> session)) return std::nullopt;
  // tty_nr, tpgid, flags, minflt, cminflt, majflt, cmajflt, utime, stime, cutime, cstime,
  // priority, nice, num_threads, itrealvalue, then starttime.
  std::string skipped;
  for (int i = 0; i < 15; ++i)
    if (!(fields >> skipped)) return std::nullopt;
  if (!(fields >> out.start_time)) return std::nullopt;
  out.parent = static_cast<pid_t>(parent);
  out.group = static_cast<pid_t>(group);
  out.session = static_cast<pid_t>(session);
  return out;
}

// ---- priority and tree kill

std::expected<void, std::string> set_priority(pid_t pid, int nice) {
  if (::setpriority(PRIO_PROCESS, static_cast<id_t>(pid), nice) != 0) return std::unexpected(os_error_text(errno));
  return {};
}

std::expected<void, std::string> kill_process_tree(pid_t pid) {
  if (pid <= 0) return std::unexpected(os_error_text(ESRCH));
  pid_t group = ::getpgid(pid);
  if (group < 0) return std::unexpected(os_error_text(errno));
  // Only a group that `pid` leads is its tree; a process inside another group (this program's
  // own, say) is ended alone.
  int rc = (group == pid && group != ::getpgrp()) ? ::kill(-group, SIGKILL) : ::kill(pid, SIGKILL);
  if (rc != 0) return std::unexpected(os_error_text(errno));
  return {};
}

// ---- the spawner thread
//
// PR_SET_PDEATHSIG fires when the *thread* that forked the child ends, not the process. Forking
// from one long-lived thread keeps children alive for as long as the program, whichever thread
// asked for them.

namespace {

class Spawner {
 public:
  static Spawner& instance() {
    static Spawner* s = new Spawner();  // never destroyed: the thread runs to process exit
    return *s;
  }

  void run(const std::function<void()>& job) {
    if (std::this_thread::get_id() == thread_id_) {
      job();
      return;
    }
    struct Req {
      const std::function<void()>* job;
      bool done = false;
    } req{&job};
    std::unique_lock lock(mutex_);
    queue_.push_back([&req, this] {
      (*req.job)();
      std::lock_guard l(mutex_);
      req.done = true;
    });
    cv_.notify_all();
    cv_.wait(lock, [&] { return req.done; });
  }

 private:
  Spawner() {
    std::thread t([this] { loop(); });
    thread_id_ = t.get_id();
    t.detach();
  }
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
  std::thread::id thread_id_;
};

int pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
int pidfd_send_signal(int pidfd, int sig) { return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0)); }

std::optional<pid_t> session_of(pid_t pid) {
  auto stat = read_proc_stat(pid);
  if (!stat) return std::nullopt;
  return stat->session;
}

// SIGKILL to every process of the session led by `leader` except the leader itself. Each one
// is pinned by a pidfd and checked again before the signal, so a recycled process id is never
// hit. Repeats while it finds members (a process may start another while the scan runs). The
// leader must not be reaped yet, so that its session id cannot have been reused.
void kill_session_members(pid_t leader) {
  for (int round = 0; round < 8; ++round) {
    bool found = false;
    std::error_code ec;
    // increment(ec): this runs in destructors, so the scan must not throw.
    for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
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

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Moves a descriptor the child will dup2 onto 0..2 to a number of at least 3, so that setting
// up one standard stream can never overwrite the source of another.
int above_stdio(int fd) {
  if (fd < 0 || fd > 2) return fd;
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  ::close(fd);
  return moved;
}

std::vector<std::string> build_environment(const Command& cmd) {
  std::map<std::string, std::string> env;
  if (!cmd.clear_env) {
    for (char** e = environ; e && *e; ++e) {
      std::string_view kv(*e);
      auto eq = kv.find('=');
      if (eq == std::string_view::npos || eq == 0) continue;
      env.emplace(std::string(kv.substr(0, eq)), std::string(kv.substr(eq + 1)));
    }
  }
  for (const auto& [k, v] : cmd.env_changes) {
    if (v) env[k] = *v;
    else env.erase(k);
  }
  std::vector<std::string> out;
  out.reserve(env.size());
  for (auto& [k, v] : env) out.push_back(k + "=" + v);
  return out;
}

std::optional<std::string> child_path_value(const Command& cmd) {
  auto it = cmd.env_changes.find("PATH");
  if (it != cmd.env_changes.end()) return it->second;
  if (cmd.clear_env) return std::nullopt;
  const char* p = std::getenv("PATH");
  if (!p) return std::nullopt;
  return std::string(p);
}

ExitStatus status_from(const siginfo_t& info) {
  ExitStatus s;
  if (info.si_code == CLD_EXITED) s.code = info.si_status;
  else s.signal = info.si_status;
  return s;
}

ExitStatus status_from_wait(int raw) {
  ExitStatus s;
  if (WIFEXITED(raw)) s.code = WEXITSTATUS(raw);
  else if (WIFSIGNALED(raw)) s.signal = WTERMSIG(raw);
  return s;
}

// Child-side code between fork and exec: async-signal-safe calls only.
[[noreturn]] void exec_child(int err_fd, pid_t parent, const int stdio_fds[3], const Command& cmd,
                             const char* cwd, const char* program, char* const* argv, char* const* envp) {
  auto fail = [&](int stage_errno) {
    int e = stage_errno;
    ssize_t ignored = ::write(err_fd, &e, sizeof e);
    (void)ignored;
    ::_exit(127);
  };

  // Handlers installed by this program must not run in the child; ignored signals stay ignored
  // (as exec would keep them), except SIGPIPE, which this program ignores for itself.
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

  if (cmd.session_terminal) {
    // A new session (its leader leads a new group too) whose controlling terminal is given.
    if (::setsid() < 0) fail(errno);
    if (::ioctl(*cmd.session_terminal, TIOCSCTTY, 0) != 0) fail(errno);
  } else if (cmd.own_process_group && ::setpgid(0, 0) != 0) {
    fail(errno);
  }
  if (cmd.kill_on_parent_death) {
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail(errno);
    if (::getppid() != parent) ::_exit(127);  // the parent is already gone
  }
  for (int i = 0; i < 3; ++i) {
    if (stdio_fds[i] < 0) continue;
    if (::dup2(stdio_fds[i], i) < 0) fail(errno);
  }
  if (cwd && ::chdir(cwd) != 0) fail(errno);
  if (cmd.nice) {
    errno = 0;
    ::setpriority(PRIO_PROCESS, 0, *cmd.nice);  // best effort, like a priority class
  }
  // Everything above the standard streams closes on exec (the error pipe included).
  if (::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
    struct rlimit rl {};
    long max = (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY)
                   ? static_cast<long>(rl.rlim_cur)
                   : 65536;
    if (max > 1 << 20) max = 1 << 20;
    for (int fd = 3; fd < max; ++fd) {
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

// The child is started sharing this process's memory and suspends the calling thread until it
// has exec'd (or failed): nothing is copied, where fork() copies the page tables of the whole
// program and then makes every thread that writes memory before the exec pay a copy-on-write
// fault. The child runs exec_child() on a stack of its own and only makes system calls and reads
// what the suspended caller prepared; its signals stay blocked until just before the exec.
// Starts are serialised on the spawner thread, so one stack serves them all.
struct ChildStart {
  int err_fd;
  int err_read_fd;
  pid_t parent;
  const int* stdio_fds;
  const Command* cmd;
  const char* cwd;
  const char* program;
  char* const* argv;
  char* const* envp;
};

int child_main(void* arg) {
  const auto* start = static_cast<const ChildStart*>(arg);
  ::close(start->err_read_fd);
  exec_child(start->err_fd, start->parent, start->stdio_fds, *start->cmd, start->cwd, start->program, start->argv,
             start->envp);
}

pid_t start_child(ChildStart& start) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // The sanitizers' runtimes keep per-thread state that a child sharing the memory would write:
  // their builds fork.
  const pid_t pid = ::fork();
  if (pid == 0) child_main(&start);
  return pid;
#else
  constexpr std::size_t kStackSize = 256 * 1024;
  static void* const stack = [] {
    void* p = ::mmap(nullptr, kStackSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    return p == MAP_FAILED ? nullptr : p;
  }();
  if (stack == nullptr) {
    const pid_t pid = ::fork();
    if (pid == 0) child_main(&start);
    return pid;
  }
  return ::clone(child_main, static_cast<char*>(stack) + kStackSize, CLONE_VM | CLONE_VFORK | SIGCHLD, &start);
#endif
}

}  // namespace

// ---- Child

struct Child::State {
  std::mutex mutex;
  pid_t pid = -1;
  int pidfd = -1;
  bool own_group = true;
  bool session_leader = false;
  KillReach reach = KillReach::Group;
  std::optional<ExitStatus> exited;  // seen (the zombie may still be unreaped)
  bool reaped = false;
  bool detached = false;
  // The record of the group this child leads, kept until the group is ended or let go.
  std::optional<std::string> group_record;

  ~State() {
    forget_group_locked();
    close_fd(pidfd);
  }

  // The group no longer needs ending by a later start: it was ended, or is left to run on.
  void forget_group_locked() noexcept {
    if (group_record) detail::forget_group(*group_record);
    group_record.reset();
  }

  // Looks at the exit without reaping. Caller holds the mutex.
  std::optional<ExitStatus> peek_locked() {
    if (exited) return exited;
    siginfo_t info{};
    int rc = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
    if (rc == 0 && info.si_pid == pid) {
      exited = status_from(info);
    } else if (rc != 0 && errno == ECHILD) {
      // Reaped behind our back (a waitpid(-1) elsewhere): the status is lost, the exit is not.
      exited = ExitStatus{};
      reaped = true;
    }
    return exited;
  }

  // Reaps (blocking until the child has ended). Caller holds the mutex.
  ExitStatus reap_locked() {
    if (!reaped) {
      int raw = 0;
      pid_t r;
      do {
        r = ::waitpid(pid, &raw, 0);
      } while (r < 0 && errno == EINTR);
      if (r == pid && !exited) exited = status_from_wait(raw);
      reaped = true;
    }
    return exited.value_or(ExitStatus{});
  }

  // SIGKILL to the group (or the child alone), and to the rest of its session when it leads
  // one. Caller holds the mutex.
  int kill_locked() {
    if (reaped) {
      forget_group_locked();
      return 0;  // the id may belong to someone else now
    }
    int err = 0;
    // After an exit seen the group may be empty (ESRCH) or hold only the zombie: no error then.
    const bool whole_group = own_group && reach == KillReach::Group;
    if (::kill(whole_group ? -pid : pid, SIGKILL) != 0 && errno != ESRCH && !exited) err = errno;
    // Unreaped, the leader keeps its session id reserved: members still found are its own.
    if (session_leader && reach == KillReach::Group) kill_session_members(pid);
    forget_group_locked();
    return err;
  }
};

Child::Child(std::shared_ptr<State> s) : state_(std::move(s)) {}
Child::Child(Child&&) noexcept = default;

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    if (state_ && !state_->detached) kill_group();
    state_ = std::move(other.state_);
    stdin_ = std::move(other.stdin_);
    stdout_ = std::move(other.stdout_);
    stderr_ = std::move(other.stderr_);
  }
  return *this;
}

Child::~Child() {
  if (state_ && !state_->detached) kill_group();
}

pid_t Child::pid() const { return state_->pid; }
std::unique_ptr<PipeWriter>& Child::stdin_pipe() { return stdin_; }
std::unique_ptr<PipeReader>& Child::stdout_pipe() { return stdout_; }
std::unique_ptr<PipeReader>& Child::stderr_pipe() { return stderr_; }

std::optional<ExitStatus> Child::try_wait() {
  std::lock_guard lock(state_->mutex);
  return state_->peek_locked();
}

ExitStatus Child::wait_blocking() {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->exited || state_->reaped) return state_->exited.value_or(ExitStatus{});
  }
  // Blocks without the lock, so kill_group() from another thread is not held up.
  siginfo_t info{};
  int rc;
  do {
    rc = ::waitid(P_PID, static_cast<id_t>(state_->pid), &info, WEXITED | WNOWAIT);
  } while (rc < 0 && errno == EINTR);
  std::lock_guard lock(state_->mutex);
  if (rc == 0 && !state_->exited) state_->exited = status_from(info);
  return state_->exited.value_or(ExitStatus{});
}

asio::awaitable<ExitStatus> Child::wait() {
  auto state = state_;
  if (auto s = try_wait()) co_return *s;
  auto ex = co_await asio::this_coro::executor;
  int dup = ::fcntl(state->pidfd, F_DUPFD_CLOEXEC, 0);
  if (dup < 0) co_return wait_blocking();
  asio::posix::stream_descriptor d(ex, dup);
  for (;;) {
    co_await d.async_wait(asio::posix::descriptor_base::wait_read, asio::use_awaitable);
    std::lock_guard lock(state->mutex);
    if (auto s = state->peek_locked()) co_return *s;
    if (state->reaped) co_return state->exited.value_or(ExitStatus{});
  }
}

ExitStatus Child::kill_group() {
  std::lock_guard lock(state_->mutex);
  state_->kill_locked();
  return state_->reap_locked();
}

std::expected<void, std::string> Child::kill() {
  std::lock_guard lock(state_->mutex);
  if (int err = state_->kill_locked(); err != 0) return std::unexpected(os_error_text(err));
  return {};
}

std::optional<ExitStatus> Child::wait_for(std::chrono::milliseconds timeout) {
  if (auto s = try_wait()) return s;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->reaped) return state_->exited.value_or(ExitStatus{});
  }
  // The pidfd is readable once the child has ended; the State (and so the descriptor) lives as
  // long as this object.
  pollfd fd{state_->pidfd, POLLIN, 0};
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    const int rc = ::poll(&fd, 1, static_cast<int>(std::max<std::int64_t>(0, left.count())));
    if (rc < 0 && errno == EINTR) continue;
    break;
  }
  return try_wait();
}

pid_t Child::release() {
  std::shared_ptr<State> state = std::move(state_);
  stdin_.reset();
  stdout_.reset();
  stderr_.reset();
  std::lock_guard lock(state->mutex);
  state->detached = true;  // nothing here ends or reaps it any more
  state->forget_group_locked();
  return state->pid;
}

bool Child::signal(int sig) {
  std::lock_guard lock(state_->mutex);
  if (state_->reaped) return false;
  return ::kill(state_->pid, sig) == 0;
}

void Child::set_kill_reach(KillReach reach) {
  std::lock_guard lock(state_->mutex);
  state_->reach = reach;
  // What the child starts may outlive it now, as it may outlive a job it breaks away from.
  if (reach == KillReach::Process) state_->forget_group_locked();
}

KillReach Child::kill_reach() const {
  std::lock_guard lock(state_->mutex);
  return state_->reach;
}

void Child::detach() {
  std::shared_ptr<State> state = state_;
  {
    std::lock_guard lock(state->mutex);
    state->forget_group_locked();  // left to run on
    if (state->detached || state->reaped) {
      state->detached = true;
      return;
    }
    state->detached = true;
  }
  std::thread([state] {
    int raw = 0;
    pid_t r;
    do {
      r = ::waitpid(state->pid, &raw, 0);
    } while (r < 0 && errno == EINTR);
    std::lock_guard lock(state->mutex);
    if (r == state->pid && !state->exited) state->exited = status_from_wait(raw);
    state->reaped = true;
  }).detach();
}

// ---- spawn

std::expected<Child, std::string> spawn(const Command& cmd) {
  auto child = try_spawn(cmd);
  if (!child) return std::unexpected(os_error_text(child.error().value()));
  return std::move(*child);
}

std::expected<Child, std::error_code> try_spawn(const Command& cmd) {
  auto failure = [](int e) { return std::unexpected(std::error_code(e, std::system_category())); };
  if (cmd.argv.empty()) return failure(EINVAL);
  // A NUL byte would silently cut an argument, a variable or the folder short.
  auto has_nul = [](std::string_view s) { return s.find('\0') != std::string_view::npos; };
  bool nul = cmd.cwd && has_nul(cmd.cwd->native());
  for (const auto& a : cmd.argv) nul = nul || has_nul(a);
  for (const auto& [k, v] : cmd.env_changes)
    nul = nul || has_nul(k) || k.find('=') != std::string::npos || k.empty() || (v && has_nul(*v));
  if (nul) return failure(EINVAL);
  if (cmd.session_terminal && ::fcntl(*cmd.session_terminal, F_GETFD) < 0) return failure(EBADF);

  // Resolve the program and prepare every byte the child needs before forking.
  std::string program;
  if (!cmd.search_path || cmd.argv[0].find('/') != std::string::npos) {
    program = cmd.argv[0];
  } else {
    auto path = child_path_value(cmd);
    auto found = path ? find_program(cmd.argv[0], *path) : std::nullopt;
    if (!found) return failure(ENOENT);
    program = found->string();
  }
  std::vector<char*> argv;
  for (const auto& a : cmd.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> env_strings = build_environment(cmd);
  std::vector<char*> envp;
  for (auto& e : env_strings) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string cwd = cmd.cwd ? cmd.cwd->string() : std::string();

  // Standard streams: child ends (made >= 3) and parent ends, all close-on-exec.
  int child_fds[3] = {-1, -1, -1};
  int parent_fds[3] = {-1, -1, -1};
  auto cleanup = [&] {
    for (int i = 0; i < 3; ++i) {
      close_fd(child_fds[i]);
      close_fd(parent_fds[i]);
    }
  };
  const Stdio modes[3] = {cmd.in, cmd.out, cmd.err};
  for (int i = 0; i < 3; ++i) {
    if (modes[i] == Stdio::Null) {
      child_fds[i] = ::open("/dev/null", O_RDWR | O_CLOEXEC);
      if (child_fds[i] < 0) {
        int e = errno;
        cleanup();
        return failure(e);
      }
    } else if (modes[i] == Stdio::Descriptor) {
      // A copy of the caller's descriptor, already above the standard streams.
      const int given = i == 0 ? cmd.in_fd : i == 1 ? cmd.out_fd : cmd.err_fd;
      child_fds[i] = given < 0 ? -1 : ::fcntl(given, F_DUPFD_CLOEXEC, 3);
      if (child_fds[i] < 0) {
        int e = given < 0 ? EBADF : errno;
        cleanup();
        return failure(e);
      }
    } else if (modes[i] == Stdio::Pipe) {
      int p[2];
      if (::pipe2(p, O_CLOEXEC) != 0) {
        int e = errno;
        cleanup();
        return failure(e);
      }
      // stdin: the child reads p[0]; stdout/stderr: the child writes p[1].
      child_fds[i] = i == 0 ? p[0] : p[1];
      parent_fds[i] = i == 0 ? p[1] : p[0];
    }
    child_fds[i] = above_stdio(child_fds[i]);
    if (modes[i] != Stdio::Inherit && child_fds[i] < 0) {
      int e = errno;
      cleanup();
      return failure(e);
    }
  }

  std::expected<Child, std::error_code> result = std::unexpected(std::error_code());
  Spawner::instance().run([&] {
    int err_pipe[2];
    if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
      result = failure(errno);
      return;
    }
    sigset_t all, old;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &old);
    ChildStart start{err_pipe[1], err_pipe[0],   ::getpid(),  child_fds,  &cmd, cmd.cwd ? cwd.c_str() : nullptr,
                     program.c_str(), argv.data(), envp.data()};
    pid_t pid = start_child(start);
    int fork_errno = errno;
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    ::close(err_pipe[1]);
    if (pid < 0) {
      ::close(err_pipe[0]);
      result = failure(fork_errno);
      return;
    }
    // Recorded before the program runs, so nothing it starts escapes a crash of this one.
    std::optional<std::string> group_record;
    const bool own_group = cmd.own_process_group || cmd.session_terminal.has_value();
    if (own_group && cmd.kill_on_parent_death) group_record = detail::record_group(pid, cmd.session_terminal.has_value());
    // The error pipe closes on a successful exec; otherwise it carries the child's errno.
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
      if (group_record) detail::forget_group(*group_record);
      result = failure(child_errno);
      return;
    }
    auto state = std::make_shared<Child::State>();
    state->group_record = std::move(group_record);
    state->pid = pid;
    state->own_group = cmd.own_process_group || cmd.session_terminal.has_value();
    state->session_leader = cmd.session_terminal.has_value();
    state->pidfd = pidfd_open(pid);
    if (state->pidfd < 0) {
      int e = errno;
      std::lock_guard lock(state->mutex);
      state->kill_locked();
      state->reap_locked();
      result = failure(e);
      return;
    }
    result = Child(std::move(state));
  });

  for (int i = 0; i < 3; ++i) close_fd(child_fds[i]);
  if (!result) {
    for (int i = 0; i < 3; ++i) close_fd(parent_fds[i]);
    return result;
  }
  if (parent_fds[0] >= 0) result->stdin_ = std::make_unique<PipeWriter>(parent_fds[0]);
  if (parent_fds[1] >= 0) result->stdout_ = std::make_unique<PipeReader>(parent_fds[1]);
  if (parent_fds[2] >= 0) result->stderr_ = std::make_unique<PipeReader>(parent_fds[2]);
  return result;
}

}  // namespace base::process
