#include "app_lib/companion_core/git_watcher.hpp"

#include <map>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "base/async/clock.hpp"
#include "base/async/runtime.hpp"
#include "base/async/stop.hpp"
#include "base/json/text.hpp"
#include "base/log.hpp"
#include "base/net/http.hpp"
#include "base/text/utf8.hpp"
#include "app_lib/companion_core/agent_token.hpp"
#include "app_lib/companion_core/message_router_support.hpp"
#include "app_lib/companion_core/ws_client/ws_client.hpp"

namespace app_lib::companion_core::git_watcher {

namespace {

namespace asio = boost::asio;
using base::async::Clock;

constexpr std::string_view kBranchSyncPath = "/companion/branches-sync/";

// The memory of one watch loop; fresh with every watch.
struct WatchState {
  std::optional<std::string> last_branch;
  std::map<std::string, std::string> pr_statuses;  // url -> status of the previous poll
  std::optional<Clock::TimePoint> last_poll;
  std::optional<Value> last_content;
  unsigned gh_failures = 0;
};

// What one iteration works with.
struct Watch {
  const WatchConfig& config;
  const SendFrame& send;
  message_router::ViewedBranch& viewed;
  const WatchEnv& env;
  Clock& clock;
  std::string folder;  // the repository folder as text, as the frames carry it
  WatchState state;
};

asio::awaitable<void> send_on_link(ws_client::sender::WsSender sender, Value frame) {
  auto sending = ws_client::sender::send_frame(sender, std::move(frame));
  (void)co_await std::move(sending);
}

Clock& clock_of(const WatchEnv& env) { return env.clock ? *env.clock : base::async::real_clock(); }

std::string folder_text(const std::filesystem::path& folder) {
  return base::text::decode_utf8_lossy(folder.string());
}

bool is_cancellation(const boost::system::system_error& e) {
  return e.code() == asio::error::operation_aborted;
}

asio::awaitable<void> send_update(Watch& w, Value content) {
  Value frame = build_frame_update(w.config.scope, w.config.frame_id, w.folder, std::move(content));
  auto sending = w.send(std::move(frame));
  co_await std::move(sending);
}

// Step 1: the override when one is set, else the checked-out branch; the override's lock is held
// while git runs, so a view_branch frame waits for the reading.
asio::awaitable<std::optional<std::string>> read_branch(Watch& w) {
  auto locking = w.viewed.mutex.lock();
  auto guard = co_await std::move(locking);
  if (w.viewed.branch) co_return *w.viewed.branch;
  auto reading = readers::current_branch(w.config.repo_root, w.env.programs);
  co_return co_await std::move(reading);
}

// Step 2.2: the base of the branch's own pull request, else the configured default, else origin's.
asio::awaitable<std::string> base_branch(Watch& w, const std::string& name) {
  auto listing = readers::list_pull_requests(w.config.repo_root, name, w.env.programs, w.clock.system_now());
  auto prs = co_await std::move(listing);
  if (prs) {
    for (const Value& pr : *prs) {
      const Value& branch = pr.at("branch");
      const auto base = pr.find("base");
      if (branch.get_ref<const std::string&>() == name && base != pr.end() && base->is_string() &&
          !base->get_ref<const std::string&>().empty())
        co_return base->get<std::string>();
    }
  }
  if (!w.config.default_base_branch.empty()) co_return w.config.default_base_branch;
  auto asking = readers::origin_default_branch(w.config.repo_root, w.env.programs);
  co_return co_await std::move(asking);
}

// Step 2: a new branch (or none) is reported with its base and commits.
asio::awaitable<void> report_branch(Watch& w, const std::optional<std::string>& branch) {
  const std::string name = branch.value_or(std::string(kUnknownBranch));
  base::log::info(kTarget, "Git branch: {}", name);
  auto finding = base_branch(w, name);
  std::string base = co_await std::move(finding);
  auto reading = readers::recent_commits(w.config.repo_root, base, name, w.env.programs);
  auto commits = co_await std::move(reading);
  Value list = Value::array();
  for (const auto& commit : commits) list.push_back(readers::to_json(commit));
  auto sending = send_update(w, Value{{"branch", name}, {"base", std::move(base)}, {"commits", std::move(list)}});
  co_await std::move(sending);

  w.state.last_branch = branch;
  w.state.last_poll.reset();
  w.state.last_content.reset();
  if (!w.config.api_url.empty() && !w.config.token.empty()) {
    auto syncing = sync_branches(w.config, w.env);
    co_await std::move(syncing);
  }
}

bool poll_due(const WatchState& state, Clock::TimePoint now) {
  if (state.gh_failures >= kGhFailureLimit) return false;
  if (!state.last_poll) return true;
  return std::chrono::duration_cast<std::chrono::seconds>(now - *state.last_poll) >= kPollInterval;
}

// Step 4.3: a pull request whose status turned "merged" since the previous poll is reported once.
asio::awaitable<void> report_merges(Watch& w, const std::vector<Value>& prs) {
  std::map<std::string, std::string> statuses;
  for (const Value& pr : prs) {
    const auto url = pr.find("url");
    if (url == pr.end() || !url->is_string() || url->get_ref<const std::string&>().empty()) continue;
    const std::string& key = url->get_ref<const std::string&>();
    const auto status_it = pr.find("status");
    std::string status = status_it != pr.end() && status_it->is_string() ? status_it->get<std::string>() : std::string();
    const auto before = w.state.pr_statuses.find(key);
    const bool was_merged = before != w.state.pr_statuses.end() && before->second == "merged";
    statuses[key] = status;
    if (status == "merged" && !was_merged) {
      auto sending = w.send(build_pr_merged_frame(w.config.scope, pr));
      co_await std::move(sending);
      base::log::info(kTarget, "PR merge detected: {}", key);
    }
  }
  w.state.pr_statuses = std::move(statuses);
}

// Step 4: pull requests and workflow runs of the last branch.
asio::awaitable<void> poll_github(Watch& w) {
  const std::string branch = *w.state.last_branch;
  auto listing = readers::list_pull_requests(w.config.repo_root, branch, w.env.programs, w.clock.system_now());
  auto prs = co_await std::move(listing);
  if (!prs) {
    ++w.state.gh_failures;
    if (w.state.gh_failures >= kGhFailureLimit)
      base::log::warn(kTarget, "gh failed {} times, disabling PR/CI polling", w.state.gh_failures);
    co_return;
  }
  w.state.gh_failures = 0;
  auto merging = report_merges(w, *prs);
  co_await std::move(merging);

  Value content = Value::object();
  content["pr"] = Value(std::move(*prs));
  auto runs_listing = readers::list_workflow_runs(w.config.repo_root, branch, w.env.programs, w.clock.system_now());
  auto runs = co_await std::move(runs_listing);
  if (runs) content["actions"] = Value(std::move(*runs));
  if (w.state.last_content && same_json(*w.state.last_content, content)) co_return;
  w.state.last_content = content;
  auto sending = send_update(w, std::move(content));
  co_await std::move(sending);
}

asio::awaitable<void> iteration(Watch& w) {
  auto reading = read_branch(w);
  std::optional<std::string> branch = co_await std::move(reading);
  if (branch != w.state.last_branch) {
    auto reporting = report_branch(w, branch);
    co_await std::move(reporting);
  }
  const auto now = w.clock.now();
  if (!poll_due(w.state, now)) co_return;
  w.state.last_poll = now;
  if (!w.state.last_branch) co_return;
  auto polling = poll_github(w);
  co_await std::move(polling);
}

class WatchHandle final : public message_router::WatchTask {
 public:
  ~WatchHandle() override { stop_.request_stop(); }
  void abort() override { stop_.request_stop(); }
  base::async::StopToken token() const { return stop_.get_token(); }

 private:
  base::async::StopSource stop_;
};

asio::awaitable<void> until_aborted(base::async::StopToken token, asio::awaitable<void> body) {
  auto racing = base::async::until_stopped(std::move(token), std::move(body));
  (void)co_await std::move(racing);
}

}  // namespace

WatchConfig watch_config(const message_router::WatchSettings& settings, std::string repo_root, std::string api_url,
                         std::string token) {
  WatchConfig config;
  config.scope = settings.scope;
  config.frame_id = settings.frame_id;
  config.repo_root = std::filesystem::path(std::move(repo_root));
  config.default_base_branch = settings.default_base_branch;
  config.api_url = std::move(api_url);
  config.token = std::move(token);
  return config;
}

SendFrame link_sender(ws_client::sender::WsSender sender) {
  return [sender = std::move(sender)](Value frame) { return send_on_link(sender, std::move(frame)); };
}

Value insert_scope_id(Value value, const ProjectScope& scope) {
  if (value.is_object()) message_router_support::insert_scope_id(value, scope);
  return value;
}

Value build_frame_update(const ProjectScope& scope, const std::string& frame_id, const std::string& folder,
                         Value content) {
  Value data{{"frame_id", frame_id}, {"cwd", folder}, {"content", std::move(content)}};
  return Value{{"type", "frame.update"}, {"data", insert_scope_id(std::move(data), scope)}};
}

Value build_pr_merged_frame(const ProjectScope& scope, const Value& pull_request) {
  auto copy = [&](std::string_view key) -> Value {
    if (!pull_request.is_object()) return nullptr;
    const auto it = pull_request.find(key);
    return it == pull_request.end() ? Value(nullptr) : *it;
  };
  Value data{{"pr_url", copy("url")},
             {"pr_number", copy("number")},
             {"pr_title", copy("title")},
             {"head_branch", copy("branch")},
             {"base_branch", copy("base")}};
  return Value{{"type", "pr.merged"}, {"data", insert_scope_id(std::move(data), scope)}};
}

bool same_json(const Value& a, const Value& b) {
  if (a.type() != b.type()) return false;
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    for (auto ia = a.begin(), ib = b.begin(); ia != a.end(); ++ia, ++ib)
      if (ia.key() != ib.key() || !same_json(*ia, *ib)) return false;
    return true;
  }
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
      if (!same_json(a[i], b[i])) return false;
    return true;
  }
  return a == b;
}

asio::awaitable<void> sync_branches(WatchConfig config, WatchEnv env) {
  auto listing = readers::list_branches(config.repo_root, env.programs);
  std::vector<std::string> names = co_await std::move(listing);
  if (names.empty()) co_return;
  const std::string path = folder_text(config.repo_root);
  const std::size_t count = names.size();

  std::string url = agent_token::api_v1_url(config.api_url) + std::string(kBranchSyncPath);
  base::net::Headers headers{{std::string(ws_client::kProtocolHeader), std::string(ws_client::kProtocolValue)},
                             {"Authorization", "Bearer " + config.token},
                             {"Content-Type", "application/json"}};
  std::string body = base::json::dump(Value{{"path", path}, {"branches", std::move(names)}});
  base::net::StreamOptions options;
  options.connect_timeout = kBranchSyncLimit;
  options.tls = env.tls;
  // Only the status is awaited: the stream is closed without reading the body.
  auto opening = base::net::open_stream("POST", std::move(url), std::move(headers), std::move(body), options);
  auto timed = base::async::with_timeout(clock_of(env), kBranchSyncLimit, std::move(opening));
  auto outcome = co_await std::move(timed);
  if (!outcome) {
    base::log::warn(kTarget, "Branch sync for {} timed out", path);
    co_return;
  }
  if (!*outcome) {
    const base::net::Error& error = outcome->error();
    if (error.kind == base::net::ErrorKind::Cancelled) co_return;  // the watch is being stopped
    if (error.kind == base::net::ErrorKind::Timeout) base::log::warn(kTarget, "Branch sync for {} timed out", path);
    else base::log::warn(kTarget, "Branch sync for {} failed: {}", path, error.text());
    co_return;
  }
  const unsigned status = (*outcome)->status();
  if (status >= 200 && status <= 299) base::log::debug(kTarget, "Synced {} branches for {}", count, path);
  else base::log::warn(kTarget, "Branch sync for {} was refused: {}", path, status);
}

asio::awaitable<void> run_project_watch(WatchConfig config, SendFrame send,
                                        std::shared_ptr<message_router::ViewedBranch> viewed, WatchEnv env) {
  Watch w{config, send, *viewed, env, clock_of(env), folder_text(config.repo_root), {}};
  for (;;) {
    try {
      auto step = iteration(w);
      co_await std::move(step);
    } catch (const boost::system::system_error& e) {
      if (is_cancellation(e)) throw;
      base::log::warn(kTarget, "git watch step failed: {}", e.what());
    } catch (const std::exception& e) {
      base::log::warn(kTarget, "git watch step failed: {}", e.what());
    }
    auto pausing = w.clock.sleep_for(kIterationPause);
    co_await std::move(pausing);
  }
}

std::shared_ptr<message_router::WatchTask> run_watch(WatchConfig config, ws_client::sender::WsSender sender,
                                                     std::shared_ptr<message_router::ViewedBranch> viewed,
                                                     asio::any_io_executor executor, WatchEnv env) {
  auto handle = std::make_shared<WatchHandle>();
  auto body = run_project_watch(std::move(config), link_sender(std::move(sender)), std::move(viewed), std::move(env));
  base::async::spawn(executor, until_aborted(handle->token(), std::move(body)), kTarget);
  return handle;
}

Watcher::Watcher(ws_client::sender::WsSender sender, asio::any_io_executor executor, std::string api_url,
                 std::string token, WatchEnv env)
    : sender_(std::move(sender)),
      executor_(std::move(executor)),
      api_url_(std::move(api_url)),
      token_(std::move(token)),
      env_(std::move(env)) {}

std::shared_ptr<message_router::WatchTask> Watcher::run_project_watch(
    message_router::WatchSettings settings, std::string repo_root, std::shared_ptr<message_router::ViewedBranch> viewed) {
  auto task = run_watch(watch_config(settings, std::move(repo_root), api_url_, token_), sender_, std::move(viewed),
                        executor_, env_);
  std::shared_ptr<message_router::WatchTask> previous;
  {
    std::lock_guard lock(mutex_);
    previous = std::exchange(running_, task);
  }
  if (previous) previous->abort();
  return task;
}

asio::awaitable<void> Watcher::stop_watchers() {
  std::shared_ptr<message_router::WatchTask> taken;
  {
    std::lock_guard lock(mutex_);
    taken = std::move(running_);
    running_.reset();
  }
  if (taken) taken->abort();
  co_return;
}

bool Watcher::running() const {
  std::lock_guard lock(mutex_);
  return running_ != nullptr;
}

}  // namespace app_lib::companion_core::git_watcher
