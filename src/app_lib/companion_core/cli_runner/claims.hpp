#pragma once
// The runner's small tables that tell a first start from a replay, a live start from a stale one
// and a cancelled execution from a new one: start claims, the memory of recent cancels, key marks
// (prewarm keys in flight, storage keys being dispatched), in-flight session starts, the
// steered-into map, and the per-storage-key start locks.
//
// Each table sits behind an ordinary mutex held for one lookup or update, never across a
// co_await and never while another lock of this file is taken. Tables are shared by reference
// count, so a claim or mark can be released after the runner's other state is gone.
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/async/mutex.hpp"
#include "base/text/uuid.hpp"

namespace app_lib::companion_core::cli_runner {

using Value = nlohmann::json;
using ClaimToken = base::text::Uuid;

inline constexpr std::string_view kStartClaimTokenKey = "_korvel_start_claim_token";

struct StartClaimMap {
  std::mutex mutex;
  std::map<std::string, ClaimToken> claims;
};

// One start's claim on its execution id. Released (its entry removed while it still holds this
// token) when dropped armed; a stamped claim stays registered for the parked start's return.
class StartClaim {
 public:
  StartClaim(std::string execution_id, std::shared_ptr<StartClaimMap> map, ClaimToken token);
  StartClaim(StartClaim&&) noexcept;
  StartClaim& operator=(StartClaim&&) = delete;
  ~StartClaim();
  const std::string& execution_id() const { return execution_id_; }
  const ClaimToken& token() const { return token_; }
  bool armed() const { return armed_; }
  // Writes the token into `data` (an object) and disarms the claim.
  void stamp(Value& data);
  // Whether the map still holds this token for the id (the runner adds its shutting-down flag).
  bool registered() const;

 private:
  std::string execution_id_;
  std::shared_ptr<StartClaimMap> map_;
  ClaimToken token_;
  bool armed_ = true;
};

// Without a token: granted when no claim exists (a fresh random token). With one: granted only
// when the map holds exactly that token for the id.
std::optional<StartClaim> claim_start(const std::shared_ptr<StartClaimMap>& map, const std::string& execution_id,
                                      const std::optional<ClaimToken>& given);
// A fresh claim on the id in place of any it holds, for a start that continues an execution whose
// first start may still be finishing (that start can no longer release it); the new token, none
// when no token could be made.
std::optional<ClaimToken> hand_over_claim(const std::shared_ptr<StartClaimMap>& map, const std::string& execution_id);
// Removes the id's claim when it holds exactly this token.
void drop_claim(const std::shared_ptr<StartClaimMap>& map, const std::string& execution_id, const ClaimToken& token);
// The token of a start data value's `_korvel_start_claim_token` (any standard UUID text form);
// none for a missing key, a value that is not a text, or a text that does not parse.
std::optional<ClaimToken> parse_start_claim_token(const Value& data);

// The memory of recently cancelled executions: at most 1024 ids, each at most 300 s old after a
// prune (an id recorded exactly 300 s ago stays).
class RecentCancels {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  static constexpr std::chrono::seconds kKeep{300};
  static constexpr std::size_t kMaxEntries = 1024;
  void remember(const std::string& execution_id, TimePoint now);
  bool contains(const std::string& execution_id, TimePoint now);
  std::size_t size();

 private:
  void prune(TimePoint now);
  std::mutex mutex_;
  std::map<std::string, TimePoint> entries_;
};

struct KeySet {
  std::mutex mutex;
  std::set<std::string> keys;
};

// A key held in a shared set while its start runs; removed when dropped.
class KeyMark {
 public:
  KeyMark(std::string key, std::shared_ptr<KeySet> set) : key_(std::move(key)), set_(std::move(set)) {}
  KeyMark(KeyMark&& other) noexcept : key_(std::move(other.key_)), set_(std::move(other.set_)) {}
  KeyMark& operator=(KeyMark&&) = delete;
  ~KeyMark();
  const std::string& key() const { return key_; }

 private:
  std::string key_;
  std::shared_ptr<KeySet> set_;
};
// Refused (no mark) when the key is already in the set.
std::optional<KeyMark> mark_key(const std::shared_ptr<KeySet>& set, const std::string& key);
// A mark on a key the deferred dispatcher inserted already (the set is not touched).
KeyMark adopt_mark(const std::shared_ptr<KeySet>& set, const std::string& key);
bool key_set_contains(KeySet& set, const std::string& key);

struct SessionCounts {
  std::mutex mutex;
  std::map<std::string, std::uint32_t> counts;
};
class SessionStartHold {
 public:
  SessionStartHold(std::string id, std::shared_ptr<SessionCounts> map) : id_(std::move(id)), map_(std::move(map)) {}
  SessionStartHold(SessionStartHold&& other) noexcept : id_(std::move(other.id_)), map_(std::move(other.map_)) {}
  SessionStartHold& operator=(SessionStartHold&&) = delete;
  ~SessionStartHold();

 private:
  std::string id_;
  std::shared_ptr<SessionCounts> map_;
};
// A hold for a non-empty text `cli_session_id`; none otherwise.
std::optional<SessionStartHold> hold_session_start(const std::shared_ptr<SessionCounts>& map, const Value& data);

// Follow-up execution id -> the execution id of the running turn it was joined into.
class SteeredInto {
 public:
  void record(const std::string& follow_up, const std::string& turn);
  std::optional<std::string> lookup(const std::string& follow_up);
  void forget(const std::string& id);
  // Removes every follow-up steered into `turn`; their ids, in the table's order.
  std::vector<std::string> take_steered_into(const std::string& turn);

 private:
  std::mutex mutex_;
  std::map<std::string, std::string> map_;
};

// The execution starts in the companion's hands that no runtime serves yet: those waiting in the
// router's lanes, then those being started. Both tables count by execution id (a replayed start
// may be in flight beside the first) under one mutex.
class StartTracking {
 public:
  // One start's place in the tables, taken while it waits; removed when dropped.
  class Mark {
   public:
    Mark(Mark&& other) noexcept
        : tracking_(std::move(other.tracking_)), id_(std::move(other.id_)), started_(other.started_) {}
    Mark& operator=(Mark&&) = delete;
    ~Mark();
    // The start leaves its lane and runs: it moves to the second table.
    void started();

   private:
    friend class StartTracking;
    Mark(std::shared_ptr<StartTracking> tracking, std::string id)
        : tracking_(std::move(tracking)), id_(std::move(id)) {}
    std::shared_ptr<StartTracking> tracking_;
    std::string id_;
    bool started_ = false;
  };
  // A waiting start of the id (kept alive by its mark).
  static Mark waiting(const std::shared_ptr<StartTracking>& tracking, std::string execution_id);
  // The ids of the waiting table, then those of the starting table that the first does not hold.
  std::vector<std::string> execution_ids() const;

 private:
  static void remove(std::map<std::string, std::size_t>& table, const std::string& id);
  mutable std::mutex mutex_;
  std::map<std::string, std::size_t> waiting_;
  std::map<std::string, std::size_t> starting_;
};

// Serialises starts that share a `runtime_storage_key`: the table keeps weak references only, so
// a key's lock lives while a start holds or waits for it.
struct StorageKeyGuard {
  std::shared_ptr<base::async::AsyncMutex> mutex;  // kept alive while held
  base::async::AsyncMutex::Guard guard;             // released first
};
class StorageKeyLocks {
 public:
  // Nothing (at once) for data without a text `runtime_storage_key`; else the key's lock.
  boost::asio::awaitable<std::optional<StorageKeyGuard>> lock(const Value& data);
  std::size_t size();

 private:
  std::mutex mutex_;
  std::map<std::string, std::weak_ptr<base::async::AsyncMutex>> locks_;
};

}  // namespace app_lib::companion_core::cli_runner
