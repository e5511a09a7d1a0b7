// Summary delivery to an exact runtime: only the entry with the key, generation and close
// ticket is prompted, its transport is lent out without the registry lock and always given
// back, and a runtime that vanished meanwhile has its turn interrupted.
#include "app_lib/companion_core/cli_runner/codex_transport/exact_runtime.hpp"

#include <gtest/gtest.h>

#include "base/async/event.hpp"
#include "base/async/test_loop.hpp"

#include <boost/asio/detached.hpp>

namespace {

using nlohmann::json;
namespace asio = boost::asio;
namespace cr = app_lib::companion_core::cli_runner;
namespace ct = app_lib::companion_core::cli_runner::codex_transport;

class HeldTransport : public cr::RuntimeTransport {
 public:
  cr::TransportKind kind() const override { return cr::TransportKind::CodexAppServer; }
  void interrupt() override { interrupted = true; }
  asio::awaitable<std::expected<void, std::string>> deliver_turn(json content) override {
    delivered.push_back(std::move(content));
    auto waiting = release.wait();
    co_await std::move(waiting);
    if (fail) co_return std::unexpected(std::string("boom"));
    co_return std::expected<void, std::string>{};
  }
  base::async::Event release;
  bool interrupted = false;
  bool fail = false;
  std::vector<json> delivered;
};

class ExactRuntimeTest : public ::testing::Test {
 protected:
  base::async::TestLoop loop;
  std::shared_ptr<cr::RuntimeRegistry> registry = std::make_shared<cr::RuntimeRegistry>();
  std::shared_ptr<HeldTransport> transport = std::make_shared<HeldTransport>();
  ct::ExactRuntimeRef exact{"key", cr::IdentityGeneration::random(),
                            cr::CloseTicket{"ticket", cr::SessionCloseReason::Checkpoint}};

  void SetUp() override {
    registry->set_spawner(
        [this](asio::awaitable<void> task) { asio::co_spawn(loop.io(), std::move(task), asio::detached); });
    cr::RuntimeEntry entry;
    entry.key = "key";
    entry.set_generation(exact.generation);
    entry.close = exact.ticket;
    entry.transport = transport;
    auto table = registry->try_lock();
    (*table)->entries.emplace("key", std::move(entry));
  }
  std::shared_ptr<cr::RuntimeTransport> slot() {
    auto table = registry->try_lock();
    auto it = (*table)->entries.find("key");
    return it == (*table)->entries.end() ? nullptr : it->second.transport;
  }
};

TEST_F(ExactRuntimeTest, DeliversToTheExactRuntimeAndGivesItsTransportBack) {
  auto task = loop.spawn(ct::deliver_turn(registry, exact, "summarise"));
  EXPECT_EQ(transport->delivered, std::vector<json>{json("summarise")});
  EXPECT_NE(slot(), transport);  // lent out: the entry shows the placeholder meanwhile
  transport->release.set();
  loop.drain();
  ASSERT_TRUE(task.done());
  EXPECT_TRUE(task.get());
  EXPECT_EQ(slot(), transport);
}

TEST_F(ExactRuntimeTest, AFailedDeliveryKeepsItsOwnErrorAndTheTransport) {
  transport->fail = true;
  transport->release.set();
  auto task = loop.spawn(ct::deliver_turn(registry, exact, "summarise"));
  ASSERT_TRUE(task.done());
  EXPECT_EQ(task.get().error(), "boom");
  EXPECT_EQ(slot(), transport);
}

TEST_F(ExactRuntimeTest, OnlyTheExactEntryQualifies) {
  for (auto wrong : {ct::ExactRuntimeRef{"key", cr::IdentityGeneration::random(), exact.ticket},
                     ct::ExactRuntimeRef{"key", exact.generation, std::nullopt},
                     ct::ExactRuntimeRef{"key", exact.generation, cr::CloseTicket{"other", cr::SessionCloseReason::Checkpoint}}}) {
    auto task = loop.spawn(ct::deliver_turn(registry, wrong, "x"));
    ASSERT_TRUE(task.done());
    EXPECT_EQ(task.get().error(), "exact runtime disappeared");
  }
  EXPECT_TRUE(transport->delivered.empty());
  EXPECT_EQ(slot(), transport);
}

TEST_F(ExactRuntimeTest, ARuntimeGoneDuringDeliveryIsInterrupted) {
  auto task = loop.spawn(ct::deliver_turn(registry, exact, "summarise"));
  {
    auto table = registry->try_lock();
    (*table)->entries.erase("key");
  }
  transport->release.set();
  loop.drain();
  ASSERT_TRUE(task.done());
  EXPECT_EQ(task.get().error(), "exact runtime disappeared while sending summary");
  EXPECT_TRUE(transport->interrupted);
}

TEST_F(ExactRuntimeTest, AnAbandonedDeliveryStillGivesTheTransportBack) {
  auto task = loop.spawn(base::async::with_timeout(loop.clock(), std::chrono::seconds(5),
                                                   ct::deliver_turn(registry, exact, "summarise")));
  EXPECT_NE(slot(), transport);
  {
    auto busy = registry->try_lock();  // abandoned while the registry is busy
    loop.advance(std::chrono::seconds(5));
    ASSERT_TRUE(task.done());
    EXPECT_FALSE(task.get());
  }
  loop.drain();
  EXPECT_EQ(slot(), transport);
}

}  // namespace
