#pragma once
// Agent child processes. Every agent program is started through base::process in a process
// group of its own and bound to end with this program (the stand-in for a kill-on-close job);
// AgentChild shares one started child between its runtime entry and the tasks that end it, and
// ends the whole group. PendingChild keeps a just-started child until the start hands it to its
// runtime entry; dropped before that, it ends the child's whole tree.
//
// Threading: AgentChild's methods may be called from any thread; kill_process_tree awaits on the
// caller's executor.
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/process/process.hpp"

namespace app_lib::companion_core::cli_runner {

inline constexpr std::string_view kProcessTarget = "app_lib::companion_core::cli_runner::process_windows";

enum class ChildState { Running, Exited, Undetermined };

class AgentChild {
 public:
  explicit AgentChild(base::process::Child child);
  ~AgentChild();  // a child still held ends with its group

  pid_t pid() const { return pid_; }
  // Asked without waiting.
  ChildState state();
  // Alive unless it is known to have exited (an undetermined state counts as alive).
  bool alive() { return state() != ChildState::Exited; }
  // The exit status once the child is known to have exited (asked without waiting).
  std::optional<base::process::ExitStatus> exit_status();
  // The pipes, taken out once by the transport and the stderr drain.
  std::unique_ptr<base::process::PipeWriter> take_stdin();
  std::unique_ptr<base::process::PipeReader> take_stdout();
  std::unique_ptr<base::process::PipeReader> take_stderr();
  // Ends the child's whole process group and waits until the child has exited; never fails,
  // idempotent.
  boost::asio::awaitable<void> kill_process_tree();

 private:
  std::mutex mutex_;
  std::optional<base::process::Child> child_;
  pid_t pid_ = 0;
  std::optional<base::process::ExitStatus> exit_;
};

// Owns a spawned child until it is released to a runtime entry.
class PendingChild {
 public:
  explicit PendingChild(std::shared_ptr<AgentChild> child) : child_(std::move(child)) {}
  PendingChild(PendingChild&&) noexcept = default;
  PendingChild& operator=(PendingChild&&) noexcept = default;
  ~PendingChild();
  // The child, handed over; throws std::logic_error "pending child already released" when taken.
  std::shared_ptr<AgentChild> release();
  AgentChild& get();

 private:
  std::shared_ptr<AgentChild> child_;
};

// The agent's environment is the prepared one alone: nothing is inherited from this program, and
// the SSH and GPG agent variables are never passed on.
base::process::Command& apply_prepared_env(base::process::Command& command,
                                           const std::unordered_map<std::string, std::string>& env);

// Copies an agent's standard error into the debug log, one line at a time, each not-blank line
// with `prefix` ("[cli stderr] ", "[server stderr] "); reads to the end whatever the log level,
// so the child never stalls on a full pipe. Ends at the end of the stream or the first error.
// Every occurrence of a text of `secrets` (the run's tokens) is written as "[redacted]".
boost::asio::awaitable<void> drain_agent_stderr(std::unique_ptr<base::process::PipeReader> err, std::string prefix,
                                                std::vector<std::string> secrets = {});
// `line` with every occurrence of a non-empty secret replaced by "[redacted]".
std::string redact_secrets(std::string line, const std::vector<std::string>& secrets);

}  // namespace app_lib::companion_core::cli_runner
