// The runtime registry: storage identities, admission order, commits, refresh reservations,
// terminal claims, drain and teardown waits, identity binds and queued-turn activation, the
// follow-up queue and the marks of parked starts.
#include "app_lib/companion_core/cli_runner/runtime_registry.hpp"

#include <gtest/gtest.h>

#include "base/async/test_loop.hpp"
#include "peers/log_capture.hpp"

namespace {

using nlohmann::json;
namespace cr = app_lib::companion_core::cli_runner;
namespace reg = app_lib::companion_core::cli_runner::runtime_registry;
namespace ns_input = app_lib::companion_core::cli_runner::native_input;

constexpr const char* kKeyA = "0f0e0d0c-0b0a-4908-8706-050403020100";
constexpr const char* kKeyB = "1f0e0d0c-0b0a-4908-8706-050403020100";
constexpr const char* kSession = "2f0e0d0c-0b0a-4908-8706-050403020100";

cr::RuntimeEntry entry_for(const reg::StorageIdentity& identity, std::string cli_session = "") {
  cr::RuntimeEntry e;
  e.key = identity.key;
  e.runtime_storage_key = identity.runtime_storage_key;
  e.runtime_session_id = identity.runtime_session_id;
  e.cli_session_id = std::move(cli_session);
  e.set_generation(cr::IdentityGeneration::random());
  return e;
}

struct RegistryFixture : ::testing::Test {
  std::shared_ptr<cr::RuntimeRegistry> registry = std::make_shared<cr::RuntimeRegistry>();
  base::async::TestLoop loop;
  RegistryFixture() {
    registry->set_spawner([this](boost::asio::awaitable<void> task) { loop.spawn(std::move(task)); });
  }
  cr::RegistryTable& table() { return *registry->try_lock()->table; }

  // Reserves and commits a runtime for `data`; the entry's key.
  std::string add(const json& data, std::string cli_session = "") {
    auto identity = reg::storage_identity_of(data, cli_session);
    auto locked = registry->try_lock();
    auto reservation = reg::reserve_capacity(*registry, **locked, identity);
    EXPECT_TRUE(reservation.has_value()) << reservation.error();
    auto back = reg::commit_pending_entry(*registry, **locked, entry_for(identity, cli_session), *reservation, {});
    EXPECT_FALSE(back.has_value());
    return identity.key;
  }
};

TEST(StorageIdentity, KeysFromStorageKeyOrLegacyParts) {
  struct Case {
    json data;
    std::string cli_session;
    std::string key;
  };
  const std::string upper = "0F0E0D0C-0B0A-4908-8706-050403020100";
  for (const auto& c : std::vector<Case>{
           {json{{"runtime_storage_key", kKeyA}}, "s1", kKeyA},
           {json{{"runtime_storage_key", upper}}, "s1", kKeyA},
           {json{{"runtime_storage_key", "0f0e0d0c0b0a49088706050403020100"}, {"adapter_type", "claude_cli"}}, "s1",
            "legacy:claude_cli:s1"},
           {json{{"runtime_storage_key", std::string("{") + kKeyA + "}"}}, "s1", "legacy:legacy:s1"},
           {json{{"adapter_type", "claude_cli"}}, "s1", "legacy:claude_cli:s1"},
           {json{{"adapter_type", ""}}, "s1", "legacy:legacy:s1"},
           {json{{"adapter_type", std::string(513, 'a')}}, "s1", "legacy:legacy:s1"},
           {json{{"adapter_type", 5}}, "s1", "legacy:legacy:s1"},
           {json{{"adapter_type", "claude_cli"}}, "", "legacy:claude_cli:"},
       }) {
    SCOPED_TRACE(c.data.dump().substr(0, 80));
    EXPECT_EQ(reg::storage_identity_of(c.data, c.cli_session).key, c.key);
  }
}

TEST(IdentityGenerationText, BytesInOrder) {
  cr::IdentityGeneration g{0x0001020304050607ULL, 0x08090a0b0c0d0e0fULL};
  EXPECT_EQ(g.to_text(), "00010203-0405-0607-0809-0a0b0c0d0e0f");
}

TEST_F(RegistryFixture, CapacityIsCheckedBeforeIdentity) {
  table().capacity = 1;
  add(json{{"runtime_storage_key", kKeyA}});
  auto locked = registry->try_lock();
  // The same identity at full capacity gets the capacity text, not the identity text.
  auto same = reg::reserve_capacity(*registry, **locked, reg::storage_identity_of(json{{"runtime_storage_key", kKeyA}}, ""));
  ASSERT_FALSE(same.has_value());
  EXPECT_EQ(same.error(), "companion runtime capacity is full");
  (*locked)->capacity = 3;
  EXPECT_EQ(reg::reserve_capacity(*registry, **locked, reg::storage_identity_of(json{{"runtime_storage_key", kKeyA}}, ""))
                .error(),
            "runtime storage identity is already active");
  auto other = reg::reserve_capacity(
      *registry, **locked, reg::storage_identity_of(json{{"runtime_storage_key", kKeyB}, {"runtime_session_id", kSession}}, ""));
  ASSERT_TRUE(other.has_value());
  // An outstanding reservation counts: its session id is taken, and with capacity 2 it fills the registry.
  auto third = reg::reserve_capacity(*registry, **locked,
                                     reg::storage_identity_of(json{{"adapter_type", "x"}, {"runtime_session_id", kSession}}, "z"));
  EXPECT_EQ(third.error(), "runtime session identity is already active");
  (*locked)->capacity = 2;
  EXPECT_EQ(reg::reserve_capacity(*registry, **locked, reg::storage_identity_of(json{{"adapter_type", "y"}}, "q")).error(),
            "companion runtime capacity is full");
  registry->lifecycle().mark_shutting_down();
  (*locked)->capacity = 10;
  EXPECT_EQ(reg::reserve_capacity(*registry, **locked, reg::storage_identity_of(json{{"adapter_type", "y"}}, "q")).error(),
            "runtime registry is shutting down");
}

TEST_F(RegistryFixture, DroppedReservationGivesTheSlotBack) {
  table().capacity = 1;
  {
    auto locked = registry->try_lock();
    auto r = reg::reserve_capacity(*registry, **locked,
                                   reg::storage_identity_of(json{{"runtime_storage_key", kKeyA}, {"runtime_session_id", kSession}}, ""));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ((*locked)->reservations.size(), 1u);
    locked->guard.unlock();  // free: the drop releases at once
  }
  EXPECT_TRUE(table().reservations.empty());
  EXPECT_TRUE(table().reserved_sessions.empty());
}

TEST_F(RegistryFixture, ReservationDroppedWhileLockedIsReleasedOnceTheLockFrees) {
  table().capacity = 1;
  std::optional<cr::CapacityReservation> held;
  {
    auto locked = registry->try_lock();
    held.emplace(*reg::reserve_capacity(*registry, **locked, reg::storage_identity_of(json{{"runtime_storage_key", kKeyA}}, "")));
  }
  auto locked = loop.run(registry->lock());
  held.reset();  // the lock is busy: a background task waits for it
  EXPECT_EQ(locked->reservations.size(), 1u);
  locked.guard.unlock();
  loop.drain();
  EXPECT_TRUE(table().reservations.empty());
}

TEST_F(RegistryFixture, CommitRefusesAfterShutdownAndOnSessionCollision) {
  auto identity = reg::storage_identity_of(json{{"runtime_storage_key", kKeyA}}, "native-1");
  auto locked = registry->try_lock();
  auto reservation = reg::reserve_capacity(*registry, **locked, identity);
  ASSERT_TRUE(reservation.has_value());
  registry->lifecycle().mark_shutting_down();
  auto back = reg::commit_pending_entry(*registry, **locked, entry_for(identity, "native-1"), *reservation, {});
  ASSERT_TRUE(back.has_value());
  EXPECT_TRUE((*locked)->entries.empty());
  EXPECT_TRUE(reservation->armed());
}

TEST_F(RegistryFixture, NativeSessionsResolveUniqueOrAmbiguous) {
  add(json{{"runtime_storage_key", kKeyA}}, "native-1");
  EXPECT_EQ(reg::find_by_native_session(table(), "native-1").kind, reg::NativeMatchKind::Unique);
  // A second runtime under another key that names the same native session (a refresh left it indexed).
  auto locked = registry->try_lock();
  auto identity = reg::storage_identity_of(json{{"runtime_storage_key", kKeyB}}, "native-1");
  auto reservation = reg::reserve_capacity(*registry, **locked, identity);
  ASSERT_FALSE(reg::commit_pending_entry(*registry, **locked, entry_for(identity, "native-1"), *reservation, {}).has_value());
  EXPECT_EQ(reg::find_by_native_session(**locked, "native-1").kind, reg::NativeMatchKind::Ambiguous);
  locked->guard.unlock();
  EXPECT_EQ(loop.run(reg::resolve_storage_key(*registry, json{{"adapter_type", "claude_cli"}}, "native-1")), "");
  EXPECT_EQ(loop.run(reg::resolve_storage_key(*registry, json{{"runtime_storage_key", kKeyA}}, "native-1")), kKeyA);
}

TEST_F(RegistryFixture, RefreshKeepsTheKeyReservedAndItsIndexUntilReleased) {
  const auto key = add(json{{"runtime_storage_key", kKeyA}, {"runtime_session_id", kSession}}, "native-1");
  auto generation = table().entries.at(key).generation;
  std::optional<cr::CapacityReservation> kept;
  {
    auto locked = registry->try_lock();
    EXPECT_EQ(reg::reserve_refresh(*registry, **locked, key, cr::IdentityGeneration{1, 2}).error(),
              "runtime changed before refresh reservation");
    auto refreshed = reg::reserve_refresh(*registry, **locked, key, generation);
    ASSERT_TRUE(refreshed.has_value());
    kept.emplace(std::move(refreshed->second));
    EXPECT_EQ(reg::reserve_refresh(*registry, **locked, key, generation).error(),
              "runtime storage identity is already reserved");
    EXPECT_TRUE((*locked)->sessions.contains(kSession));
  }
  kept.reset();  // abandoned: the reservation and the key's index entries go
  EXPECT_TRUE(table().reservations.empty());
  EXPECT_TRUE(table().sessions.empty());
  EXPECT_TRUE(table().native_sessions.empty());
}

TEST_F(RegistryFixture, TerminalClaimIsTakenOncePerExecutionAndSurvivesDrain) {
  auto& t = table();
  EXPECT_FALSE(reg::claim_session_once(t, ""));
  EXPECT_FALSE(reg::claim_session_once(t, "prewarm-1"));
  EXPECT_FALSE(reg::claim_session_once(t, "prewarm-1"));
  EXPECT_TRUE(reg::claim_session_once(t, "prewarm"));  // shorter than 8 bytes: an ordinary id
  EXPECT_TRUE(reg::claim_session_once(t, "abc"));
  EXPECT_FALSE(reg::claim_session_once(t, "abc"));
  add(json{{"runtime_storage_key", kKeyA}});
  auto drained = reg::drain(t);
  EXPECT_EQ(drained.size(), 1u);
  EXPECT_TRUE(t.entries.empty());
  EXPECT_FALSE(reg::claim_session_once(t, "abc"));
}

TEST_F(RegistryFixture, TeardownWaitEndsWhenTheLastTeardownEnds) {
  auto& life = registry->lifecycle();
  ASSERT_TRUE(life.begin_teardown(false));
  ASSERT_TRUE(life.begin_teardown(false));
  life.mark_shutting_down();
  EXPECT_FALSE(life.begin_teardown(false));
  EXPECT_TRUE(life.begin_teardown(true));
  auto waiting = loop.spawn(life.wait_for_teardowns());
  life.end_teardown();
  life.end_teardown();
  loop.drain();
  EXPECT_FALSE(waiting.done());
  life.end_teardown();
  loop.drain();
  EXPECT_TRUE(waiting.done());
}

TEST_F(RegistryFixture, IdentityBindRefusesAnotherStorageOrACollidingSession) {
  const auto key = add(json{{"runtime_storage_key", kKeyA}, {"runtime_session_id", kSession}}, "native-1");
  add(json{{"runtime_storage_key", kKeyB}});
  auto& t = table();
  EXPECT_EQ(reg::bind_runtime_identity(t, "missing", json::object()).error(), "runtime disappeared before identity bind");
  EXPECT_EQ(reg::bind_runtime_identity(t, key, json{{"runtime_storage_key", kKeyB}}).error(),
            "runtime storage identity changed during reuse");
  EXPECT_EQ(reg::bind_runtime_identity(t, kKeyB, json{{"runtime_storage_key", kKeyB}, {"runtime_session_id", kSession}})
                .error(),
            "runtime session identity collision");
  // A prepared run whose identity record cannot be written refuses the bind and changes nothing.
  t.entries.at(key).prepared.emplace();
  EXPECT_FALSE(reg::bind_runtime_identity(t, key, json{{"runtime_storage_key", kKeyA}}).has_value());
  EXPECT_TRUE(t.sessions.contains(kSession));
  t.entries.at(key).prepared.reset();
  // Bound to an execution of the same storage without a runtime session: the old index goes.
  ASSERT_TRUE(reg::bind_runtime_identity(t, key, json{{"runtime_storage_key", kKeyA}}).has_value());
  EXPECT_FALSE(t.sessions.contains(kSession));
  EXPECT_EQ(t.entries.at(key).runtime_session_id, std::nullopt);
}

TEST_F(RegistryFixture, QueuedTurnActivationAndEventRouting) {
  const auto key = add(json{{"runtime_storage_key", kKeyA}}, "native-1");
  auto& t = table();
  auto& entry = t.entries.at(key);
  entry.execution_id = entry.launch_execution_id = "A";
  entry.metadata = json{{"execution_id", "A"}, {"_native_subagents_active", 1}};
  const auto generation = entry.generation;
  ASSERT_TRUE(reg::claim_session_once(t, "A"));
  const cr::TimePoint now = std::chrono::steady_clock::now();

  EXPECT_TRUE(reg::activate_queued_turn(t, key, generation, nullptr, now).has_value());
  const auto turn = cr::new_prompt_record(
      "B", "next", json{{"runtime_storage_key", kKeyA}, {"execution_id", "B"}, {"project_agent_id", "pa"},
                        {"runtime_generation", -1}, {"conversation_id", ""}});
  EXPECT_EQ(reg::activate_queued_turn(t, key, cr::IdentityGeneration{1, 1}, &turn, now).error(),
            "runtime changed before queued turn activation");
  EXPECT_TRUE(reg::claim_session_once(t, "A"));  // the failed activation already gave A's claim back
  ASSERT_TRUE(reg::activate_queued_turn(t, key, generation, &turn, now).has_value());
  EXPECT_EQ(entry.execution_id, "B");
  EXPECT_EQ(entry.identity.execution_id, "B");
  EXPECT_EQ(entry.identity.runtime_generation, std::nullopt);
  EXPECT_EQ(entry.identity.conversation_id, "");
  EXPECT_EQ(entry.project_agent_id, "pa");
  EXPECT_EQ(entry.last_activity, now);
  EXPECT_EQ(entry.metadata["_native_subagents_active"], 1);
  EXPECT_EQ(entry.metadata["execution_id"], "B");

  EXPECT_EQ(reg::route_runtime_event(t, "A"), "B");
  EXPECT_EQ(reg::route_runtime_event(t, "other"), "other");
  EXPECT_EQ(reg::find_runtime_for_event(t, "A", "own"), "native-1");
  entry.cli_session_id.clear();
  EXPECT_EQ(reg::find_runtime_for_event(t, "A", "own"), "own");
  EXPECT_EQ(reg::find_runtime_for_event(t, "A", std::nullopt), std::nullopt);
  EXPECT_TRUE(reg::registry_has_entry(t, key));
  EXPECT_EQ(reg::live_entry_reply_fields(&entry)->second, entry.metadata);
  EXPECT_EQ(reg::live_entry_reply_fields(nullptr), std::nullopt);
}

TEST_F(RegistryFixture, NativeTurnMovesTheRuntimeToTheNewExecution) {
  const auto key = add(json{{"runtime_storage_key", kKeyA}});
  auto& t = table();
  auto& entry = t.entries.at(key);
  entry.execution_id = "A";
  const auto generation = entry.generation;
  ASSERT_TRUE(reg::claim_session_once(t, "A"));
  EXPECT_FALSE(reg::bind_native_turn(t, key, generation, "other", "N"));
  EXPECT_FALSE(reg::bind_native_turn(t, key, cr::IdentityGeneration{1, 1}, "A", "N"));
  EXPECT_EQ(entry.execution_id, "A");
  // The overlay carries no storage key, so this runtime's storage identity cannot be kept.
  peers::LogCapture logs;
  EXPECT_FALSE(reg::bind_native_turn(t, key, generation, "A", "N"));
  EXPECT_TRUE(logs.has(base::log::Level::Warn, "app_lib::companion_core::cli_runner::runtime_registry::turn_state",
                       "native turn N after A not bound: runtime storage identity changed during reuse"));
  entry.metadata = json{{"runtime_storage_key", kKeyA}};
  ASSERT_TRUE(reg::bind_native_turn(t, key, generation, "A", "N"));
  EXPECT_EQ(entry.execution_id, "N");
  EXPECT_EQ(entry.identity.execution_id, "N");
  EXPECT_EQ(entry.metadata["execution_id"], "N");
  EXPECT_FALSE(entry.metadata.contains("cli_session_id"));
  EXPECT_TRUE(reg::claim_session_once(t, "A"));
}

TEST(ShutdownIds, RunningThenQueuedThenFurtherEachOnce) {
  auto entry = [](std::string id, bool idle, std::vector<std::string> queued) {
    cr::RuntimeEntry e;
    e.execution_id = std::move(id);
    e.idle = idle;
    for (auto& q : queued) e.queue.push_back(cr::new_prompt_record(q, nullptr, nullptr));
    return e;
  };
  std::vector<std::pair<std::string, cr::RuntimeEntry>> entries;
  entries.emplace_back("k1", entry("A", true, {"B", "B", "C"}));
  entries.emplace_back("k2", entry("prewarm-1", false, {"C", "prewarm-2"}));
  entries.emplace_back("k3", entry("D", false, {}));
  EXPECT_EQ(reg::collect_shutdown_execution_ids(entries, {"X", "prewarm-9", "", "X", "D"}),
            (std::vector<std::string>{"B", "C", "prewarm-2", "D", "X"}));
  EXPECT_TRUE(entries[0].second.queue.empty());
}

TEST(FollowUpQueue, JoinedFollowUpsAndDuplicates) {
  auto turn = [](std::optional<std::string> id, std::optional<std::string> delivery) {
    cr::QueuedTurn t;
    t.execution_id = std::move(id);
    t.delivery_id = std::move(delivery);
    return t;
  };
  cr::RuntimeEntry e;
  e.execution_id = "run";
  e.queue = {turn("A", std::nullopt), turn("B", "u1")};
  EXPECT_TRUE(ns_input::take_joined_follow_ups(e, "u1").empty());
  EXPECT_EQ(e.queue.size(), 2u);
  e.queue = {turn("A", "u1"), turn("B", "u2"), turn("C", "u3")};
  auto joined = ns_input::take_joined_follow_ups(e, "u2");
  ASSERT_EQ(joined.size(), 2u);
  EXPECT_EQ(joined[1].execution_id, "B");
  ASSERT_EQ(e.queue.size(), 1u);
  EXPECT_TRUE(ns_input::take_joined_follow_ups(e, "nope").empty());

  EXPECT_FALSE(ns_input::enqueue_follow_up(e, turn("run", std::nullopt)));
  EXPECT_FALSE(ns_input::enqueue_follow_up(e, turn("C", std::nullopt)));
  EXPECT_TRUE(ns_input::enqueue_follow_up(e, turn(std::nullopt, std::nullopt)));
  EXPECT_TRUE(ns_input::enqueue_follow_up(e, turn(std::nullopt, std::nullopt)));
  EXPECT_EQ(e.queue.size(), 3u);
}

TEST(FollowUpQueue, MessageIdsAscendAndFollowTheTransport) {
  const auto first = ns_input::ascending_message_id(1'700'000'000'000);
  const auto second = ns_input::ascending_message_id(1'700'000'000'000);
  const auto after_clock_went_back = ns_input::ascending_message_id(1'600'000'000'000);
  ASSERT_EQ(first.size(), 30u);
  EXPECT_TRUE(first.starts_with("msg_"));
  auto hex = [](const std::string& id) { return std::stoull(id.substr(4, 12), nullptr, 16); };
  EXPECT_EQ(hex(second), hex(first) + 1);
  EXPECT_EQ(hex(after_clock_went_back), hex(second) + 1);
  EXPECT_EQ(second.find_first_not_of("0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz", 16),
            std::string::npos);

  struct Transport : cr::RuntimeTransport {
    cr::TransportKind k;
    bool open = true;
    cr::TransportKind kind() const override { return k; }
    bool accepts_input() const override { return open; }
  };
  Transport claude;
  claude.k = cr::TransportKind::ClaudeStream;
  auto id = ns_input::follow_up_message_id(&claude);
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(id->size(), 36u);
  claude.open = false;
  EXPECT_EQ(ns_input::follow_up_message_id(&claude), std::nullopt);
  Transport codex;
  codex.k = cr::TransportKind::CodexAppServer;
  EXPECT_EQ(ns_input::follow_up_message_id(&codex), std::nullopt);
  Transport server;
  server.k = cr::TransportKind::OpenCodeServer;
  EXPECT_TRUE(ns_input::follow_up_message_id(&server)->starts_with("msg_"));
}

TEST(DeferredMarks, MarkedWithTheAwaitedRuntime) {
  const json marked = cr::deferred_dispatch::deferred_runtime_key(json{{"execution_id", "e"}}, "k",
                                                                  cr::IdentityGeneration{0x0001020304050607ULL,
                                                                                         0x08090a0b0c0d0e0fULL});
  EXPECT_EQ(marked["_korvel_deferred_runtime_entry_id"], "00010203-0405-0607-0809-0a0b0c0d0e0f");
  EXPECT_EQ(marked["_korvel_deferred_runtime_key"], "k");
  EXPECT_EQ(cr::deferred_dispatch::deferred_runtime_key(json(3), "k", {}), json(3));
  const std::deque<json> queue{json(1), json{{"execution_id", 5}}, marked};
  EXPECT_TRUE(cr::deferred_dispatch::queue_holds_execution(queue, "e"));
  EXPECT_FALSE(cr::deferred_dispatch::queue_holds_execution(queue, "5"));
}

}  // namespace
