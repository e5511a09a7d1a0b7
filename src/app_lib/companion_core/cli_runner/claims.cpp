#include "app_lib/companion_core/cli_runner/claims.hpp"

#include <algorithm>
#include <vector>

namespace app_lib::companion_core::cli_runner {

StartClaim::StartClaim(std::string execution_id, std::shared_ptr<StartClaimMap> map, ClaimToken token)
    : execution_id_(std::move(execution_id)), map_(std::move(map)), token_(token) {}

StartClaim::StartClaim(StartClaim&& other) noexcept
    : execution_id_(std::move(other.execution_id_)),
      map_(std::move(other.map_)),
      token_(other.token_),
      armed_(std::exchange(other.armed_, false)) {}

StartClaim::~StartClaim() {
  if (!armed_ || !map_) return;
  std::lock_guard lock(map_->mutex);
  auto it = map_->claims.find(execution_id_);
  if (it != map_->claims.end() && it->second == token_) map_->claims.erase(it);
}

void StartClaim::stamp(Value& data) {
  if (data.is_object()) data[std::string(kStartClaimTokenKey)] = token_.canonical();
  armed_ = false;
}

bool StartClaim::registered() const {
  if (!map_) return false;
  std::lock_guard lock(map_->mutex);
  auto it = map_->claims.find(execution_id_);
  return it != map_->claims.end() && it->second == token_;
}

std::optional<StartClaim> claim_start(const std::shared_ptr<StartClaimMap>& map, const std::string& execution_id,
                                      const std::optional<ClaimToken>& given) {
  std::lock_guard lock(map->mutex);
  auto it = map->claims.find(execution_id);
  if (!given) {
    if (it != map->claims.end()) return std::nullopt;
    auto token = base::text::random_uuid();
    if (!token) return std::nullopt;
    map->claims.emplace(execution_id, *token);
    return StartClaim(execution_id, map, *token);
  }
  if (it == map->claims.end() || it->second != *given) return std::nullopt;
  return StartClaim(execution_id, map, *given);
}

std::optional<ClaimToken> hand_over_claim(const std::shared_ptr<StartClaimMap>& map, const std::string& execution_id) {
  auto token = base::text::random_uuid();
  if (!token) return std::nullopt;
  std::lock_guard lock(map->mutex);
  map->claims.insert_or_assign(execution_id, *token);
  return *token;
}

void drop_claim(const std::shared_ptr<StartClaimMap>& map, const std::string& execution_id, const ClaimToken& token) {
  std::lock_guard lock(map->mutex);
  auto it = map->claims.find(execution_id);
  if (it != map->claims.end() && it->second == token) map->claims.erase(it);
}

std::optional<ClaimToken> parse_start_claim_token(const Value& data) {
  if (!data.is_object()) return std::nullopt;
  auto it = data.find(kStartClaimTokenKey);
  if (it == data.end() || !it->is_string()) return std::nullopt;
  return base::text::parse_uuid(it->get_ref<const std::string&>());
}

void RecentCancels::remember(const std::string& execution_id, TimePoint now) {
  if (execution_id.empty()) return;
  std::lock_guard lock(mutex_);
  entries_[execution_id] = now;
  prune(now);
}

bool RecentCancels::contains(const std::string& execution_id, TimePoint now) {
  std::lock_guard lock(mutex_);
  prune(now);
  return entries_.contains(execution_id);
}

std::size_t RecentCancels::size() {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

void RecentCancels::prune(TimePoint now) {
  std::erase_if(entries_, [&](const auto& item) { return now - item.second > kKeep; });
  if (entries_.size() <= kMaxEntries) return;
  std::vector<std::pair<TimePoint, std::string>> by_age;
  by_age.reserve(entries_.size());
  for (const auto& [id, at] : entries_) by_age.emplace_back(at, id);
  std::stable_sort(by_age.begin(), by_age.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  const std::size_t excess = entries_.size() - kMaxEntries;
  for (std::size_t i = 0; i < excess; ++i) entries_.erase(by_age[i].second);
}

KeyMark::~KeyMark() {
  if (!set_) return;
  std::lock_guard lock(set_->mutex);
  set_->keys.erase(key_);
}

std::optional<KeyMark> mark_key(const std::shared_ptr<KeySet>& set, const std::string& key) {
  std::lock_guard lock(set->mutex);
  if (!set->keys.insert(key).second) return std::nullopt;
  return KeyMark(key, set);
}

KeyMark adopt_mark(const std::shared_ptr<KeySet>& set, const std::string& key) { return KeyMark(key, set); }

bool key_set_contains(KeySet& set, const std::string& key) {
  std::lock_guard lock(set.mutex);
  return set.keys.contains(key);
}

SessionStartHold::~SessionStartHold() {
  if (!map_) return;
  std::lock_guard lock(map_->mutex);
  auto it = map_->counts.find(id_);
  if (it == map_->counts.end()) return;
  if (--it->second == 0) map_->counts.erase(it);
}

std::optional<SessionStartHold> hold_session_start(const std::shared_ptr<SessionCounts>& map, const Value& data) {
  if (!data.is_object()) return std::nullopt;
  auto it = data.find("cli_session_id");
  if (it == data.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return std::nullopt;
  std::string id = it->get<std::string>();
  {
    std::lock_guard lock(map->mutex);
    ++map->counts[id];
  }
  return SessionStartHold(std::move(id), map);
}

void SteeredInto::record(const std::string& follow_up, const std::string& turn) {
  std::lock_guard lock(mutex_);
  map_[follow_up] = turn;
}

std::optional<std::string> SteeredInto::lookup(const std::string& follow_up) {
  std::lock_guard lock(mutex_);
  auto it = map_.find(follow_up);
  if (it == map_.end()) return std::nullopt;
  return it->second;
}

void SteeredInto::forget(const std::string& id) {
  std::lock_guard lock(mutex_);
  map_.erase(id);
}

std::vector<std::string> SteeredInto::take_steered_into(const std::string& turn) {
  std::vector<std::string> out;
  std::lock_guard lock(mutex_);
  for (auto it = map_.begin(); it != map_.end();) {
    if (it->second == turn) {
      out.push_back(it->first);
      it = map_.erase(it);
    } else {
      ++it;
    }
  }
  return out;
}

boost::asio::awaitable<std::optional<StorageKeyGuard>> StorageKeyLocks::lock(const Value& data) {
  if (!data.is_object()) co_return std::nullopt;
  auto it = data.find("runtime_storage_key");
  if (it == data.end() || !it->is_string()) co_return std::nullopt;
  const std::string key = it->get<std::string>();
  std::shared_ptr<base::async::AsyncMutex> mutex;
  {
    std::lock_guard lock(mutex_);
    auto& slot = locks_[key];
    mutex = slot.lock();
    if (!mutex) {
      mutex = std::make_shared<base::async::AsyncMutex>();
      slot = mutex;
    }
  }
  auto locking = mutex->lock();
  auto guard = co_await std::move(locking);
  co_return StorageKeyGuard{std::move(mutex), std::move(guard)};
}

std::size_t StorageKeyLocks::size() {
  std::lock_guard lock(mutex_);
  return locks_.size();
}

StartTracking::Mark StartTracking::waiting(const std::shared_ptr<StartTracking>& tracking, std::string execution_id) {
  {
    std::lock_guard lock(tracking->mutex_);
    ++tracking->waiting_[execution_id];
  }
  return Mark(tracking, std::move(execution_id));
}

void StartTracking::remove(std::map<std::string, std::size_t>& table, const std::string& id) {
  auto it = table.find(id);
  if (it != table.end() && --it->second == 0) table.erase(it);
}

StartTracking::Mark::~Mark() {
  if (!tracking_) return;
  std::lock_guard lock(tracking_->mutex_);
  remove(started_ ? tracking_->starting_ : tracking_->waiting_, id_);
}

void StartTracking::Mark::started() {
  if (!tracking_ || started_) return;
  std::lock_guard lock(tracking_->mutex_);
  remove(tracking_->waiting_, id_);
  ++tracking_->starting_[id_];
  started_ = true;
}

std::vector<std::string> StartTracking::execution_ids() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> ids;
  ids.reserve(waiting_.size() + starting_.size());
  for (const auto& [id, count] : waiting_) ids.push_back(id);
  for (const auto& [id, count] : starting_)
    if (!waiting_.contains(id)) ids.push_back(id);
  return ids;
}

}  // namespace app_lib::companion_core::cli_runner
