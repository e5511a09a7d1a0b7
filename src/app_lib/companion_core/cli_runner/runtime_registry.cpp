#include "app_lib/companion_core/cli_runner/runtime_registry.hpp"

#include <array>

#include <boost/asio/awaitable.hpp>

#include <atomic>

#include "base/async/event.hpp"
#include "base/async/runtime.hpp"
#include "base/log.hpp"
#include "base/text/uuid.hpp"
#include "app_lib/companion_core/cli_runner/start_data.hpp"
#include "app_lib/companion_core/execution_identity.hpp"

namespace app_lib::companion_core::cli_runner {

namespace {

constexpr std::array<std::string_view, 13> kCloseReasonNames = {
    "Dormancy",   "ProcessExit", "PrewarmExpiry",      "ExecutionTimeout",   "CapacityReclaim",
    "PrewarmDiscard", "TransportFailure", "CompactionRecovery", "Cancel", "RuntimeStop",
    "ProjectRestart", "CredentialsChanged", "Checkpoint"};

std::optional<std::string> registry_text_field(const Value& data, std::string_view name) {
  if (!data.is_object()) return std::nullopt;
  auto it = data.find(name);
  if (it == data.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::string registry_uuid_text() {
  auto id = base::text::random_uuid();
  return id ? id->canonical() : std::string();
}

}  // namespace

std::string_view close_reason_name(SessionCloseReason reason) {
  auto index = static_cast<std::size_t>(reason);
  return index < kCloseReasonNames.size() ? kCloseReasonNames[index] : "Unknown";
}

std::string IdentityGeneration::to_text() const {
  base::text::Uuid id;
  for (int i = 0; i < 8; ++i) {
    id.bytes[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(entry_id >> (56 - 8 * i));
    id.bytes[static_cast<std::size_t>(8 + i)] = static_cast<std::uint8_t>(generation >> (56 - 8 * i));
  }
  return id.canonical();
}

IdentityGeneration IdentityGeneration::random() {
  IdentityGeneration g;
  if (auto id = base::text::random_uuid()) {
    for (int i = 0; i < 8; ++i) {
      g.entry_id = (g.entry_id << 8) | id->bytes[static_cast<std::size_t>(i)];
      g.generation = (g.generation << 8) | id->bytes[static_cast<std::size_t>(8 + i)];
    }
  }
  return g;
}

RuntimeIdentity build_runtime_identity(const Value& data, std::string execution_id) {
  RuntimeIdentity identity;
  identity.execution_id = std::move(execution_id);
  identity.conversation_id = registry_text_field(data, "conversation_id");
  identity.runtime_session_id = registry_text_field(data, "runtime_session_id");
  if (data.is_object()) {
    auto it = data.find("runtime_generation");
    if (it != data.end()) {
      if (it->is_number_unsigned()) identity.runtime_generation = it->get<std::uint64_t>();
      else if (it->is_number_integer() && it->get<std::int64_t>() >= 0)
        identity.runtime_generation = static_cast<std::uint64_t>(it->get<std::int64_t>());
    }
  }
  identity.project_id = registry_text_field(data, "project_id");
  identity.legacy_space_id = registry_text_field(data, "_korvel_legacy_space_id");
  identity.project_agent_id = registry_text_field(data, "project_agent_id");
  return identity;
}

void read_runtime_identity_fields(RuntimeIdentity& identity, const Value& data, std::string execution_id) {
  identity = build_runtime_identity(data, std::move(execution_id));
}

QueuedTurn new_prompt_record(std::string execution_id, Value content, Value data) {
  QueuedTurn turn;
  turn.execution_id = std::move(execution_id);
  turn.agent_prompt = std::move(content);
  turn.start_payload = std::move(data);
  return turn;
}

boost::asio::awaitable<std::expected<void, std::string>> RuntimeTransport::deliver_turn(Value) {
  co_return std::unexpected(std::string("stdin not available"));
}

bool RuntimeEntry::has_execution(std::string_view id) const {
  if (execution_id == id) return true;
  for (const auto& turn : queue)
    if (turn.execution_id && *turn.execution_id == id) return true;
  return false;
}

// --- lifecycle ---

bool RegistryLifecycle::shutting_down() const {
  std::lock_guard lock(mutex_);
  return shutting_down_;
}

void RegistryLifecycle::mark_shutting_down() {
  std::lock_guard lock(mutex_);
  shutting_down_ = true;
}

bool RegistryLifecycle::begin_teardown(bool force) {
  std::lock_guard lock(mutex_);
  if (shutting_down_ && !force) return false;
  ++active_;
  return true;
}

void RegistryLifecycle::end_teardown() {
  std::vector<std::shared_ptr<base::async::Event>> wake;
  {
    std::lock_guard lock(mutex_);
    if (active_ > 0) --active_;
    if (active_ == 0) wake.swap(waiters_);
  }
  for (auto& event : wake) event->set();
}

std::uint32_t RegistryLifecycle::active_teardowns() const {
  std::lock_guard lock(mutex_);
  return active_;
}

boost::asio::awaitable<void> RegistryLifecycle::wait_for_teardowns() {
  for (;;) {
    auto event = std::make_shared<base::async::Event>();
    {
      std::lock_guard lock(mutex_);
      if (active_ == 0) co_return;
      waiters_.push_back(event);
    }
    auto waiting = event->wait();
    co_await std::move(waiting);
  }
}

// --- reservations ---

CapacityReservation::CapacityReservation(std::shared_ptr<RuntimeRegistry> registry, std::string key, std::string id,
                                         bool indexed)
    : registry_(std::move(registry)), key_(std::move(key)), id_(std::move(id)), armed_(true), indexed_(indexed) {}

CapacityReservation::CapacityReservation(CapacityReservation&& other) noexcept
    : registry_(std::move(other.registry_)),
      key_(std::move(other.key_)),
      id_(std::move(other.id_)),
      armed_(std::exchange(other.armed_, false)),
      indexed_(other.indexed_) {}

CapacityReservation& CapacityReservation::operator=(CapacityReservation&& other) noexcept {
  if (this != &other) {
    release();
    registry_ = std::move(other.registry_);
    key_ = std::move(other.key_);
    id_ = std::move(other.id_);
    armed_ = std::exchange(other.armed_, false);
    indexed_ = other.indexed_;
  }
  return *this;
}

CapacityReservation::~CapacityReservation() { release(); }

void CapacityReservation::release() {
  if (!armed_ || !registry_) return;
  armed_ = false;
  auto give_back = [key = key_, id = id_, indexed = indexed_](RegistryTable& table) {
    if (indexed) runtime_registry::unindex_storage_key(table, key);
    runtime_registry::release_reservation(table, key, id);
  };
  if (auto locked = registry_->try_lock()) {
    give_back(**locked);
    return;
  }
  // The lock is busy: a background task waits for it. The registry is kept alive by the task.
  auto task = [](std::shared_ptr<RuntimeRegistry> registry, decltype(give_back) step) -> boost::asio::awaitable<void> {
    auto locking = registry->lock();
    auto table = co_await std::move(locking);
    step(*table);
  };
  try {
    registry_->spawn(task(registry_, std::move(give_back)));
  } catch (...) {
    // No runtime to spawn on: the reservation stays.
  }
}

// --- registry ---

boost::asio::awaitable<RuntimeRegistry::Locked> RuntimeRegistry::lock() {
  auto pending = mutex_.lock();
  auto guard = co_await std::move(pending);
  co_return Locked{std::move(guard), &table_};
}

void RuntimeRegistry::set_spawner(Spawner spawner) {
  std::lock_guard lock(spawner_mutex_);
  spawner_ = std::move(spawner);
}

void RuntimeRegistry::spawn(boost::asio::awaitable<void> task) {
  Spawner spawner;
  {
    std::lock_guard lock(spawner_mutex_);
    spawner = spawner_;
  }
  if (spawner) {
    spawner(std::move(task));
    return;
  }
  base::async::spawn(base::async::default_runtime().executor(), std::move(task),
                     "app_lib::companion_core::cli_runner::runtime_registry");
}

std::optional<RuntimeRegistry::Locked> RuntimeRegistry::try_lock() {
  auto guard = mutex_.try_lock();
  if (!guard) return std::nullopt;
  return Locked{std::move(*guard), &table_};
}

boost::asio::awaitable<ParkedStarts::Locked> ParkedStarts::lock() {
  auto pending = mutex_.lock();
  auto guard = co_await std::move(pending);
  co_return Locked{std::move(guard), &queue_};
}

void ParkedStarts::set_waker(std::function<void()> wake) {
  std::lock_guard lock(waker_mutex_);
  waker_ = std::move(wake);
}

void ParkedStarts::wake() {
  std::function<void()> w;
  {
    std::lock_guard lock(waker_mutex_);
    w = waker_;
  }
  if (w) w();
}

bool ManagedEnvironment::replace(Map next) {
  std::lock_guard lock(mutex);
  std::optional<Map> stored;
  if (!next.empty()) stored = std::move(next);
  bool differs = env.has_value() != stored.has_value() || (env && *env != *stored);
  env = std::move(stored);
  return differs;
}

bool ManagedEnvironment::take() {
  std::lock_guard lock(mutex);
  bool had = env.has_value();
  env.reset();
  return had;
}

namespace runtime_registry {

namespace {

std::shared_ptr<RuntimeRegistry> registry_shared_handle(RuntimeRegistry& registry) {
  if (auto owned = registry.weak_from_this().lock()) return owned;
  // A registry not owned by a shared pointer (a test double's member): an unowned handle.
  return std::shared_ptr<RuntimeRegistry>(std::shared_ptr<void>(), &registry);
}

// Indexes a new entry's sessions; false (nothing changed) on a runtime session collision.
bool registry_index_entry(RegistryTable& table, const std::string& key, const std::optional<std::string>& session,
                 const std::vector<std::string>& natives) {
  if (session && !session->empty()) {
    auto it = table.sessions.find(*session);
    if (it != table.sessions.end() && it->second != key) return false;
    table.sessions[*session] = key;
  }
  for (const auto& native : natives) {
    if (!native.empty()) table.native_sessions[native].insert(key);
  }
  return true;
}

}  // namespace

std::optional<std::string> canonical_uuid_field(const Value& data, std::string_view name) {
  auto text = registry_text_field(data, name);
  if (!text) return std::nullopt;
  auto parsed = base::text::parse_uuid(*text);
  if (!parsed) return std::nullopt;
  std::string canonical = parsed->canonical();
  if (canonical.size() != text->size()) return std::nullopt;
  for (std::size_t i = 0; i < canonical.size(); ++i) {
    char c = (*text)[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != canonical[i]) return std::nullopt;
  }
  return canonical;
}

StorageIdentity storage_identity_of(const Value& data, const std::string& cli_session_id) {
  StorageIdentity identity;
  identity.runtime_storage_key = canonical_uuid_field(data, "runtime_storage_key");
  identity.runtime_session_id = canonical_uuid_field(data, "runtime_session_id");
  identity.cli_session_id = cli_session_id;
  if (identity.runtime_storage_key) {
    identity.key = *identity.runtime_storage_key;
  } else {
    auto adapter = registry_text_field(data, "adapter_type");
    std::string kind = adapter && !adapter->empty() && adapter->size() <= 512 ? *adapter : "legacy";
    identity.key = "legacy:" + kind + ":" + cli_session_id;
  }
  return identity;
}

boost::asio::awaitable<std::string> resolve_storage_key(RuntimeRegistry& registry, const Value& data,
                                                        const std::string& cli_session_id) {
  auto identity = storage_identity_of(data, cli_session_id);
  auto locking = registry.lock();
  auto table = co_await std::move(locking);
  if (table->entries.contains(identity.key)) co_return identity.key;
  if (auto it = table->native_sessions.find(cli_session_id); it != table->native_sessions.end())
    co_return it->second.size() == 1 ? *it->second.begin() : std::string();
  co_return identity.key;
}

std::expected<CapacityReservation, std::string> reserve_capacity(RuntimeRegistry& registry, RegistryTable& table,
                                                                 const StorageIdentity& identity) {
  if (registry.lifecycle().shutting_down()) return std::unexpected(std::string(kShuttingDown));
  if (table.entries.size() + table.reservations.size() >= table.capacity)
    return std::unexpected(std::string(kCapacityFull));
  if (table.entries.contains(identity.key) || table.reservations.contains(identity.key))
    return std::unexpected(std::string(kStorageActive));
  if (identity.runtime_session_id && (table.sessions.contains(*identity.runtime_session_id) ||
                                      table.reserved_sessions.contains(*identity.runtime_session_id)))
    return std::unexpected(std::string(kSessionActive));
  std::string id = registry_uuid_text();
  if (identity.runtime_session_id) table.reserved_sessions[*identity.runtime_session_id] = identity.key;
  table.reservations[identity.key] = ReservationRecord{identity.runtime_session_id, id};
  return CapacityReservation(registry_shared_handle(registry), identity.key, id, false);
}

std::optional<RuntimeEntry> commit_pending_entry(RuntimeRegistry& registry, RegistryTable& table, RuntimeEntry entry,
                                                 CapacityReservation& reservation,
                                                 const std::optional<std::string>& extra_native_session) {
  if (!reservation.armed() || registry.lifecycle().shutting_down()) return entry;
  auto it = table.reservations.find(reservation.key());
  if (it == table.reservations.end() || it->second.reservation_id != reservation.id()) return entry;
  if (entry.key != reservation.key() || table.entries.contains(entry.key)) return entry;
  std::vector<std::string> natives{entry.cli_session_id};
  if (extra_native_session) natives.push_back(*extra_native_session);
  if (!registry_index_entry(table, entry.key, entry.runtime_session_id, natives)) return entry;
  release_reservation(table, reservation.key(), reservation.id());
  std::string key = entry.key;
  table.entries.emplace(std::move(key), std::move(entry));
  reservation.disarm();
  return std::nullopt;
}

std::expected<std::pair<RuntimeEntry, CapacityReservation>, std::string> reserve_refresh(
    RuntimeRegistry& registry, RegistryTable& table, const std::string& key, IdentityGeneration expected) {
  if (registry.lifecycle().shutting_down()) return std::unexpected(std::string(kShuttingDown));
  if (table.reservations.contains(key)) return std::unexpected(std::string(kStorageReserved));
  auto it = table.entries.find(key);
  if (it == table.entries.end() || it->second.generation != expected)
    return std::unexpected(std::string(kRefreshRace));
  RuntimeEntry entry = std::move(it->second);
  table.entries.erase(it);
  std::string id = registry_uuid_text();
  if (entry.runtime_session_id) table.reserved_sessions[*entry.runtime_session_id] = key;
  table.reservations[key] = ReservationRecord{entry.runtime_session_id, id};
  return std::pair<RuntimeEntry, CapacityReservation>(std::move(entry),
                                                      CapacityReservation(registry_shared_handle(registry), key, id, true));
}

void unindex_storage_key(RegistryTable& table, const std::string& key) {
  std::erase_if(table.sessions, [&](const auto& item) { return item.second == key; });
  for (auto it = table.native_sessions.begin(); it != table.native_sessions.end();) {
    it->second.erase(key);
    it = it->second.empty() ? table.native_sessions.erase(it) : std::next(it);
  }
}

void release_reservation(RegistryTable& table, const std::string& key, const std::string& reservation_id) {
  auto it = table.reservations.find(key);
  if (it == table.reservations.end() || it->second.reservation_id != reservation_id) return;
  if (it->second.runtime_session_id) table.reserved_sessions.erase(*it->second.runtime_session_id);
  table.reservations.erase(it);
}

bool claim_session_once(RegistryTable& table, const std::string& execution_id) {
  if (execution_id.empty()) return false;
  if (execution_id.size() >= 8 && execution_id.starts_with("prewarm-")) return false;
  return table.claimed.insert(execution_id).second;
}

std::vector<std::pair<std::string, RuntimeEntry>> drain(RegistryTable& table) {
  table.sessions.clear();
  table.native_sessions.clear();
  table.reservations.clear();
  table.reserved_sessions.clear();
  std::vector<std::pair<std::string, RuntimeEntry>> out;
  out.reserve(table.entries.size());
  for (auto& [key, entry] : table.entries) out.emplace_back(key, std::move(entry));
  table.entries.clear();
  return out;
}

RuntimeEntry* find_entry(RegistryTable& table, const std::string& key, IdentityGeneration expected) {
  auto it = table.entries.find(key);
  if (it == table.entries.end() || it->second.generation != expected) return nullptr;
  return &it->second;
}

NativeSessionMatch find_by_native_session(const RegistryTable& table, const std::string& native_session_id) {
  auto it = table.native_sessions.find(native_session_id);
  if (it == table.native_sessions.end() || it->second.empty()) return {};
  if (it->second.size() > 1) return {NativeMatchKind::Ambiguous, {}};
  return {NativeMatchKind::Unique, *it->second.begin()};
}

std::vector<std::string> active_execution_ids(const RegistryTable& table) {
  std::vector<std::string> ids;
  for (const auto& [key, entry] : table.entries) {
    auto compaction = entry.metadata.is_object() ? entry.metadata.find("_korvel_auto_compaction_running")
                                                 : entry.metadata.end();
    bool compacting = entry.metadata.is_object() && compaction != entry.metadata.end() && compaction->is_boolean() &&
                      compaction->get<bool>();
    if (!entry.idle && !compacting && !entry.execution_id.starts_with("prewarm-") &&
        !table.claimed.contains(entry.execution_id)) {
      ids.push_back(entry.execution_id);
    }
    for (const auto& turn : entry.queue) {
      if (turn.execution_id) ids.push_back(*turn.execution_id);
    }
  }
  return ids;
}

std::expected<void, std::string> bind_runtime_identity(RegistryTable& table, const std::string& key,
                                                       const Value& data) {
  auto it = table.entries.find(key);
  if (it == table.entries.end()) return std::unexpected(std::string(kBindGone));
  RuntimeEntry& entry = it->second;
  const StorageIdentity identity = storage_identity_of(data, entry.cli_session_id);
  if (identity.key != key) return std::unexpected(std::string(kBindStorageChanged));
  if (identity.runtime_session_id) {
    auto live = table.sessions.find(*identity.runtime_session_id);
    auto reserved = table.reserved_sessions.find(*identity.runtime_session_id);
    if ((live != table.sessions.end() && live->second != key) ||
        (reserved != table.reserved_sessions.end() && reserved->second != key))
      return std::unexpected(std::string(kBindSessionCollision));
  }
  if (entry.prepared) {
    const execution_identity::Env env(entry.prepared->env.begin(), entry.prepared->env.end());
    if (auto bound = execution_identity::bind_execution_identity(env, entry.prepared->context, data); !bound)
      return std::unexpected(bound.error());
  }
  std::erase_if(table.sessions, [&](const auto& pair) { return pair.second == key; });
  if (identity.runtime_session_id) table.sessions[*identity.runtime_session_id] = key;
  entry.runtime_storage_key = identity.runtime_storage_key;
  entry.runtime_session_id = identity.runtime_session_id;
  return {};
}

std::expected<void, std::string> activate_queued_turn(RegistryTable& table, const std::string& key,
                                                      IdentityGeneration expected, const QueuedTurn* turn,
                                                      TimePoint now) {
  if (!turn || !turn->execution_id) return {};
  if (!turn->start_payload) {
    // A turn queued without its start data still runs as its own execution.
    RuntimeEntry* entry = find_entry(table, key, expected);
    if (!entry) return std::unexpected(std::string(kActivationRace));
    table.claimed.erase(entry->execution_id);
    entry->execution_id = *turn->execution_id;
    entry->identity.execution_id = *turn->execution_id;
    entry->last_activity = now;
    return {};
  }
  const Value& data = *turn->start_payload;
  if (auto bound = bind_runtime_identity(table, key, data); !bound) return bound;
  if (auto it = table.entries.find(key); it != table.entries.end()) table.claimed.erase(it->second.execution_id);
  RuntimeEntry* entry = find_entry(table, key, expected);
  if (!entry) return std::unexpected(std::string(kActivationRace));
  entry->execution_id = *turn->execution_id;
  read_runtime_identity_fields(entry->identity, data, *turn->execution_id);
  entry->last_activity = now;
  if (auto agent = registry_text_field(data, "project_agent_id")) entry->project_agent_id = std::move(agent);
  entry->metadata = build_runtime_metadata(entry->metadata, data);
  return {};
}

bool bind_native_turn(RegistryTable& table, const std::string& key, IdentityGeneration expected,
                      const std::string& current, const std::string& next) {
  RuntimeEntry* entry = find_entry(table, key, expected);
  if (!entry || entry->execution_id != current) return false;
  Value overlay{{"execution_id", next}};
  if (!entry->cli_session_id.empty()) overlay["cli_session_id"] = entry->cli_session_id;
  Value metadata = build_runtime_metadata(entry->metadata, overlay);
  if (auto bound = bind_runtime_identity(table, key, metadata); !bound) {
    base::log::warn("app_lib::companion_core::cli_runner::runtime_registry::turn_state",
                    "native turn {} after {} not bound: {}", next, current, bound.error());
    return false;
  }
  table.claimed.erase(current);
  entry->execution_id = next;
  read_runtime_identity_fields(entry->identity, metadata, next);
  entry->metadata = std::move(metadata);
  return true;
}

bool registry_has_entry(const RegistryTable& table, const std::string& key) { return table.entries.contains(key); }

std::optional<std::pair<std::string, Value>> live_entry_reply_fields(const RuntimeEntry* entry) {
  if (!entry) return std::nullopt;
  return std::pair(entry->cli_session_id, entry->metadata);
}

std::string route_runtime_event(const RegistryTable& table, const std::string& execution_id) {
  for (const auto& [key, entry] : table.entries) {
    if (entry.launch_execution_id == execution_id) return entry.execution_id;
  }
  return execution_id;
}

std::optional<std::string> find_runtime_for_event(const RegistryTable& table, const std::string& execution_id,
                                                  std::optional<std::string> fallback) {
  for (const auto& [key, entry] : table.entries) {
    if (entry.launch_execution_id != execution_id) continue;
    if (!entry.cli_session_id.empty()) return entry.cli_session_id;
    break;
  }
  return fallback;
}

void shutdown_execution_ids_of_entry(RuntimeEntry& entry, std::set<std::string>& seen, std::vector<std::string>& out) {
  auto add = [&](const std::string& id) {
    if (seen.insert(id).second) out.push_back(id);
  };
  if (!entry.idle && !entry.execution_id.empty() && !entry.is_prewarm()) add(entry.execution_id);
  std::deque<QueuedTurn> queue = std::move(entry.queue);
  entry.queue.clear();
  std::set<std::string> in_queue;
  for (const auto& turn : queue) {
    if (turn.execution_id && in_queue.insert(*turn.execution_id).second) add(*turn.execution_id);
  }
}

std::vector<std::string> collect_shutdown_execution_ids(std::vector<std::pair<std::string, RuntimeEntry>>& entries,
                                                        const std::vector<std::string>& further) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (auto& [key, entry] : entries) shutdown_execution_ids_of_entry(entry, seen, out);
  for (const auto& id : further) {
    if (id.empty() || (id.size() >= 8 && id.starts_with("prewarm-"))) continue;
    if (seen.insert(id).second) out.push_back(id);
  }
  return out;
}

}  // namespace runtime_registry

namespace deferred_dispatch {

Value deferred_runtime_key(Value data, const std::string& key, IdentityGeneration generation) {
  if (!data.is_object()) return data;
  data["_korvel_deferred_runtime_key"] = key;
  data["_korvel_deferred_runtime_entry_id"] = generation.to_text();
  return data;
}

namespace {
bool queue_holds_text(const std::deque<Value>& queue, std::string_view field, std::string_view value) {
  for (const auto& parked : queue) {
    if (!parked.is_object()) continue;
    auto it = parked.find(field);
    if (it != parked.end() && it->is_string() && it->get_ref<const std::string&>() == value) return true;
  }
  return false;
}
}  // namespace

bool queue_holds_execution(const std::deque<Value>& queue, std::string_view execution_id) {
  return queue_holds_text(queue, "execution_id", execution_id);
}

bool queue_holds_storage_key(const std::deque<Value>& queue, std::string_view storage_key) {
  return queue_holds_text(queue, "runtime_storage_key", storage_key);
}

}  // namespace deferred_dispatch

namespace native_input {

bool enqueue_follow_up(RuntimeEntry& entry, QueuedTurn follow_up) {
  if (follow_up.execution_id && entry.has_execution(*follow_up.execution_id)) return false;
  entry.queue.push_back(std::move(follow_up));
  return true;
}

std::vector<QueuedTurn> take_joined_follow_ups(RuntimeEntry& entry, std::string_view delivery_id) {
  std::size_t end = 0;
  bool found = false;
  for (; end < entry.queue.size(); ++end) {
    const auto& id = entry.queue[end].delivery_id;
    if (!id) return {};
    if (*id == delivery_id) {
      found = true;
      break;
    }
  }
  if (!found) return {};
  std::vector<QueuedTurn> joined;
  for (std::size_t i = 0; i <= end; ++i) {
    joined.push_back(std::move(entry.queue.front()));
    entry.queue.pop_front();
  }
  return joined;
}

namespace {
std::atomic<std::uint64_t> g_message_counter{0};
constexpr std::string_view kIdAlphabet = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
}  // namespace

std::string ascending_message_id(std::uint64_t unix_millis) {
  const std::uint64_t floor = unix_millis > UINT64_MAX / 4096 ? UINT64_MAX - 1 : unix_millis * 4096;
  std::uint64_t seen = g_message_counter.load();
  std::uint64_t next = 0;
  do {
    next = std::max(seen, floor) + 1;
  } while (!g_message_counter.compare_exchange_weak(seen, next));
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id = "msg_";
  const std::uint64_t low = next & 0xFFFF'FFFF'FFFFull;
  for (int shift = 44; shift >= 0; shift -= 4) id.push_back(kHex[(low >> shift) & 0xF]);
  auto uuid = base::text::random_uuid();
  for (std::size_t i = 0; i < 14; ++i) {
    const std::uint8_t byte = uuid ? uuid->bytes[i] : static_cast<std::uint8_t>(i);
    id.push_back(kIdAlphabet[byte % kIdAlphabet.size()]);
  }
  return id;
}

std::optional<std::string> follow_up_message_id(const RuntimeTransport* transport) {
  if (!transport || !transport->accepts_input()) return std::nullopt;
  switch (transport->kind()) {
    case TransportKind::ClaudeStream: {
      auto uuid = base::text::random_uuid();
      if (!uuid) return std::nullopt;
      return uuid->canonical();
    }
    case TransportKind::OpenCodeServer: {
      const auto since = std::chrono::system_clock::now().time_since_epoch();
      const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
      return ascending_message_id(millis > 0 ? static_cast<std::uint64_t>(millis) : 0);
    }
    case TransportKind::CodexAppServer:
      return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace native_input

}  // namespace app_lib::companion_core::cli_runner
