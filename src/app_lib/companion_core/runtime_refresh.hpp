#pragma once
// Keeping the service's picture of the agent programs current: refresh requests (merged and
// queued), the refresh run that works them off (detection, the store, publication), the metadata
// pass after it (versions and models of stale executables, the cache, publication again), the
// periodic refresh, the frame `runtime.refreshed`, and the onboarding detection command.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "app_lib/companion_core/runtime_detect.hpp"
#include "app_lib/companion_core/ws_client/sender.hpp"

namespace app_lib::companion_core::runtime_refresh {

using runtime_detect::RefreshRequest;
using runtime_detect::RuntimeStatus;
using runtime_detect::RuntimeStore;
using ws_client::sender::WsSender;

inline constexpr std::string_view kDetectTarget = "app_lib::companion_core::runtime_detect";
inline constexpr std::string_view kTarget = "app_lib::companion_core::runtime_refresh";
inline constexpr std::uint64_t kStaleRetrySeconds = 60;
inline constexpr std::chrono::milliseconds kOnboardingCacheAge{500};

// Turns a wish into a request; starts a run when none works. Never waits for detection.
void refresh_runtimes(std::shared_ptr<RuntimeStore> store, WsSender sender, std::string path_env,
                      std::string starter_path, bool force_metadata, bool auth_only,
                      std::optional<std::string> target_type);
// The same on the process's store.
void refresh_runtimes(WsSender sender, std::string path_env, std::string starter_path, bool force_metadata,
                      bool auth_only, std::optional<std::string> target_type);

// The refresh run of a request that became current (what refresh_runtimes starts).
boost::asio::awaitable<void> refresh_run(std::shared_ptr<RuntimeStore> store, RefreshRequest request);
// The metadata pass entry: returns at once when another pass runs (which then runs once more).
boost::asio::awaitable<void> metadata_refresh(std::shared_ptr<RuntimeStore> store, std::string path_env);

// Seconds until the first detected executable's cache entry goes stale (60 when one has none or
// a stale one, or when no record has a stamp).
std::uint64_t next_refresh_delay(const std::vector<RuntimeStatus>& runtimes, std::uint64_t now);
// Sleeps the delay and asks for a refresh, for ever.
boost::asio::awaitable<void> periodic_refresh(std::shared_ptr<RuntimeStore> store, WsSender sender,
                                              std::string path_env, std::string starter_path);

// Versions from the metadata cache, whatever the entries' age.
void apply_cached_versions(std::vector<RuntimeStatus>& runtimes);
// Sends one `runtime.refreshed` once the store is populated.
boost::asio::awaitable<void> publish_runtimes(std::shared_ptr<RuntimeStore> store, WsSender sender);
nlohmann::json refreshed_frame(const std::vector<RuntimeStatus>& runtimes);

// The search list and the OpenCode starter's path of a resource folder.
struct RuntimePaths {
  std::string path_env;
  std::string starter_path;
};
std::expected<RuntimePaths, std::string> resource_runtime_paths(
    const std::expected<std::filesystem::path, std::string>& resource_dir);

// The onboarding detection: the whole list (a 500 ms cache serves bursts) or one kind (stored
// and published). The answer is the summary's JSON text.
boost::asio::awaitable<std::expected<std::string, std::string>> onboarding_detect_local_runtimes(
    std::shared_ptr<RuntimeStore> store, std::expected<RuntimePaths, std::string> paths, bool include_user,
    std::optional<std::string> target_type);
// Forgets the onboarding cache (tests).
void reset_onboarding_cache();

}  // namespace app_lib::companion_core::runtime_refresh
