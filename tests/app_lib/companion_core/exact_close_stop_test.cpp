// A companion stop while the memory service holds a close call: the run's checkpoints, over the
// real client and a loopback memory service, stop at once and leave the journal as it was.
#include <chrono>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "app_lib/companion_core/exact_close_setup.hpp"
#include "base/async/runtime.hpp"
#include "exact_close/exact_close_fixtures.hpp"
#include "peers/fake_memory_service.hpp"
#include "peers/temp_dir.hpp"
#include "peers/wait.hpp"

namespace app_lib::companion_core::exact_close_setup {
namespace {

namespace ck = cli_runner::checkpoint;
namespace fx = exact_close_fixtures;
using namespace std::chrono_literals;

class ExactCloseStopTest : public ::testing::TestWithParam<const char*> {
 protected:
  // Waits (real time) until `done` holds; false after the shared test timeout.
  template <class F>
  static bool eventually(F done) {
    const auto give_up = std::chrono::steady_clock::now() + peers::kWaitTimeout;
    while (!done()) {
      if (std::chrono::steady_clock::now() > give_up) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }
  std::size_t calls_to(std::string_view path) const {
    std::size_t n = 0;
    for (const auto& request : memory.requests())
      if (request.target.ends_with(path)) ++n;
    return n;
  }

  peers::TempDir dir{"korvel-close-stop"};
  peers::FakeMemoryService memory;
  base::async::Runtime rt{{.workers = 4, .blocking = 2}};
};

// The journaled phase each case resumes from and the call the service never answers.
TEST_P(ExactCloseStopTest, AStopDuringAHeldCallEndsThePumpAndKeepsTheRecord) {
  const std::string held = GetParam();
  auto service = setup_memory_checkpoints(dir.path(), memory.address(), "token");
  ASSERT_TRUE(service);
  ck::ExactCloseJournalRecord record = fx::requested();
  if (held == "memory/conversation-close/") {
    record.phase = ck::JournalPhase::posting_summary;
    record.summary = "The summary.";
  }
  ASSERT_TRUE(ck::write_journal_record(*service->journal, record));
  memory.on(held, [](const nlohmann::json&) { return peers::HttpResponse::no_reply(); });

  auto checkpoints = std::make_shared<MemoryCheckpoints>(service, MemorySettings{}, nullptr, rt.executor());
  checkpoints->start_worker(nullptr);
  ASSERT_TRUE(eventually([&] { return calls_to(held) == 1; }));

  auto stopping = boost::asio::co_spawn(rt.executor(), checkpoints->shutdown_worker(), boost::asio::use_future);
  ASSERT_EQ(stopping.wait_for(peers::kWaitTimeout), std::future_status::ready) << "stop hung on " << held;
  stopping.get();
  EXPECT_TRUE(checkpoints->steps()->in_flight->snapshot().empty());
  // The record stands where the stop found it (what the service said of the close may be taken in).
  auto kept = ck::load_journal_record(*service->journal, ck::journal_key(record.tuple)).value();
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->phase, record.phase);
  EXPECT_EQ(kept->summary, record.summary);
  EXPECT_EQ(calls_to(held), 1u);
}

INSTANTIATE_TEST_SUITE_P(HeldCalls, ExactCloseStopTest,
                         ::testing::Values("memory/close-recovery/", "memory/conversation-close/"));

}  // namespace
}  // namespace app_lib::companion_core::exact_close_setup
