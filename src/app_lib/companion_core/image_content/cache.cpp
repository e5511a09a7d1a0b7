#include "app_lib/companion_core/image_content/cache.hpp"

#include <algorithm>

#include "app_lib/companion_core/image_content/account.hpp"
#include "app_lib/local_image_assets/identity.hpp"
#include "base/async/clock.hpp"

namespace app_lib::companion_core::image_content {

std::string companion_cache_key(std::string_view api_url, std::string_view token, std::string_view image_id) {
  const std::string address = strip_api_suffix(api_url);
  return local_image_assets::identity::digest_parts({"image-cache", address, token, image_id});
}

CompanionImageCache::CompanionImageCache(const base::async::Clock& clock) : clock_(clock) {}

void CompanionImageCache::prune() {
  const auto now = clock_.now();
  const auto cutoff = now.time_since_epoch() >= kCacheEntryLife ? now - kCacheEntryLife : now;
  std::erase_if(entries_, [&](const auto& item) { return item.second.registered < cutoff; });
  std::erase_if(order_, [&](const std::string& key) { return !entries_.contains(key); });
}

boost::asio::awaitable<void> CompanionImageCache::insert(std::string key, nlohmann::json part) {
  auto locking = lock_.lock();
  auto guard = co_await std::move(locking);
  prune();
  if (!entries_.contains(key)) order_.push_back(key);
  entries_[key] = Entry{std::move(part), clock_.now()};
  while (order_.size() > kCacheCapacity) {
    entries_.erase(order_.front());
    order_.pop_front();
  }
}

boost::asio::awaitable<std::optional<nlohmann::json>> CompanionImageCache::take(std::string key) {
  auto locking = lock_.lock();
  auto guard = co_await std::move(locking);
  prune();
  auto it = entries_.find(key);
  if (it == entries_.end()) co_return std::nullopt;
  nlohmann::json part = std::move(it->second.part);
  entries_.erase(it);
  std::erase(order_, key);
  co_return part;
}

boost::asio::awaitable<std::size_t> CompanionImageCache::size() {
  auto locking = lock_.lock();
  auto guard = co_await std::move(locking);
  prune();
  co_return entries_.size();
}

std::shared_ptr<CompanionImageCache> process_image_cache() {
  static auto* cache = new std::shared_ptr<CompanionImageCache>(
      std::make_shared<CompanionImageCache>(base::async::real_clock()));
  return *cache;
}

}  // namespace app_lib::companion_core::image_content
