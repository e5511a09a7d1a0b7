#pragma once
// The companion image cache: images the web UI registers by id so the next message naming them
// needs no download. An entry lives 120 s; at most 32 are kept (the oldest registration leaves
// first); taking an entry removes it.
//
// One per process (process_image_cache), created on first use. Every member may be called from
// any task; each holds the cache's asynchronous lock for its whole update, so a take never sees
// half a registration.
#include <chrono>
#include <deque>
#include <map>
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

namespace app_lib::companion_core::image_content {

inline constexpr std::chrono::seconds kCacheEntryLife{120};
inline constexpr std::size_t kCacheCapacity = 32;

// SHA-256 over "image-cache", the address (trailing "/" and "/api/v1" removed), the token and
// the id, each behind its length.
std::string companion_cache_key(std::string_view api_url, std::string_view token, std::string_view image_id);

class CompanionImageCache {
 public:
  explicit CompanionImageCache(const base::async::Clock& clock);

  // Stores the part under the key (a replaced entry gets the new time, keeps its place).
  boost::asio::awaitable<void> insert(std::string key, nlohmann::json part);
  // The entry's part, removed; nothing when there is none (or it expired).
  boost::asio::awaitable<std::optional<nlohmann::json>> take(std::string key);
  boost::asio::awaitable<std::size_t> size();

 private:
  struct Entry {
    nlohmann::json part;
    std::chrono::steady_clock::time_point registered;
  };
  void prune();  // with the lock held

  const base::async::Clock& clock_;
  base::async::AsyncMutex lock_;
  std::map<std::string, Entry> entries_;
  std::deque<std::string> order_;
};

std::shared_ptr<CompanionImageCache> process_image_cache();

}  // namespace app_lib::companion_core::image_content
