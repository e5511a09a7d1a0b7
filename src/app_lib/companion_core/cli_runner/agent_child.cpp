#include "app_lib/companion_core/cli_runner/agent_child.hpp"

#include <stdexcept>

#include "base/log.hpp"
#include "base/process/pipe.hpp"

namespace app_lib::companion_core::cli_runner {

namespace {

constexpr std::string_view kStderrTarget = "app_lib::companion_core::cli_runner";

bool stderr_line_blank(std::string_view line) {
  for (char c : line)
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n' && c != '\f' && c != '\v') return false;
  return true;
}

}  // namespace

AgentChild::AgentChild(base::process::Child child) : child_(std::move(child)) { pid_ = child_->pid(); }

AgentChild::~AgentChild() = default;  // base::process::Child ends its group and reaps it

ChildState AgentChild::state() {
  std::lock_guard lock(mutex_);
  if (exit_) return ChildState::Exited;
  if (!child_) return ChildState::Undetermined;
  try {
    if (auto status = child_->try_wait()) {
      exit_ = *status;
      return ChildState::Exited;
    }
    return ChildState::Running;
  } catch (...) {
    return ChildState::Undetermined;
  }
}

std::optional<base::process::ExitStatus> AgentChild::exit_status() {
  if (state() != ChildState::Exited) return std::nullopt;
  std::lock_guard lock(mutex_);
  return exit_;
}

std::unique_ptr<base::process::PipeWriter> AgentChild::take_stdin() {
  std::lock_guard lock(mutex_);
  return child_ ? std::move(child_->stdin_pipe()) : nullptr;
}

std::unique_ptr<base::process::PipeReader> AgentChild::take_stdout() {
  std::lock_guard lock(mutex_);
  return child_ ? std::move(child_->stdout_pipe()) : nullptr;
}

std::unique_ptr<base::process::PipeReader> AgentChild::take_stderr() {
  std::lock_guard lock(mutex_);
  return child_ ? std::move(child_->stderr_pipe()) : nullptr;
}

boost::asio::awaitable<void> AgentChild::kill_process_tree() {
  std::optional<base::process::Child> taken;
  {
    std::lock_guard lock(mutex_);
    taken.swap(child_);
  }
  if (!taken) co_return;
  (void)taken->kill();  // SIGKILL to the whole group; the exit is observed below
  base::process::ExitStatus status;
  try {
    auto waiting = taken->wait();
    status = co_await std::move(waiting);
  } catch (...) {
    status = taken->kill_group();
  }
  {
    std::lock_guard lock(mutex_);
    if (!exit_) exit_ = status;
  }
  taken.reset();  // reaps
}

PendingChild::~PendingChild() {
  // Still held: the child's group ends with the last reference (base::process::Child).
  child_.reset();
}

std::shared_ptr<AgentChild> PendingChild::release() {
  if (!child_) throw std::logic_error("pending child already released");
  return std::move(child_);
}

AgentChild& PendingChild::get() {
  if (!child_) throw std::logic_error("pending child already released");
  return *child_;
}

std::string redact_secrets(std::string line, const std::vector<std::string>& secrets) {
  static constexpr std::string_view kMask = "[redacted]";
  for (const auto& secret : secrets) {
    if (secret.empty()) continue;
    for (std::size_t at = line.find(secret); at != std::string::npos; at = line.find(secret, at + kMask.size()))
      line.replace(at, secret.size(), kMask);
  }
  return line;
}

boost::asio::awaitable<void> drain_agent_stderr(std::unique_ptr<base::process::PipeReader> err, std::string prefix,
                                                std::vector<std::string> secrets) {
  if (!err) co_return;
  constexpr std::size_t kLineLimit = 8 * 1024;
  for (;;) {
    std::optional<std::string> line;
    try {
      auto reading = err->read_line(kLineLimit);
      line = co_await std::move(reading);
    } catch (...) {
      co_return;
    }
    if (!line) co_return;
    if (!line->empty() && line->back() == '\r') line->pop_back();
    if (stderr_line_blank(*line) || !base::log::enabled(base::log::Level::Debug, kStderrTarget)) continue;
    base::log::debug(kStderrTarget, "{}{}", prefix, redact_secrets(std::move(*line), secrets));
  }
}

base::process::Command& apply_prepared_env(base::process::Command& command,
                                           const std::unordered_map<std::string, std::string>& env) {
  command.clear_environment();
  for (const auto& [key, value] : env) {
    if (key == "SSH_AUTH_SOCK" || key == "SSH_AGENT_PID" || key == "GPG_AGENT_INFO") continue;
    command.set_env(key, value);
  }
  return command;
}

}  // namespace app_lib::companion_core::cli_runner
