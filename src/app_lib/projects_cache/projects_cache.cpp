#include "app_lib/projects_cache/projects_cache.hpp"

#include <mutex>

#include <fmt/format.h>
#include <openssl/crypto.h>

#include "app_lib/companion_core/image_content/account.hpp"
#include "app_lib/local_image_assets/identity.hpp"
#include "base/async/clock.hpp"
#include "base/async/event.hpp"
#include "base/net/error.hpp"
#include "base/net/http.hpp"
#include "shell/app.hpp"

namespace app_lib::projects_cache {

using Clock = std::chrono::steady_clock;

class OutcomeChannel {
 public:
  void add_publisher() {
    std::lock_guard lock(mutex_);
    ++publishers_;
  }
  void drop_publisher() {
    bool close = false;
    {
      std::lock_guard lock(mutex_);
      close = --publishers_ == 0 && !outcome_;
      if (close) outcome_ = Outcome(std::unexpected(std::string(kChannelClosed)));
    }
    if (close) done_.set();
  }
  void publish(Outcome outcome) {
    {
      std::lock_guard lock(mutex_);
      if (outcome_) return;
      outcome_ = std::move(outcome);
    }
    done_.set();
  }
  boost::asio::awaitable<Outcome> wait() {
    auto waiting = done_.wait();
    co_await std::move(waiting);
    std::lock_guard lock(mutex_);
    co_return *outcome_;
  }

 private:
  std::mutex mutex_;
  int publishers_ = 0;
  std::optional<Outcome> outcome_;
  base::async::Event done_;
};

Publisher::Publisher(std::shared_ptr<OutcomeChannel> channel) : channel_(std::move(channel)) {
  channel_->add_publisher();
}
Publisher::~Publisher() {
  if (channel_) channel_->drop_publisher();
}
void Publisher::publish(Outcome outcome) {
  if (channel_) channel_->publish(std::move(outcome));
}

ProjectsCache::ProjectsCache(Options options)
    : options_(std::move(options)), clock_(options_.clock ? options_.clock : &base::async::real_clock()) {}

ProjectsCache::ProjectsCache()
    : ProjectsCache(Options{nullptr, std::chrono::milliseconds(30'000),
                            [](std::string_view) -> std::expected<std::string, std::string> {
                              return std::unexpected(std::string(companion_core::image_content::kAddressMismatch));
                            }}) {}

std::shared_ptr<ProjectsCache> build_http_client(const shell::App& app) {
  ProjectsCache::Options options;
  options.check_address = [addresses = companion_core::image_content::channel_service_addresses(app)](
                              std::string_view api_url) -> std::expected<std::string, std::string> {
    companion_core::image_content::Services services;
    services.service_addresses = addresses;
    return companion_core::image_content::local_image_api_base(services, api_url);
  };
  return std::make_shared<ProjectsCache>(std::move(options));
}

namespace {

std::string trim_slashes(std::string_view url) {
  std::string out(url);
  while (!out.empty() && out.back() == '/') out.pop_back();
  return out;
}

bool same_text(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::expected<std::string, std::string> read_token(const TokenRead& load_token) {
  if (!load_token) return std::unexpected(std::string(kNoToken));
  auto stored = load_token();
  if (!stored) return std::unexpected(std::move(stored.error()));
  if (!*stored) return std::unexpected(std::string(kNoToken));
  return std::move(**stored);
}

// The address the bearer may go to: the trimmed base when this build accepts it.
std::expected<std::string, std::string> checked_base(const ProjectsCache& cache, std::string_view api_url) {
  const std::string base = trim_slashes(api_url);
  if (!cache.options().check_address) return base;
  auto checked = cache.options().check_address(base);
  if (!checked) return std::unexpected(std::move(checked.error()));
  if (*checked != base) return std::unexpected(std::string(companion_core::image_content::kAddressMismatch));
  return base;
}

base::net::Headers headers_for(std::string_view token) {
  return {{std::string(local_image_assets::identity::kProtocolHeader),
           std::string(local_image_assets::identity::kProtocolVersion)},
          {"Authorization", "Bearer " + std::string(token)}};
}

base::net::RequestOptions request_options(const ProjectsCache& cache) {
  base::net::RequestOptions options;
  options.timeout = cache.options().timeout;
  options.max_redirects = 0;
  return options;
}

}  // namespace

std::string encode_path_segment(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                       c == '.' || c == '_' || c == '~';
    if (plain && !(text == "." || text == "..")) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

void reset_cache(CacheState& state, std::optional<std::pair<std::string, std::string>> credentials) {
  ++state.generation;
  state.credentials = std::move(credentials);
  state.projects.clear();
  state.fetched_at.reset();
  state.in_flight.reset();
}

void bind_credentials(CacheState& state, std::string_view api_url, const std::string& token) {
  const std::string base = trim_slashes(api_url);
  if (state.credentials && state.credentials->first == base && same_text(state.credentials->second, token)) return;
  reset_cache(state, std::pair(base, token));
}

Outcome commit_fetch(CacheState& state, std::uint64_t generation, bool token_unchanged,
                     std::expected<std::vector<Project>, std::string> result, Clock::time_point now) {
  if (state.generation != generation) return std::unexpected(std::string(kRetired));
  if (!token_unchanged) {
    reset_cache(state, std::nullopt);
    return std::unexpected(std::string(kCredentialsChanged));
  }
  state.in_flight.reset();
  if (!result) return std::unexpected(std::move(result.error()));
  state.projects = std::move(*result);
  state.fetched_at = now;
  return {};
}

boost::asio::awaitable<std::expected<nlohmann::ordered_json, std::string>> get_projects(
    std::shared_ptr<ProjectsCache> cache, TokenRead load_token, std::string api_url) {
  auto token = read_token(load_token);
  if (!token) co_return std::unexpected(std::move(token.error()));
  std::vector<Project> copy;
  {
    auto locking = cache->lock().lock();
    auto guard = co_await std::move(locking);
    bind_credentials(cache->state(), api_url, *token);
    copy = cache->state().projects;
  }
  co_return serialize_projects(copy);
}

boost::asio::awaitable<Outcome> ensure_projects_fresh(std::shared_ptr<ProjectsCache> cache, TokenRead load_token,
                                                      Notify notify, std::string api_url) {
  auto token = read_token(load_token);
  if (!token) co_return Outcome(std::unexpected(std::move(token.error())));
  std::optional<Publisher> mine;
  std::shared_ptr<OutcomeChannel> joined;
  std::uint64_t generation = 0;
  {
    auto locking = cache->lock().lock();
    auto guard = co_await std::move(locking);
    auto& state = cache->state();
    bind_credentials(state, api_url, *token);
    if (state.fetched_at) {
      const auto age = std::chrono::duration_cast<std::chrono::seconds>(cache->clock().now() - *state.fetched_at);
      if (age < kFreshFor) co_return Outcome{};
    }
    if (state.in_flight) {
      joined = state.in_flight->channel();
    } else {
      auto channel = std::make_shared<OutcomeChannel>();
      mine.emplace(channel);
      state.in_flight.emplace(channel);
      generation = state.generation;
    }
  }
  if (joined) {
    auto waiting = joined->wait();
    co_return co_await std::move(waiting);
  }

  auto listing = list_projects(*cache, api_url, *token);
  auto result = co_await std::move(listing);
  bool unchanged = false;
  if (load_token) {
    auto again = load_token();
    unchanged = again && *again && same_text(**again, *token);
  }
  Outcome outcome;
  {
    auto locking = cache->lock().lock();
    auto guard = co_await std::move(locking);
    outcome = commit_fetch(cache->state(), generation, unchanged, std::move(result), cache->clock().now());
  }
  mine->publish(outcome);
  if (outcome && notify) notify();
  co_return outcome;
}

boost::asio::awaitable<void> invalidate_and_notify(std::shared_ptr<ProjectsCache> cache, Notify notify) {
  {
    auto locking = cache->lock().lock();
    auto guard = co_await std::move(locking);
    auto credentials = cache->state().credentials;
    reset_cache(cache->state(), std::move(credentials));
  }
  if (notify) notify();
}

boost::asio::awaitable<void> reset_for_account(std::shared_ptr<ProjectsCache> cache) {
  auto locking = cache->lock().lock();
  auto guard = co_await std::move(locking);
  reset_cache(cache->state(), std::nullopt);
}

boost::asio::awaitable<std::expected<std::vector<Project>, std::string>> list_projects(const ProjectsCache& cache,
                                                                                     std::string api_url,
                                                                                     std::string token) {
  using Result = std::expected<std::vector<Project>, std::string>;
  auto base = checked_base(cache, api_url);
  if (!base) co_return Result(std::unexpected("listProjects request failed: " + base.error()));
  auto asking = base::net::request("GET", *base + "/api/v1/projects/", headers_for(token), {}, request_options(cache));
  auto answer = co_await std::move(asking);
  if (!answer) {
    // A body cut short by the time limit or the size limit is a failure to read the body.
    if (answer.error().kind == base::net::ErrorKind::TooLarge)
      co_return Result(std::unexpected("listProjects parse: " + answer.error().message));
    co_return Result(std::unexpected("listProjects request failed: " + answer.error().message));
  }
  if (!answer->ok()) co_return Result(std::unexpected("listProjects " + base::net::status_line_text(answer->status)));
  auto list = read_project_list(answer->body);
  if (!list) co_return Result(std::unexpected("listProjects parse: " + list.error()));
  co_return Result(std::move(*list));
}

boost::asio::awaitable<std::expected<Project, std::string>> update_project(const ProjectsCache& cache,
                                                                         std::string api_url, std::string token,
                                                                         std::string project_id, nlohmann::json body) {
  using Result = std::expected<Project, std::string>;
  auto base = checked_base(cache, api_url);
  if (!base) co_return Result(std::unexpected("updateProject failed: " + base.error()));
  auto headers = headers_for(token);
  headers.emplace_back("Content-Type", "application/json");
  auto asking = base::net::request("PATCH", *base + "/api/v1/projects/" + encode_path_segment(project_id) + "/",
                                   std::move(headers), body.dump(), request_options(cache));
  auto answer = co_await std::move(asking);
  if (!answer) {
    if (answer.error().kind == base::net::ErrorKind::TooLarge)
      co_return Result(std::unexpected("updateProject parse: " + answer.error().message));
    co_return Result(std::unexpected("updateProject failed: " + answer.error().message));
  }
  if (!answer->ok()) co_return Result(std::unexpected("updateProject " + base::net::status_line_text(answer->status)));
  auto project = read_project(answer->body);
  if (!project) co_return Result(std::unexpected("updateProject parse: " + project.error()));
  co_return Result(std::move(*project));
}

boost::asio::awaitable<std::expected<Project, std::string>> create_project(const ProjectsCache& cache,
                                                                         std::string api_url, std::string token,
                                                                         std::string name) {
  using Result = std::expected<Project, std::string>;
  auto base = checked_base(cache, api_url);
  if (!base) co_return Result(std::unexpected("createProject failed: " + base.error()));
  auto headers = headers_for(token);
  headers.emplace_back("Content-Type", "application/json");
  const nlohmann::json body = {{"name", std::move(name)}};
  auto asking = base::net::request("POST", *base + "/api/v1/projects/", std::move(headers), body.dump(),
                                   request_options(cache));
  auto answer = co_await std::move(asking);
  if (!answer) {
    if (answer.error().kind == base::net::ErrorKind::TooLarge)
      co_return Result(std::unexpected("createProject parse: " + answer.error().message));
    co_return Result(std::unexpected("createProject failed: " + answer.error().message));
  }
  if (!answer->ok()) co_return Result(std::unexpected("createProject " + base::net::status_line_text(answer->status)));
  auto project = read_project(answer->body);
  if (!project) co_return Result(std::unexpected("createProject parse: " + project.error()));
  co_return Result(std::move(*project));
}

boost::asio::awaitable<std::expected<void, std::string>> delete_project(const ProjectsCache& cache, std::string api_url,
                                                                        std::string token, std::string project_id) {
  using Result = std::expected<void, std::string>;
  auto base = checked_base(cache, api_url);
  if (!base) co_return Result(std::unexpected("archiveProject failed: " + base.error()));
  auto asking = base::net::request("DELETE", *base + "/api/v1/projects/" + encode_path_segment(project_id) + "/",
                                   headers_for(token), std::string(), request_options(cache));
  auto answer = co_await std::move(asking);
  if (!answer) co_return Result(std::unexpected("archiveProject failed: " + answer.error().message));
  if (!answer->ok()) co_return Result(std::unexpected("archiveProject " + base::net::status_line_text(answer->status)));
  co_return Result{};
}

}  // namespace app_lib::projects_cache
