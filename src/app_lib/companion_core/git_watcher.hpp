#pragma once
// The git watcher: keeps one GitHub frame of the service up to date with a repository on this
// computer. A watch reports the checked-out (or viewed) branch with its base branch and the
// commits the base lacks, polls the repository's pull requests and workflow runs every 30
// seconds until gh has failed three times, reports pull requests that became merged, and posts
// the branch names to the service's branch sync at every branch change. Every reading comes
// from git_watcher_readers.
//
// The message router handles the start frames (frame context, start key, branch override,
// repository root) and asks its neighbours for the watch; `Watcher` is what those neighbours
// keep: at most one running watch, started by run_project_watch and stopped by stop_watchers.
//
//   auto watcher = std::make_shared<git_watcher::Watcher>(sender, executor, api_url, token);
//   auto task = watcher->run_project_watch(std::move(settings), std::move(root), viewed);
//   co_await watcher->stop_watchers();
//
// Threads: a watch is one task on the executor it was started on; its steps run one after
// another. Watcher's members may be called from any thread. The branch override is read under
// its asynchronous lock during step 1 of every iteration (git included) and written by the
// router under the same lock.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "app_lib/companion_core/git_watcher_readers.hpp"
#include "app_lib/companion_core/message_router/context.hpp"
#include "app_lib/companion_core/ws_client/sender.hpp"

namespace base::async {
class Clock;
}
namespace base::net {
class TlsContext;
}

namespace app_lib::companion_core::git_watcher {

using Value = nlohmann::json;
using ProjectScope = message_router::StartScope;

inline constexpr std::string_view kTarget = "app_lib::companion_core::git_watcher";
inline constexpr std::chrono::seconds kIterationPause{3};
inline constexpr std::chrono::seconds kPollInterval{30};
inline constexpr unsigned kGhFailureLimit = 3;
inline constexpr std::chrono::seconds kBranchSyncLimit{10};
inline constexpr std::string_view kUnknownBranch = "unknown";

// The fixed inputs of one watch.
struct WatchConfig {
  ProjectScope scope;
  std::string frame_id;             // echoed in every frame.update; may be empty
  std::filesystem::path repo_root;  // every git and gh run of the watch runs here
  std::string default_base_branch;  // from the start frame ("main" when it had none)
  std::string api_url;              // the running companion's service address
  std::string token;                // the running companion's account token; never logged
};

// The settings the router hands over, with the repository root it found and the running
// companion's service address and token.
WatchConfig watch_config(const message_router::WatchSettings& settings, std::string repo_root, std::string api_url,
                         std::string token);

// What a watch reads time from and runs; tests inject a manual clock and fake programs.
struct WatchEnv {
  base::async::Clock* clock = nullptr;  // pauses, the poll interval, ages, the sync limit; null: real
  readers::Programs programs;
  std::shared_ptr<base::net::TlsContext> tls;  // the branch sync's trust; null: the system's
};

// Hands one frame to the service link; failures are the link's business (a watch ignores them).
using SendFrame = std::function<boost::asio::awaitable<void>(Value frame)>;
SendFrame link_sender(ws_client::sender::WsSender sender);

// ---- frames

// Sets `project_id` or `space_id` of an object to the scope's id; any other value is unchanged.
Value insert_scope_id(Value value, const ProjectScope& scope);
// {"type": "frame.update", "data": {cwd, content, frame_id, project_id | space_id}}.
Value build_frame_update(const ProjectScope& scope, const std::string& frame_id, const std::string& folder,
                         Value content);
// {"type": "pr.merged", "data": {base_branch, head_branch, pr_number, pr_title, pr_url, scope id}}.
Value build_pr_merged_frame(const ProjectScope& scope, const Value& pull_request);
// JSON equality where numbers are equal only with the same kind (unsigned, signed, floating).
bool same_json(const Value& a, const Value& b);

// ---- the watch

// One branch-sync post with its logging; no request without branch names.
boost::asio::awaitable<void> sync_branches(WatchConfig config, WatchEnv env);
// The body of a watch task: never returns by itself; ends when its task is cancelled.
boost::asio::awaitable<void> run_project_watch(WatchConfig config, SendFrame send,
                                               std::shared_ptr<message_router::ViewedBranch> viewed, WatchEnv env);

// Starts a watch task on `executor`. Aborting the handle (or dropping its last copy) stops the
// task at its next suspension point.
std::shared_ptr<message_router::WatchTask> run_watch(WatchConfig config, ws_client::sender::WsSender sender,
                                                     std::shared_ptr<message_router::ViewedBranch> viewed,
                                                     boost::asio::any_io_executor executor, WatchEnv env = {});

// The running-watch slot of one companion run.
class Watcher {
 public:
  Watcher(ws_client::sender::WsSender sender, boost::asio::any_io_executor executor, std::string api_url,
          std::string token, WatchEnv env = {});

  // Stops the watch still held, if any, then starts and holds the watch of these settings.
  std::shared_ptr<message_router::WatchTask> run_project_watch(message_router::WatchSettings settings,
                                                               std::string repo_root,
                                                               std::shared_ptr<message_router::ViewedBranch> viewed);
  // Takes the held watch and aborts it; nothing when none runs. Never fails.
  boost::asio::awaitable<void> stop_watchers();
  // Whether a watch is held (tests).
  bool running() const;

 private:
  ws_client::sender::WsSender sender_;
  boost::asio::any_io_executor executor_;
  std::string api_url_;
  std::string token_;
  WatchEnv env_;
  // Never held across a suspension: taking and swapping the handle is all it guards.
  mutable std::mutex mutex_;
  std::shared_ptr<message_router::WatchTask> running_;
};

}  // namespace app_lib::companion_core::git_watcher
