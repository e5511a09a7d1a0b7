#include "peers/child_process.hpp"

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

extern char** environ;

namespace peers {
namespace {

struct Stream {
  int fd = -1;
  std::string buffer;
  bool eof = false;
};

// Reads what is there within the deadline; false on timeout.
bool fill(Stream& s, std::chrono::steady_clock::time_point deadline) {
  if (s.eof) return true;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  if (left.count() < 0) return false;
  pollfd p{s.fd, POLLIN, 0};
  int r = ::poll(&p, 1, static_cast<int>(left.count()));
  if (r < 0 && errno == EINTR) return true;
  if (r <= 0) return false;
  char chunk[4096];
  ssize_t n = ::read(s.fd, chunk, sizeof chunk);
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) return true;
  if (n <= 0) {
    s.eof = true;
    return true;
  }
  s.buffer.append(chunk, static_cast<std::size_t>(n));
  return true;
}

std::string read_line(Stream& s, std::chrono::milliseconds timeout, const char* name) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto pos = s.buffer.find('\n');
    if (pos != std::string::npos) {
      std::string line = s.buffer.substr(0, pos);
      s.buffer.erase(0, pos + 1);
      return line;
    }
    if (s.eof) {
      throw WaitTimeout(fmt::format("{} ended before a whole line; rest: \"{}\"", name, s.buffer));
    }
    if (!fill(s, deadline)) {
      throw WaitTimeout(fmt::format("no line on {} within {} ms; so far: \"{}\"", name,
                                    timeout.count(), s.buffer));
    }
  }
}

std::string read_bytes(Stream& s, std::size_t count, std::chrono::milliseconds timeout, const char* name) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (s.buffer.size() < count) {
    if (s.eof) throw WaitTimeout(fmt::format("{} ended after {} of {} bytes", name, s.buffer.size(), count));
    if (!fill(s, deadline)) throw WaitTimeout(fmt::format("no {} bytes on {} within {} ms", count, name, timeout.count()));
  }
  std::string bytes = s.buffer.substr(0, count);
  s.buffer.erase(0, count);
  return bytes;
}

std::string read_to_end(Stream& s, std::chrono::milliseconds timeout, const char* name) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!s.eof) {
    if (!fill(s, deadline)) {
      throw WaitTimeout(fmt::format("{} did not end within {} ms", name, timeout.count()));
    }
  }
  return std::exchange(s.buffer, {});
}

std::string find_program(const std::string& name, const std::string& path_env) {
  if (name.find('/') != std::string::npos) return name;
  std::size_t start = 0;
  while (start <= path_env.size()) {
    auto end = path_env.find(':', start);
    if (end == std::string::npos) end = path_env.size();
    std::string dir = path_env.substr(start, end - start);
    if (!dir.empty()) {
      std::string candidate = dir + "/" + name;
      std::error_code ec;
      if (std::filesystem::is_regular_file(candidate, ec) && ::access(candidate.c_str(), X_OK) == 0) {
        return candidate;
      }
    }
    start = end + 1;
  }
  throw std::runtime_error("program not found on PATH: " + name);
}

void make_pipe(int fds[2]) {
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
}

}  // namespace

struct ChildProcess::Impl {
  pid_t pid = -1;
  int stdin_fd = -1;
  Stream out;
  Stream err;
  std::thread reaper;
  std::mutex m;
  std::condition_variable cv;
  std::optional<int> status;
};

ChildProcess::ChildProcess(Options options) : impl_(std::make_unique<Impl>()) {
  static std::once_flag ignore_sigpipe;
  std::call_once(ignore_sigpipe, [] { std::signal(SIGPIPE, SIG_IGN); });
  if (options.argv.empty()) throw std::runtime_error("no program to start");

  std::vector<std::string> env_strings;
  for (char** e = environ; *e; ++e) {
    std::string_view entry(*e);
    auto name = entry.substr(0, entry.find('='));
    bool replaced = false;
    for (const auto& [key, value] : options.env) replaced = replaced || key == name;
    if (!replaced) env_strings.emplace_back(entry);
  }
  std::string path_env = std::getenv("PATH") ? std::getenv("PATH") : "";
  for (const auto& [key, value] : options.env) {
    env_strings.push_back(key + "=" + value);
    if (key == "PATH") path_env = value;
  }
  std::string program = find_program(options.argv[0], path_env);

  int in[2], out[2], err[2];
  make_pipe(in);
  make_pipe(out);
  make_pipe(err);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
  if (!options.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.cwd.c_str());

  std::vector<char*> argv;
  for (auto& a : options.argv) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : env_strings) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  if (rc != 0) {
    ::close(in[1]);
    ::close(out[0]);
    ::close(err[0]);
    throw std::runtime_error(fmt::format("cannot start {}: {}", program, std::strerror(rc)));
  }
  impl_->pid = pid;
  impl_->stdin_fd = in[1];
  impl_->out.fd = out[0];
  impl_->err.fd = err[0];
  impl_->reaper = std::thread([impl = impl_.get()] {
    // Wait without reaping first, so kill() (under the lock) never hits a reused pid.
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(impl->pid), &info, WEXITED | WNOWAIT) < 0 &&
           errno == EINTR) {
    }
    std::lock_guard lock(impl->m);
    int status = 0;
    while (::waitpid(impl->pid, &status, 0) < 0 && errno == EINTR) {
    }
    impl->status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    impl->cv.notify_all();
  });
}

ChildProcess::~ChildProcess() {
  {
    std::lock_guard lock(impl_->m);
    if (!impl_->status) ::kill(impl_->pid, SIGKILL);
  }
  impl_->reaper.join();
  close_stdin();
  ::close(impl_->out.fd);
  ::close(impl_->err.fd);
}

pid_t ChildProcess::pid() const { return impl_->pid; }

void ChildProcess::write_stdin(std::string_view text) {
  while (!text.empty() && impl_->stdin_fd >= 0) {
    ssize_t n = ::write(impl_->stdin_fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error(fmt::format("writing to the child failed: {}", std::strerror(errno)));
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

void ChildProcess::close_stdin() {
  if (impl_->stdin_fd >= 0) ::close(impl_->stdin_fd);
  impl_->stdin_fd = -1;
}

std::string ChildProcess::read_stdout_bytes(std::size_t count, std::chrono::milliseconds timeout) {
  return read_bytes(impl_->out, count, timeout, "standard output");
}

std::string ChildProcess::read_stdout_line(std::chrono::milliseconds timeout) {
  return read_line(impl_->out, timeout, "standard output");
}

std::string ChildProcess::read_stderr_line(std::chrono::milliseconds timeout) {
  return read_line(impl_->err, timeout, "standard error");
}

std::string ChildProcess::read_stdout_to_end(std::chrono::milliseconds timeout) {
  return read_to_end(impl_->out, timeout, "standard output");
}

std::string ChildProcess::read_stderr_to_end(std::chrono::milliseconds timeout) {
  return read_to_end(impl_->err, timeout, "standard error");
}

void ChildProcess::kill(int signal) {
  std::lock_guard lock(impl_->m);
  if (!impl_->status) ::kill(impl_->pid, signal);
}

int ChildProcess::wait(std::chrono::milliseconds timeout) {
  std::unique_lock lock(impl_->m);
  if (!impl_->cv.wait_for(lock, timeout, [&] { return impl_->status.has_value(); })) {
    throw WaitTimeout(fmt::format("the child {} did not end within {} ms", impl_->pid,
                                  timeout.count()));
  }
  return *impl_->status;
}

}  // namespace peers
