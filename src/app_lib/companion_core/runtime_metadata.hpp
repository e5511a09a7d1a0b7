#pragma once
// The runtime metadata cache: what was last learnt of each agent executable (installed and newest
// version, model list), in `.korvel/runtime-metadata-v1.json` of the home folder, keyed by a file
// stamp (runtime id, canonical path, size, modification time) so a changed program is probed anew.
// Readers load the file at every use; only the metadata pass writes it, atomically.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/json/read.hpp"

namespace base::async {
class Clock;
}

namespace app_lib::companion_core::runtime_detect {
struct RuntimeStatus;
struct ProbeSettings;
}  // namespace app_lib::companion_core::runtime_detect

namespace app_lib::companion_core::runtime_metadata {

inline constexpr std::string_view kTarget = "app_lib::companion_core::runtime_metadata";
inline constexpr std::string_view kCacheFile = "runtime-metadata-v1.json";
inline constexpr std::size_t kMaxEntries = 32;
inline constexpr std::uint64_t kFreshSeconds = 86'400;
// The cache file is small; a larger one is not read.
inline constexpr std::size_t kMaxCacheBytes = 16 * 1024 * 1024;

struct Metadata {
  std::uint64_t checked_at = 0;  // seconds since 1970
  std::string version;
  std::optional<std::string> latest_version;
  std::vector<nlohmann::json> models;
  bool model_catalog_checked = false;
  bool operator==(const Metadata&) const = default;
};
void json_read(const base::json::Node& node, Metadata& out);
void json_write(base::json::Ordered& out, const Metadata& value);

using Cache = std::map<std::string, Metadata>;

// <home>/.korvel/runtime-metadata-v1.json, home being HOME when set (even empty), else
// USERPROFILE; nothing with neither.
std::optional<std::filesystem::path> cache_path();

// "<runtime id>:<canonical path>:<size>:<mtime ns>"; nothing when the path cannot be
// canonicalised, its metadata read, or its time lies before 1970.
std::optional<std::string> file_stamp(std::string_view runtime_id, const std::filesystem::path& executable);

// The cache text read; nothing when it is not a valid cache.
std::optional<Cache> parse_cache(std::string_view text);
std::string write_cache(const Cache& cache);

// Never fails: missing, unreadable or invalid files give an empty cache.
Cache load_cache();

bool is_fresh(const Metadata& entry, std::string_view type, std::uint64_t now);
void prune_cache(Cache& cache);
// Replaces the file atomically (a temporary file beside it, renamed over it); failures are logged.
void save_cache(const Cache& cache);

// Whole seconds since 1970 on the clock (0 before that).
std::uint64_t unix_seconds(const base::async::Clock& clock);

// The models cached for the executable's current stamp; empty when there is none.
std::vector<nlohmann::json> cached_models(std::string_view runtime_id, const std::filesystem::path& executable);

// Probes one record: versions (side by side), then the models of Claude Code or the user's
// OpenCode. Never fails.
boost::asio::awaitable<Metadata> refresh_metadata(runtime_detect::RuntimeStatus status, std::string path_env,
                                                  const Cache& cache, runtime_detect::ProbeSettings settings);

}  // namespace app_lib::companion_core::runtime_metadata
