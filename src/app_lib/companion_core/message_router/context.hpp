#pragma once
// What the message router works with: the shared context that the companion run builds once
// (RouterContext), the outbound side it answers through, and the seams to the subsystems that
// own the work of some arms (direct sessions, git watchers, runtime refresh, presentation
// delivery, the Claude app's starts, the one-shot refinement, the execution trace).
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/async/mutex.hpp"

namespace base::async {
class Clock;
}
namespace app_lib::companion_core::cli_runner {
class AgentRunner;
struct MemoryContext;
}  // namespace app_lib::companion_core::cli_runner
namespace app_lib::companion_core::directory_gate {
class DirectoryGate;
}

namespace app_lib::companion_core::message_router {

using Value = nlohmann::json;

inline constexpr std::string_view kTarget = "app_lib::companion_core::message_router";

// The service side: every answer of the router and its works goes through send_frame.
class Outbound {
 public:
  virtual ~Outbound() = default;
  // Sends one frame; a failed write is reported by the sender itself.
  virtual boost::asio::awaitable<void> send_frame(Value frame) = 0;
  // execution.terminal.ack: the terminal-delivery state's acknowledge with the frame's data.
  virtual void acknowledge_terminal(const Value& data) = 0;
};

// The project or space scope of a start.
struct StartScope {
  enum class Kind { None, Project, Space };
  Kind kind = Kind::None;
  std::string id;
  bool operator==(const StartScope&) const = default;
};

// The latest git working folder announced for the GitHub frame.
struct GithubFrameWorkspace {
  struct Entry {
    std::string cwd;
    StartScope scope;
    bool operator==(const Entry&) const = default;
  };
  base::async::AsyncMutex mutex;
  std::optional<Entry> value;  // touched only while `mutex` is held
};

// What a git watcher watches.
struct WatchSettings {
  StartScope scope;
  std::string frame_id;
  std::string cwd;
  std::string default_base_branch;
  std::shared_ptr<cli_runner::MemoryContext> memory;
};

// The branch a watched frame shows, shared with the running watcher.
struct ViewedBranch {
  base::async::AsyncMutex mutex;
  std::optional<std::string> branch;
};

// A running watcher task.
class WatchTask {
 public:
  virtual ~WatchTask() = default;
  virtual void abort() = 0;
};

// The companion run's git watcher registry: one frame is watched at a time.
struct GitWatcherRegistry {
  struct Target {
    std::string frame_id;
    std::string cwd;
    bool operator==(const Target&) const = default;
  };
  base::async::AsyncMutex target_mutex;
  std::optional<Target> target;
  std::shared_ptr<ViewedBranch> viewed = std::make_shared<ViewedBranch>();
  base::async::AsyncMutex task_mutex;
  std::shared_ptr<WatchTask> task;
};

// The neighbouring subsystems whose work some arms start. Detached operations start their own
// task and return at once; they report to the service through their own sender.
class Neighbours {
 public:
  virtual ~Neighbours() = default;

  // Direct sessions.
  virtual void direct_session_start_or_send(std::string child_path, std::shared_ptr<cli_runner::MemoryContext> memory,
                                            Value data, bool start) = 0;
  virtual void direct_session_stop(std::string child_path, Value data) = 0;
  virtual void direct_session_approval_decision(std::string child_path, Value data) = 0;
  virtual void direct_session_watch(std::string child_path, Value data) = 0;
  // Ends what direct sessions keep running between turns (the shared OpenCode server): the
  // companion's teardown.
  virtual boost::asio::awaitable<void> stop_direct_sessions() = 0;
  // workspace.inspect: inspects the folder and answers "workspace.inspect.result".
  virtual void workspace_inspect(Value data) = 0;
  // Re-detection of the agent runtimes; publishes what it finds.
  virtual void refresh_runtimes(std::string child_path, std::string opencode_path, bool force_metadata,
                                bool auth_only, std::optional<std::string> target_type) = 0;
  // One print-mode run of Claude Code that answers "task.refined".
  virtual void refine_task_one_shot(std::string program, std::string prompt, std::string child_path,
                                    std::string request_id) = 0;
  // direct_session.find_app_start: the Claude app start lookup with its time-limited watch.
  virtual void find_app_start(Value data) = 0;

  // Git watchers.
  virtual boost::asio::awaitable<void> stop_watchers() = 0;
  virtual std::shared_ptr<WatchTask> run_project_watch(WatchSettings settings, std::string repo_root,
                                                       std::shared_ptr<ViewedBranch> viewed) = 0;

  // presentation.delivery_failed with its identity and reason: records the failure in the pending
  // delivery and its receipt (see presentation_failure.hpp for the receipt rules).
  virtual boost::asio::awaitable<void> presentation_delivery_failed(std::string presentation_id,
                                                                    std::string execution_id, std::string reason) = 0;

  // Execution trace mark.
  virtual void trace_checkpoint(const std::string& execution_id, std::string_view mark) = 0;
};

// Built once by the companion run; read-only for the router and every work it starts.
struct RouterContext {
  std::string child_path;     // PATH-style folder list in which agent programs are looked for
  std::string opencode_path;  // the OpenCode program in the resources folder
  std::shared_ptr<Outbound> outbound;
  std::shared_ptr<cli_runner::AgentRunner> runner;
  std::shared_ptr<GitWatcherRegistry> git_watchers = std::make_shared<GitWatcherRegistry>();
  std::shared_ptr<GithubFrameWorkspace> github_workspace = std::make_shared<GithubFrameWorkspace>();
  std::shared_ptr<directory_gate::DirectoryGate> gate;
  std::shared_ptr<Neighbours> neighbours;

  // The clock of the git runs' time limit; null: the real clock.
  base::async::Clock* clock = nullptr;
  // The git program and the limit of one run (the group is killed when it passes).
  std::string git_program = "git";
  std::chrono::milliseconds git_limit{10'000};

  base::async::Clock& time() const;
};

}  // namespace app_lib::companion_core::message_router
