#include "app_lib/companion_core/cli_runner/exact_close_pump.hpp"

#include <atomic>
#include <fstream>

#include <gtest/gtest.h>

#include "../exact_close/exact_close_fixtures.hpp"
#include "base/async/runtime.hpp"
#include "peers/temp_dir.hpp"

namespace {

namespace ec = app_lib::companion_core::exact_close;
namespace ck = app_lib::companion_core::cli_runner::checkpoint;
namespace ecw = app_lib::companion_core::cli_runner::exact_close_worker;
namespace pump = app_lib::companion_core::cli_runner::exact_close_pump;
namespace fx = exact_close_fixtures;
namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using Value = nlohmann::json;
using Record = ck::ExactCloseJournalRecord;
using ExactCloseApiError = ec::api::ExactCloseApiError;

class PumpFakeApi : public ecw::ExactCloseApi {
 public:
  boost::asio::awaitable<std::expected<ck::CheckpointDecision, ExactCloseApiError>> post_conversation_checkpoint(
      ec::api::CheckpointRequest) override {
    co_return std::unexpected(ExactCloseApiError::invalid_response("unexpected checkpoint"));
  }
  boost::asio::awaitable<std::expected<ec::RecoveryData, ExactCloseApiError>> post_close_recovery(
      ec::ExactCloseTuple) override {
    co_return std::unexpected(ExactCloseApiError::invalid_response("unused"));
  }
  boost::asio::awaitable<std::expected<ec::CloseAckData, ExactCloseApiError>> post_conversation_close(
      ec::ExactCloseTuple, std::string) override {
    co_return std::unexpected(ExactCloseApiError::invalid_response("unused"));
  }
  boost::asio::awaitable<std::expected<ec::FailureAckData, ExactCloseApiError>> post_close_failure(
      ec::ExactCloseTuple, ec::CloseFailureCode, std::string) override {
    co_return std::unexpected(ExactCloseApiError::invalid_response("unused"));
  }
  boost::asio::awaitable<std::expected<bool, ExactCloseApiError>> post_close_extraction(
      ec::CanonicalUuid, ec::CanonicalUuid, ec::ExtractionOutcome, std::string) override {
    co_return std::unexpected(ExactCloseApiError::invalid_response("unused"));
  }
};

// Every file below the folder with its content, to show that nothing changed.
std::map<std::string, std::string> pump_snapshot(const stdfs::path& folder) {
  std::map<std::string, std::string> files;
  for (const auto& entry : stdfs::recursive_directory_iterator(folder)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    files[entry.path().string()] = std::string(std::istreambuf_iterator<char>(in), {});
  }
  return files;
}

class ExactClosePumpTest : public ::testing::Test {
 protected:
  ExactClosePumpTest() {
    service.store = std::make_shared<ck::ExactCloseJournalStore>(temp.path());
    service.in_flight = std::make_shared<ec::InFlightSet>();
    service.worker = ecw::new_worker();
    service.blocking = &rt;
    service.clock = &clock;
    service.api = std::make_shared<PumpFakeApi>();
  }

  template <class T>
  T run(boost::asio::awaitable<T> aw) {
    return rt.block_on(std::move(aw));
  }

  base::async::Runtime rt{{.workers = 4, .blocking = 4}};
  base::async::ManualClock clock{base::async::Clock::TimePoint{},
                                 base::async::Clock::SystemTimePoint{std::chrono::milliseconds(1'767'225'600'123)}};
  peers::TempDir temp{"korvel-pump"};
  ecw::ExactCloseService service;
};

TEST_F(ExactClosePumpTest, AcceptingASignalJournalsANewCloseOrReturnsTheStoredOne) {
  auto job = run(pump::accept_close_signal(service, std::nullopt, fx::grant_json()));
  ASSERT_TRUE(job) << job.error();
  EXPECT_EQ(job->tuple, fx::tuple());
  EXPECT_EQ(job->key, ck::journal_key(fx::tuple()));
  EXPECT_EQ(job->record.phase, ck::JournalPhase::requested);
  EXPECT_EQ(job->record.updated_at_unix_ms, 1'767'225'600'123u);
  EXPECT_EQ(ck::load_journal_record(*service.store, job->key).value(), job->record);
  EXPECT_TRUE(service.in_flight->contains(job->key));

  auto duplicate = run(pump::accept_close_signal(service, std::nullopt, fx::grant_json()));
  EXPECT_EQ(duplicate.error(), "duplicate exact-close signal already in flight");
  const std::string key = job->key;
  job = std::unexpected(std::string("dropped"));
  EXPECT_FALSE(service.in_flight->contains(key));

  // A stored close comes back exactly as stored.
  Record stored = fx::running();
  stored.updated_at_unix_ms = 42;
  ASSERT_TRUE(ck::write_journal_record(*service.store, stored));
  auto resumed = run(pump::accept_close_signal(service, std::nullopt, fx::grant_json()));
  ASSERT_TRUE(resumed);
  EXPECT_EQ(resumed->record, stored);
}

TEST_F(ExactClosePumpTest, RefusedSignalsLeaveNoClaimAndNoRecord) {
  Value bad = fx::grant_json();
  bad["protocol_version"] = 1;
  EXPECT_EQ(run(pump::accept_close_signal(service, std::nullopt, bad)).error(), "invalid exact-close payload");
  EXPECT_EQ(run(pump::accept_close_signal(service, std::nullopt, Value("x"))).error(), "invalid exact-close payload");

  // The key's file holds another close.
  const std::string key = ck::journal_key(fx::tuple());
  const std::string other = ck::write_journal_record(*service.store, fx::requested(fx::tuple("other"))).value();
  stdfs::rename(temp / (other + ".json"), temp / (key + ".json"));
  EXPECT_EQ(run(pump::accept_close_signal(service, std::nullopt, fx::grant_json())).error(), "journal tuple conflict");
  EXPECT_EQ(service.in_flight->size(), 0u);
}

TEST_F(ExactClosePumpTest, ConcurrentSignalsForOneCloseAdmitOne) {
  constexpr int kTasks = 8;
  std::vector<pump::StepResult<pump::ExactCloseJob>> results;
  for (int i = 0; i < kTasks; ++i) results.emplace_back(std::unexpected(std::string("not run")));
  std::atomic<int> left{kTasks};
  base::async::Event all_done;
  for (int i = 0; i < kTasks; ++i) {
    base::async::spawn(
        rt.executor(),
        [](ecw::ExactCloseService* s, pump::StepResult<pump::ExactCloseJob>* out, std::atomic<int>* remaining,
           base::async::Event* done) -> boost::asio::awaitable<void> {
          auto accept = pump::accept_close_signal(*s, std::nullopt, fx::grant_json());
          *out = co_await std::move(accept);
          if (remaining->fetch_sub(1) == 1) done->set();
        }(&service, &results[i], &left, &all_done),
        "pump-test");
  }
  run(all_done.wait());
  int accepted = 0;
  for (const auto& r : results) {
    if (r) ++accepted;
    else EXPECT_EQ(r.error(), "duplicate exact-close signal already in flight");
  }
  EXPECT_EQ(accepted, 1);
  EXPECT_EQ(pump_snapshot(temp.path()).size(), 1u);
}

TEST_F(ExactClosePumpTest, UpdateWritesOnlyAChangedRecord) {
  auto job = run(pump::accept_close_signal(service, std::nullopt, fx::grant_json()));
  ASSERT_TRUE(job);
  Record record = job->record;
  clock.advance(5s);
  ASSERT_TRUE(run(pump::journal_update(service, record, job->record)));
  EXPECT_EQ(record.updated_at_unix_ms, 1'767'225'600'123u);

  record.extraction_config.model = "m";
  ASSERT_TRUE(run(pump::journal_update(service, record, job->record)));
  EXPECT_EQ(record.updated_at_unix_ms, 1'767'225'605'123u);
  EXPECT_EQ(run(pump::journal_load(service, job->key)).value(), record);

  record.summary = "not in this phase";
  const Record snapshot = ck::load_journal_record(*service.store, job->key).value().value();
  EXPECT_EQ(run(pump::journal_update(service, record, snapshot)).error(), "invalid journal record: invalid phase payload");
  EXPECT_EQ(ck::load_journal_record(*service.store, job->key).value(), snapshot);
}

TEST_F(ExactClosePumpTest, StepsAfterTheStopTouchNothing) {
  ASSERT_TRUE(run(pump::journal_put(service, fx::requested())));
  auto handle = std::make_shared<base::async::Event>();
  ASSERT_TRUE(ecw::add_pump_task(service.worker, handle));

  std::atomic<bool> stopped{false};
  base::async::Event stop_done;
  base::async::spawn(
      rt.executor(),
      [](ecw::ExactCloseService* s, std::atomic<bool>* flag, base::async::Event* done) -> boost::asio::awaitable<void> {
        auto stop = ecw::stop_worker(*s);
        co_await std::move(stop);
        flag->store(true);
        done->set();
      }(&service, &stopped, &stop_done),
      "pump-test");
  // stop_worker waits for the pump task, which has not ended.
  EXPECT_FALSE(run(ecw::sleep_or_stop(service, 1h)));
  EXPECT_FALSE(stopped.load());
  EXPECT_FALSE(ecw::add_pump_task(service.worker, std::make_shared<base::async::Event>()));
  handle->set();
  run(stop_done.wait());
  EXPECT_TRUE(stopped.load());

  const auto before = pump_snapshot(temp.path());
  const std::string key = ck::journal_key(fx::tuple());
  EXPECT_EQ(run(pump::journal_put(service, fx::running())).error(), "exact-close journal stopped");
  EXPECT_EQ(run(pump::journal_remove(service, key)).error(), "exact-close journal stopped");
  EXPECT_EQ(run(pump::journal_load(service, key)).error(), "exact-close journal stopped");
  EXPECT_EQ(run(pump::journal_scan(service)).error(), "exact-close journal stopped");
  EXPECT_EQ(run(pump::accept_close_signal(service, std::nullopt, fx::grant_json(std::string("new")))).error(),
            "exact-close journal stopped");
  EXPECT_EQ(pump_snapshot(temp.path()), before);
  EXPECT_FALSE(run(ecw::recover_unless_stopped(service, fx::tuple())).has_value());
  run(ecw::stop_worker(service));  // a second stop returns after the barrier
}

TEST_F(ExactClosePumpTest, NoJournalWriteLandsAfterStopWorkerReturns) {
  constexpr int kWriters = 16;
  std::atomic<int> left{kWriters};
  base::async::Event writers_done;
  for (int i = 0; i < kWriters; ++i) {
    base::async::spawn(
        rt.executor(),
        [](ecw::ExactCloseService* s, int n, std::atomic<int>* remaining,
           base::async::Event* done) -> boost::asio::awaitable<void> {
          for (int round = 0; round < 20; ++round) {
            auto put = pump::journal_put(*s, fx::requested(fx::tuple("w" + std::to_string(n) + "-" + std::to_string(round))));
            auto outcome = co_await std::move(put);
            if (!outcome) break;
          }
          if (remaining->fetch_sub(1) == 1) done->set();
        }(&service, i, &left, &writers_done),
        "pump-test");
  }
  run(ecw::stop_worker(service));
  const auto at_stop = pump_snapshot(temp.path());
  run(writers_done.wait());
  EXPECT_EQ(pump_snapshot(temp.path()), at_stop);
}

TEST_F(ExactClosePumpTest, ResumePermitsBoundResumesUntilTheStopClosesThem) {
  auto permits = service.worker.resume_permits;
  std::vector<ecw::ResumePermits::Permit> held;
  for (int i = 0; i < 4; ++i) {
    auto permit = run(permits->acquire());
    ASSERT_TRUE(permit);
    held.push_back(std::move(*permit));
  }
  // A fifth waits until a permit comes back.
  std::atomic<int> got{0};
  std::atomic<int> refused{0};
  base::async::Event fifth_done;
  auto fifth = [](std::shared_ptr<ecw::ResumePermits> p, std::atomic<int>* ok, std::atomic<int>* no,
                  base::async::Event* done) -> boost::asio::awaitable<void> {
    auto acquire = p->acquire();
    auto permit = co_await std::move(acquire);
    ++*(permit ? ok : no);
    done->set();
  };
  base::async::spawn(rt.executor(), fifth(permits, &got, &refused, &fifth_done), "pump-test");
  EXPECT_EQ(permits->available(), 0u);
  held.pop_back();
  run(fifth_done.wait());
  EXPECT_EQ(got.load(), 1);
  auto again = run(permits->acquire());  // the fifth's permit came back when it ended
  ASSERT_TRUE(again);
  held.push_back(std::move(*again));

  // Once the worker stops, waiting and later acquisitions fail.
  base::async::Event waiting_done;
  base::async::spawn(rt.executor(), fifth(permits, &got, &refused, &waiting_done), "pump-test");
  run(ecw::stop_worker(service));
  run(waiting_done.wait());
  EXPECT_FALSE(run(permits->acquire()));
  EXPECT_EQ(got.load(), 1);
  EXPECT_EQ(refused.load(), 1);
  held.clear();
}

TEST_F(ExactClosePumpTest, SharedOperationsOnRecordsAndRuntimes) {
  pump::RuntimeTupleView entry{"session-1",      fx::uuid_text(3), fx::uuid_text(3), fx::uuid_text(1),
                               fx::uuid_text(2), fx::uuid_text(2), 7,                fx::uuid_text(4),
                               fx::uuid_text(5), fx::uuid_text(6), fx::uuid_text(6)};
  EXPECT_TRUE(pump::runtime_matches_tuple(entry, fx::tuple()));
  EXPECT_TRUE(pump::runtime_matches_tuple(entry, fx::tuple("session-1", 99)));  // close generation takes no part
  auto without = [&](auto member) {
    pump::RuntimeTupleView changed = entry;
    changed.*member = std::nullopt;
    return pump::runtime_matches_tuple(changed, fx::tuple());
  };
  EXPECT_FALSE(without(&pump::RuntimeTupleView::storage_runtime_session_id));
  EXPECT_FALSE(without(&pump::RuntimeTupleView::entry_project_agent_id));
  EXPECT_FALSE(without(&pump::RuntimeTupleView::runtime_generation));
  pump::RuntimeTupleView upper = entry;
  upper.space_id = "00000005-0000-4000-8000-00000000000A";
  EXPECT_FALSE(pump::runtime_matches_tuple(upper, fx::tuple()));

  Record record = fx::running();
  record.extraction_config.model = "m";
  ec::RecoveryData recovery;
  recovery.close_id = fx::uuid(7);
  recovery.close_status = ec::CloseStatus::finalized;
  recovery.memory_entry_id = fx::uuid(8);
  recovery.extraction_status = ec::ExtractionStatus::succeeded;
  recovery.extraction_attempt_count = 1;
  pump::apply_recovery_to_record(record, recovery);
  EXPECT_FALSE(record.lease);
  EXPECT_EQ(record.extraction_config, ec::ExtractionConfig{});
  EXPECT_FALSE(record.close.summary_digest);  // no receipt
  EXPECT_EQ(record.close.extraction_status, ec::ExtractionStatus::succeeded);
  EXPECT_EQ(record.summary, "The summary.");

  using SysTime = base::async::Clock::SystemTimePoint;
  EXPECT_EQ(pump::now_unix_ms(SysTime{std::chrono::nanoseconds(1'999'999)}), 1u);
  EXPECT_EQ(pump::now_unix_ms(SysTime{-1s}), 0u);
}

}  // namespace
