#pragma once
// The signed-in user's projects, kept in memory for the web UI: a list younger than 30 s is
// reused, concurrent callers share one request, and an answer that belongs to a replaced account,
// token or cache state is refused. The bearer goes only to a service address this build accepts,
// and no redirect is followed with it.
//
// One ProjectsCache per process (managed shell state). Every function may be called from any
// task; the state changes only under its asynchronous lock, which is never held while a request
// is on the network or while a caller waits for another's outcome.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "app_lib/projects_cache/project.hpp"
#include "base/async/mutex.hpp"

namespace base::async {
class Clock;
}
namespace shell {
class App;
}

namespace app_lib::projects_cache {

inline constexpr std::chrono::seconds kFreshFor{30};
inline constexpr std::string_view kChangedEvent = "korvel://projects-changed";
inline constexpr std::string_view kNoToken = "no auth token";
inline constexpr std::string_view kRetired = "project request belongs to a retired account session";
inline constexpr std::string_view kCredentialsChanged = "project credentials changed during request";
inline constexpr std::string_view kChannelClosed = "channel closed";

using Outcome = std::expected<void, std::string>;
using TokenRead = std::function<std::expected<std::optional<std::string>, std::string>()>;
using Notify = std::function<void()>;

// One fetch's outcome: one message, any number of waiters, closed when every publisher is gone
// without one.
class OutcomeChannel;
class Publisher {
 public:
  explicit Publisher(std::shared_ptr<OutcomeChannel> channel);
  Publisher(Publisher&&) noexcept = default;
  Publisher& operator=(Publisher&&) noexcept = default;
  ~Publisher();
  void publish(Outcome outcome);
  std::shared_ptr<OutcomeChannel> channel() const { return channel_; }

 private:
  std::shared_ptr<OutcomeChannel> channel_;
};

struct CacheState {
  std::vector<Project> projects;
  std::optional<std::pair<std::string, std::string>> credentials;  // (API base without "/", token)
  std::optional<std::chrono::steady_clock::time_point> fetched_at;
  std::uint64_t generation = 0;
  std::optional<Publisher> in_flight;
};

class ProjectsCache {
 public:
  struct Options {
    const base::async::Clock* clock = nullptr;  // null: the real clock
    std::chrono::milliseconds timeout{30'000};
    // The API base (trailing "/" removed) when the bearer may go there, else the refusal text.
    std::function<std::expected<std::string, std::string>(std::string_view api_url)> check_address;
  };
  explicit ProjectsCache(Options options);
  // A cache that sends its bearer nowhere (every address refused); the program's is built by
  // build_http_client.
  ProjectsCache();

  const base::async::Clock& clock() const { return *clock_; }
  const Options& options() const { return options_; }
  base::async::AsyncMutex& lock() { return lock_; }
  CacheState& state() { return state_; }  // only with lock() held

 private:
  Options options_;
  const base::async::Clock* clock_;
  base::async::AsyncMutex lock_;
  CacheState state_;
};

// The program's cache: the real clock, the release channel's service addresses.
std::shared_ptr<ProjectsCache> build_http_client(const shell::App& app);

// With the lock held.
void reset_cache(CacheState& state, std::optional<std::pair<std::string, std::string>> credentials);
void bind_credentials(CacheState& state, std::string_view api_url, const std::string& token);
Outcome commit_fetch(CacheState& state, std::uint64_t generation, bool token_unchanged,
                     std::expected<std::vector<Project>, std::string> result, std::chrono::steady_clock::time_point now);

boost::asio::awaitable<std::expected<nlohmann::ordered_json, std::string>> get_projects(
    std::shared_ptr<ProjectsCache> cache, TokenRead load_token, std::string api_url);
boost::asio::awaitable<Outcome> ensure_projects_fresh(std::shared_ptr<ProjectsCache> cache, TokenRead load_token,
                                                      Notify notify, std::string api_url);
boost::asio::awaitable<void> invalidate_and_notify(std::shared_ptr<ProjectsCache> cache, Notify notify);
boost::asio::awaitable<void> reset_for_account(std::shared_ptr<ProjectsCache> cache);

// GET <base>/api/v1/projects/.
boost::asio::awaitable<std::expected<std::vector<Project>, std::string>> list_projects(const ProjectsCache& cache,
                                                                                     std::string api_url,
                                                                                     std::string token);
// PATCH <base>/api/v1/projects/<id, percent-encoded>/ with the body; the project of the answer.
boost::asio::awaitable<std::expected<Project, std::string>> update_project(const ProjectsCache& cache,
                                                                         std::string api_url, std::string token,
                                                                         std::string project_id, nlohmann::json body);
// POST base + "/api/v1/projects/" with {"name": name}: the created project ("createProject ..."
// texts on failure).
boost::asio::awaitable<std::expected<Project, std::string>> create_project(const ProjectsCache& cache,
                                                                         std::string api_url, std::string token,
                                                                         std::string name);
// DELETE base + "/api/v1/projects/<id>/" (the service archives it); no body is read
// ("archiveProject ..." texts on failure).
boost::asio::awaitable<std::expected<void, std::string>> delete_project(const ProjectsCache& cache, std::string api_url,
                                                                        std::string token, std::string project_id);

// A path segment with everything but unreserved characters percent-encoded.
std::string encode_path_segment(std::string_view text);

}  // namespace app_lib::projects_cache
