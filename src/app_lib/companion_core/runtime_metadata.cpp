#include "app_lib/companion_core/runtime_metadata.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <system_error>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "app_lib/companion_core/runtime_detect.hpp"
#include "app_lib/companion_core/runtime_models/claude.hpp"
#include "app_lib/companion_core/runtime_models/opencode.hpp"
#include "app_lib/companion_core/runtime_versions.hpp"
#include "base/async/clock.hpp"
#include "base/fs/file.hpp"
#include "base/json/record.hpp"
#include "base/log.hpp"
#include "base/text/utf8.hpp"
#include "base/text/uuid.hpp"

namespace app_lib::companion_core::runtime_metadata {

constexpr auto json_record(const Metadata*) {
  using T = Metadata;
  namespace j = base::json;
  return j::record<T>("Metadata", j::field<&T::checked_at>("checked_at"), j::field<&T::version>("version"),
                      j::field<&T::latest_version>("latest_version"), j::field<&T::models>("models"),
                      j::field<&T::model_catalog_checked>("model_catalog_checked", j::FieldFlags{.defaulted = true}));
}
KORVEL_JSON_HOOKS(Metadata)

namespace fs = std::filesystem;

std::optional<fs::path> cache_path() {
  const char* home = std::getenv("HOME");
  if (home == nullptr) home = std::getenv("USERPROFILE");
  if (home == nullptr) return std::nullopt;
  return fs::path(home) / ".korvel" / kCacheFile;
}

std::optional<std::string> file_stamp(std::string_view runtime_id, const fs::path& executable) {
  std::error_code ec;
  const fs::path canonical = fs::canonical(executable, ec);
  if (ec) return std::nullopt;
  struct stat st {};
  if (::stat(canonical.c_str(), &st) != 0) return std::nullopt;
  if (st.st_mtim.tv_sec < 0) return std::nullopt;
  const unsigned __int128 ns =
      static_cast<unsigned __int128>(st.st_mtim.tv_sec) * 1'000'000'000u + static_cast<unsigned>(st.st_mtim.tv_nsec);
  std::string digits;
  unsigned __int128 v = ns;
  do {
    digits.push_back(static_cast<char>('0' + static_cast<int>(v % 10)));
    v /= 10;
  } while (v != 0);
  std::reverse(digits.begin(), digits.end());
  return std::string(runtime_id) + ":" + base::text::decode_utf8_lossy(canonical.native()) + ":" +
         std::to_string(static_cast<std::uint64_t>(st.st_size)) + ":" + digits;
}

std::optional<Cache> parse_cache(std::string_view text) {
  auto read = base::json::read_text<Cache>(text);
  if (!read) return std::nullopt;
  return std::move(*read);
}

std::string write_cache(const Cache& cache) { return base::json::to_text(cache); }

Cache load_cache() {
  auto path = cache_path();
  if (!path) return {};
  auto text = base::fs::read_file(*path, kMaxCacheBytes);
  if (!text) return {};
  return parse_cache(*text).value_or(Cache{});
}

bool is_fresh(const Metadata& entry, std::string_view type, std::uint64_t now) {
  if (now < entry.checked_at) return false;
  if (now - entry.checked_at >= kFreshSeconds) return false;
  return type != "claude_cli" || entry.model_catalog_checked;
}

void prune_cache(Cache& cache) {
  if (cache.size() <= kMaxEntries) return;
  std::vector<std::pair<std::uint64_t, std::string>> order;
  order.reserve(cache.size());
  for (const auto& [stamp, entry] : cache) order.emplace_back(entry.checked_at, stamp);
  std::sort(order.begin(), order.end());
  const std::size_t drop = cache.size() - kMaxEntries;
  for (std::size_t i = 0; i < drop; ++i) cache.erase(order[i].second);
}

void save_cache(const Cache& cache) {
  auto path = cache_path();
  if (!path) return;
  auto fail = [](const std::string& why) { base::log::debug(kTarget, "Runtime metadata cache write failed: {}", why); };
  std::error_code ec;
  if (path->has_parent_path()) {
    fs::create_directories(path->parent_path(), ec);
    if (ec) return fail(ec.message());
  }
  auto uuid = base::text::random_uuid();
  if (!uuid) return fail(base::fs::system_error_text(uuid.error()));
  fs::path temp = *path;
  temp.replace_extension(uuid->canonical() + ".tmp");
  std::string bytes;
  try {
    bytes = write_cache(cache);
  } catch (const std::exception& e) {
    return fail(e.what());
  }
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    if (!out) return fail(base::fs::system_error_text(errno));
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.close();
    if (!out) return fail("write to " + temp.string() + " failed");
  }
  fs::rename(temp, *path, ec);
  if (ec) return fail(ec.message());
}

std::uint64_t unix_seconds(const base::async::Clock& clock) {
  const auto since = clock.system_now().time_since_epoch();
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

std::vector<nlohmann::json> cached_models(std::string_view runtime_id, const fs::path& executable) {
  auto stamp = file_stamp(runtime_id, executable);
  if (!stamp) return {};
  Cache cache = load_cache();
  auto it = cache.find(*stamp);
  if (it == cache.end()) return {};
  return it->second.models;
}

boost::asio::awaitable<Metadata> refresh_metadata(runtime_detect::RuntimeStatus status, std::string path_env,
                                                  const Cache& cache, runtime_detect::ProbeSettings settings) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto& clock = settings.time();
  runtime_versions::LatestVersionSource source;
  source.github = status.managed;
  source.github_url = settings.github_url;
  auto installed = runtime_versions::installed_version(status.path, path_env, clock);
  auto latest = runtime_versions::latest_version(status.type, path_env, std::move(source), clock);
  auto both = std::move(installed) && std::move(latest);
  auto [version, newest] = co_await std::move(both);
  std::vector<nlohmann::json> models;
  if (status.type == "opencode_cli" && !status.managed) {
    auto loading = runtime_models::opencode::load_models(status.path, clock);
    models = co_await std::move(loading);
  } else if (status.type == "claude_cli") {
    auto loading = runtime_models::claude::load_catalog(status.path, clock);
    models = co_await std::move(loading);
    if (models.empty()) {
      if (auto stamp = file_stamp(status.runtime_id, status.path)) {
        if (auto it = cache.find(*stamp); it != cache.end()) models = it->second.models;
      }
    }
  }
  Metadata out;
  out.checked_at = unix_seconds(clock);
  out.version = version.value_or("");
  out.latest_version = std::move(newest);
  out.models = std::move(models);
  out.model_catalog_checked = true;
  co_return out;
}

}  // namespace app_lib::companion_core::runtime_metadata
