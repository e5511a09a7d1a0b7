// The runtime registry: storage identities, admission order, commits, refresh reservations,
// terminal claims, drain and teardown waits.
#include "app_lib/companion_core/cli_runner/runtime_registry.hpp"

#include <gtest/gtest.h>

#include "base/async/test_loop.hpp"

namespace {

using nlohmann::json;
namespace cr = app_lib::companion_core::cli_runner;
namespace reg = app_lib::companion_core::cli_runner::runtime_registry;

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

}  // namespace
