#include "app_lib/companion_core/runtime_refresh.hpp"

#include <algorithm>
#include <limits>

#include "app_lib/companion_core/adapter_bridge_resources.hpp"
#include "app_lib/companion_core/runtime_metadata.hpp"
#include "app_lib/companion_core/runtime_models.hpp"
#include "app_lib/companion_core/runtime_versions.hpp"
#include "base/async/clock.hpp"
#include "base/async/mutex.hpp"
#include "base/async/runtime.hpp"
#include <boost/asio/error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/system_error.hpp>
#include "base/log.hpp"
#include "base/text/utf8.hpp"

namespace app_lib::companion_core::runtime_refresh {

namespace {

using nlohmann::json;

boost::asio::awaitable<void> send_to_link(const RuntimeStore& store, const WsSender& sender, json frame) {
  if (store.send) {
    auto sending = store.send(sender, std::move(frame));
    co_await std::move(sending);
    co_return;
  }
  auto sending = ws_client::sender::send_frame(sender, std::move(frame));
  co_await std::move(sending);  // a failed delivery is followed by the next whole picture
}

boost::asio::awaitable<void> tracked_run(std::shared_ptr<RuntimeStore> store, RefreshRequest request,
                                         std::shared_ptr<std::atomic<bool>> finished) {
  struct Mark {
    std::shared_ptr<std::atomic<bool>> flag;
    ~Mark() { flag->store(true); }
  } mark{std::move(finished)};
  auto running = refresh_run(std::move(store), std::move(request));
  co_await std::move(running);
}

// The metadata pass itself, run while holding metadata_running.
boost::asio::awaitable<void> metadata_pass(std::shared_ptr<RuntimeStore> shared, const std::string& path_env) {
  RuntimeStore& store = *shared;
  store.metadata_pending.store(false);
  const bool force = store.force_metadata.exchange(false);
  const auto runtimes = store.snapshot();
  runtime_metadata::Cache cache = runtime_metadata::load_cache();
  bool changed = false;
  for (const auto& record : runtimes) {
    auto stamp = runtime_metadata::file_stamp(record.runtime_id, record.path);
    if (!stamp) continue;
    auto it = cache.find(*stamp);
    const std::uint64_t now = runtime_metadata::unix_seconds(store.settings().time());
    if (!force && it != cache.end() && runtime_metadata::is_fresh(it->second, record.type, now)) continue;
    auto probing = runtime_metadata::refresh_metadata(record, path_env, cache, store.settings());
    auto entry = co_await std::move(probing);
    cache.insert_or_assign(*stamp, std::move(entry));
    changed = true;
  }
  if (!changed) co_return;
  runtime_metadata::prune_cache(cache);
  runtime_metadata::save_cache(cache);
  if (auto sender = store.sender()) {
    auto publishing = publish_runtimes(shared, *sender);
    co_await std::move(publishing);
  }
}

}  // namespace

void refresh_runtimes(std::shared_ptr<RuntimeStore> store, WsSender sender, std::string path_env,
                      std::string starter_path, bool force_metadata, bool auth_only,
                      std::optional<std::string> target_type) {
  store->set_sender(std::move(sender));
  if (force_metadata) store->force_metadata.store(true);
  RefreshRequest request{std::move(path_env), std::move(starter_path), std::move(target_type), auth_only};
  if (!store->begin_request(request)) return;
  auto finished = std::make_shared<std::atomic<bool>>(false);
  auto executor = store->executor ? store->executor : base::async::default_runtime().executor();
  // On a strand of its own: the run's probes go side by side through Asio's awaitable operators,
  // whose groups may not complete on one thread while another is still starting them.
  base::async::spawn(boost::asio::make_strand(executor), tracked_run(store, std::move(request), finished), kTarget);
  store->add_run(std::move(finished));
}

void refresh_runtimes(WsSender sender, std::string path_env, std::string starter_path, bool force_metadata,
                      bool auth_only, std::optional<std::string> target_type) {
  refresh_runtimes(runtime_detect::runtime_store(), std::move(sender), std::move(path_env), std::move(starter_path),
                   force_metadata, auth_only, std::move(target_type));
}

namespace {

// Detection of one request, the store and publication.
boost::asio::awaitable<void> carry_out(std::shared_ptr<RuntimeStore> store, const RefreshRequest& request) {
  if (request.auth_only && request.target_type) {
    auto detecting = runtime_detect::detect_runtime_by_type(request.path_env, *request.target_type, store->settings());
    auto found = co_await std::move(detecting);
    if (found)
      store->upsert_runtime(std::move(*found));
    else
      store->remove_runtime_type(*request.target_type);
  } else {
    const std::uint64_t seen = store->generation();
    auto detecting = runtime_detect::detect_runtimes(request.path_env, request.starter_path, {},
                                                     runtime_detect::user_runtimes_flag(), store->settings());
    auto detected = co_await std::move(detecting);
    store->store_detected(std::move(detected), seen);
  }
  if (auto sender = store->sender()) {
    auto publishing = publish_runtimes(store, *sender);
    co_await std::move(publishing);
  }
}

}  // namespace

boost::asio::awaitable<void> refresh_run(std::shared_ptr<RuntimeStore> store, RefreshRequest request) {
  std::optional<std::string> metadata_path_env;
  std::string last_path_env;
  for (;;) {
    // A failure of one request must not leave the slot taken: the run goes on with the next one.
    try {
      auto carrying = carry_out(store, request);
      co_await std::move(carrying);
    } catch (const boost::system::system_error& e) {
      if (e.code() == boost::asio::error::operation_aborted) throw;  // the run is being stopped
      base::log::warn(kTarget, "runtime refresh failed: {}", e.what());
    } catch (const std::exception& e) {
      base::log::warn(kTarget, "runtime refresh failed: {}", e.what());
    }
    if (!request.auth_only || store->force_metadata.load()) metadata_path_env = request.path_env;
    last_path_env = request.path_env;
    auto next = store->next_request();
    if (!next) break;
    request = std::move(*next);
  }
  if (!metadata_path_env && !store->force_metadata.load()) co_return;
  auto refreshing = metadata_refresh(store, metadata_path_env.value_or(last_path_env));
  co_await std::move(refreshing);
}

boost::asio::awaitable<void> metadata_refresh(std::shared_ptr<RuntimeStore> store, std::string path_env) {
  store->metadata_pending.store(true);
  if (store->metadata_running.exchange(true)) co_return;
  for (;;) {
    try {
      auto passing = metadata_pass(store, path_env);
      co_await std::move(passing);
    } catch (...) {
      store->metadata_running.store(false);  // a stopped task leaves the way free for the next pass
      throw;
    }
    store->metadata_running.store(false);
    if (!store->force_metadata.load() && !store->metadata_pending.load()) co_return;
    if (store->metadata_running.exchange(true)) co_return;
  }
}

std::uint64_t next_refresh_delay(const std::vector<RuntimeStatus>& runtimes, std::uint64_t now) {
  const runtime_metadata::Cache cache = runtime_metadata::load_cache();
  std::optional<std::uint64_t> best;
  for (const auto& record : runtimes) {
    auto stamp = runtime_metadata::file_stamp(record.runtime_id, record.path);
    if (!stamp) continue;
    std::uint64_t delay = kStaleRetrySeconds;
    auto it = cache.find(*stamp);
    if (it != cache.end() && runtime_metadata::is_fresh(it->second, record.type, now))
      delay = it->second.checked_at + runtime_metadata::kFreshSeconds - now;
    best = best ? std::min(*best, delay) : delay;
  }
  return best.value_or(kStaleRetrySeconds);
}

boost::asio::awaitable<void> periodic_refresh(std::shared_ptr<RuntimeStore> store, WsSender sender,
                                              std::string path_env, std::string starter_path) {
  auto& clock = store->settings().time();
  for (;;) {
    const auto runtimes = store->snapshot();
    const std::uint64_t delay = next_refresh_delay(runtimes, runtime_metadata::unix_seconds(clock));
    auto sleeping = clock.sleep_for(std::chrono::seconds(delay));
    co_await std::move(sleeping);
    refresh_runtimes(store, sender, path_env, starter_path, false, false, std::nullopt);
  }
}

void apply_cached_versions(std::vector<RuntimeStatus>& runtimes) {
  const runtime_metadata::Cache cache = runtime_metadata::load_cache();
  for (auto& record : runtimes) {
    auto stamp = runtime_metadata::file_stamp(record.runtime_id, record.path);
    if (!stamp) continue;
    auto it = cache.find(*stamp);
    if (it == cache.end()) continue;
    record.version = it->second.version;
    record.latest_version = it->second.latest_version;
    record.update_available = runtime_versions::update_available(record.version, record.latest_version);
  }
}

json refreshed_frame(const std::vector<RuntimeStatus>& runtimes) {
  return json{{"type", "runtime.refreshed"}, {"data", runtime_models::model_catalog(runtimes)}};
}

boost::asio::awaitable<void> publish_runtimes(std::shared_ptr<RuntimeStore> store, WsSender sender) {
  if (!store->populated()) co_return;
  auto runtimes = store->snapshot();
  apply_cached_versions(runtimes);
  json frame = refreshed_frame(runtimes);
  auto sending = send_to_link(*store, sender, std::move(frame));
  co_await std::move(sending);
  base::log::info(kDetectTarget, "Runtime detection: {} CLI(s) found", runtimes.size());
}

std::expected<RuntimePaths, std::string> resource_runtime_paths(
    const std::expected<std::filesystem::path, std::string>& resource_dir) {
  if (!resource_dir) return std::unexpected("resource directory unavailable: " + resource_dir.error());
  RuntimePaths out;
  out.path_env = adapter_bridge::run_search_path(*resource_dir);
  out.starter_path = base::text::decode_utf8_lossy(adapter_bridge::opencode_program(*resource_dir).native());
  return out;
}

namespace {

struct OnboardingCache {
  base::async::AsyncMutex mutex;
  struct Entry {
    std::vector<RuntimeStatus> runtimes;
    base::async::Clock::TimePoint detected_at;
    bool include_user = false;
  };
  std::optional<Entry> entry;  // touched only while `mutex` is held
};

OnboardingCache& onboarding_cache() {
  static OnboardingCache* cache = new OnboardingCache();
  return *cache;
}

}  // namespace

void reset_onboarding_cache() { onboarding_cache().entry.reset(); }

boost::asio::awaitable<std::expected<std::string, std::string>> onboarding_detect_local_runtimes(
    std::shared_ptr<RuntimeStore> store, std::expected<RuntimePaths, std::string> paths, bool include_user,
    std::optional<std::string> target_type) {
  using Result = std::expected<std::string, std::string>;
  auto& clock = store->settings().time();
  if (!target_type) {
    auto& cache = onboarding_cache();
    auto locking = cache.mutex.lock();
    auto guard = co_await std::move(locking);
    if (cache.entry && cache.entry->include_user == include_user &&
        clock.now() - cache.entry->detected_at <= kOnboardingCacheAge) {
      auto copy = cache.entry->runtimes;
      co_return runtime_detect::runtime_summary_json(copy, runtime_detect::choose_default_runtime(copy));
    }
    if (!paths) co_return Result(std::unexpected(paths.error()));
    if (include_user) runtime_detect::set_user_runtimes_flag();
    auto detecting = runtime_detect::detect_runtimes(paths->path_env, paths->starter_path, {}, include_user,
                                                     store->settings());
    auto detected = co_await std::move(detecting);
    cache.entry = OnboardingCache::Entry{detected, clock.now(), include_user};
    co_return runtime_detect::runtime_summary_json(detected, runtime_detect::choose_default_runtime(detected));
  }
  if (!paths) co_return Result(std::unexpected(paths.error()));
  if (*target_type != "claude_cli" && *target_type != "codex_cli" && *target_type != "opencode_cli")
    co_return Result(std::unexpected(std::string("Unknown runtime type")));
  auto detecting = runtime_detect::detect_runtime_by_type(paths->path_env, *target_type, store->settings());
  auto found = co_await std::move(detecting);
  auto sender = store->sender();
  if (found)
    store->upsert_runtime(*found);
  else
    store->remove_runtime_type(*target_type);
  if (sender) {
    auto publishing = publish_runtimes(store, *sender);
    co_await std::move(publishing);
  }
  std::vector<RuntimeStatus> list;
  if (found) list.push_back(std::move(*found));
  const std::string default_runtime = list.empty() ? std::string() : list.front().type;
  co_return runtime_detect::runtime_summary_json(list, default_runtime);
}

}  // namespace app_lib::companion_core::runtime_refresh
