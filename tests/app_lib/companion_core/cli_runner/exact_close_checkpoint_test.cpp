#include "app_lib/companion_core/cli_runner/exact_close_checkpoint.hpp"

#include <deque>
#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "../exact_close/exact_close_fixtures.hpp"
#include "app_lib/companion_core/cli_runner/cli_runner.hpp"
#include "base/async/event.hpp"
#include "base/async/runtime.hpp"
#include "peers/frame_recorder.hpp"
#include "peers/log_capture.hpp"
#include "peers/temp_dir.hpp"

namespace {

namespace ec = app_lib::companion_core::exact_close;
namespace ck = app_lib::companion_core::cli_runner::checkpoint;
namespace cr = app_lib::companion_core::cli_runner;
namespace ecw = app_lib::companion_core::cli_runner::exact_close_worker;
namespace drive = app_lib::companion_core::cli_runner::exact_close_drive;
namespace ckpt = app_lib::companion_core::cli_runner::exact_close_checkpoint;
namespace fx = exact_close_fixtures;
using namespace std::chrono_literals;
using CkptApiError = ec::api::ExactCloseApiError;
using CkptOutcome = ckpt::CheckpointOutcome;
using base::log::Level;

const std::string kKey = "session-1";

CkptApiError ckpt_http(std::uint16_t status) { return {CkptApiError::Kind::HttpStatus, "nope", {}, {}, status}; }

ck::CheckpointDecision ckpt_skip() { return {ck::SkipCheckpoint{"nothing new"}}; }
ck::CheckpointDecision ckpt_summarize() {
  return {ck::SummarizeCheckpoint{ec::ExactCloseRequest{2, fx::tuple()}, "", ck::CheckpointAnchor{2, "hi", {}}}};
}

// The service's state of the fixture close: still requested, or finalized with nothing to extract.
ec::RecoveryData ckpt_state(bool finalized) {
  ec::RecoveryData d;
  const auto t = fx::tuple();
  d.conversation_id = t.conversation_id;
  d.runtime_session_id = t.runtime_session_id;
  d.execution_id = t.execution_id;
  d.runtime_generation = t.runtime_generation;
  d.close_generation = t.close_generation;
  d.close_id = fx::uuid(7);
  d.close_status = finalized ? ec::CloseStatus::finalized : ec::CloseStatus::requested;
  d.canonical_close_finalized = finalized;
  if (finalized) {
    d.memory_entry_id = fx::uuid(8);
    d.summary_receipt = ec::SummaryReceipt{fx::uuid(7), fx::uuid(8), fx::kDigest};
  }
  return d;
}

// The memory service: queued checkpoint answers (a transport failure when none is left), or a
// checkpoint post held until the call is abandoned.
class CkptApi : public ecw::ExactCloseApi {
 public:
  std::deque<std::expected<ck::CheckpointDecision, CkptApiError>> decisions;
  bool hold_checkpoint = false;
  std::shared_ptr<base::async::Event> gate;  // set: the checkpoint answer waits for it
  std::vector<std::string> calls;
  std::mutex mutex;

  boost::asio::awaitable<std::expected<ck::CheckpointDecision, CkptApiError>> post_conversation_checkpoint(
      ec::api::CheckpointRequest request) override {
    std::optional<std::expected<ck::CheckpointDecision, CkptApiError>> answer;
    {
      std::lock_guard lock(mutex);
      calls.push_back("checkpoint:" + request.execution_id.text());
      if (!decisions.empty()) {
        answer = std::move(decisions.front());
        decisions.pop_front();
      }
    }
    if (gate) {
      auto opening = gate->wait();
      co_await std::move(opening);
    }
    if (hold_checkpoint) {
      base::async::Event never;
      auto waiting = never.wait();
      co_await std::move(waiting);
    }
    if (answer) co_return std::move(*answer);
    co_return std::unexpected(CkptApiError{CkptApiError::Kind::Transport, "connection failed", {}, {}, 0});
  }
  boost::asio::awaitable<std::expected<ec::RecoveryData, CkptApiError>> post_close_recovery(ec::ExactCloseTuple) override {
    record("recovery");
    co_return ckpt_state(false);
  }
  boost::asio::awaitable<std::expected<ec::CloseAckData, CkptApiError>> post_conversation_close(
      ec::ExactCloseTuple, std::string summary) override {
    record("close:" + summary);
    co_return ec::CloseAckData{true, true, ckpt_state(true)};
  }
  boost::asio::awaitable<std::expected<ec::FailureAckData, CkptApiError>> post_close_failure(
      ec::ExactCloseTuple, ec::CloseFailureCode code, std::string) override {
    record("failure:" + std::string(ec::text_of(code)));
    co_return std::unexpected(CkptApiError{CkptApiError::Kind::Transport, "connection failed", {}, {}, 0});
  }
  boost::asio::awaitable<std::expected<bool, CkptApiError>> post_close_extraction(ec::CanonicalUuid, ec::CanonicalUuid,
                                                                                 ec::ExtractionOutcome,
                                                                                 std::string) override {
    record("extraction");
    co_return true;
  }
  std::vector<std::string> seen() {
    std::lock_guard lock(mutex);
    return calls;
  }

 private:
  void record(std::string call) {
    std::lock_guard lock(mutex);
    calls.push_back(std::move(call));
  }
};

// The live agent: a summary turn is answered as the session reader would hand it on, through the
// capture hook (two assistant messages, then the result).
class CkptAgent : public cr::RuntimeTransport {
 public:
  std::string key;
  cr::IdentityGeneration generation;
  std::vector<std::string> prompts;
  bool failing = false;
  bool silent = false;  // takes the turn and never answers

  cr::TransportKind kind() const override { return cr::TransportKind::ClaudeStream; }
  boost::asio::awaitable<std::expected<void, std::string>> deliver_turn(cr::Value content) override {
    prompts.push_back(content.is_string() ? content.get<std::string>() : content.dump());
    if (failing) co_return std::unexpected(std::string("stdin is unavailable"));
    if (silent) co_return std::expected<void, std::string>{};
    const cr::Value events[] = {
        {{"type", "assistant"}, {"message", {{"content", {{{"type", "text"}, {"text", " Decided X. "}}}}}}},
        {{"type", "assistant"}, {"message", {{"content", "Open: Y."}}}},
        {{"type", "result"}, {"result", "Open: Y."}, {"is_error", false}},
    };
    for (const auto& event : events) EXPECT_TRUE(ckpt::capture_summary_output(key, generation, event));
    co_return std::expected<void, std::string>{};
  }
};

class ExactCloseCheckpointTest : public ::testing::Test {
 protected:
  ExactCloseCheckpointTest() {
    cr::CliRunnerOptions options;
    options.send = frames.sink();
    options.clock = &clock;
    options.executor = rt.executor();
    runner = cr::CliRunner::create(std::move(options));
    service->store = std::make_shared<ck::ExactCloseJournalStore>(temp.path());
    service->in_flight = std::make_shared<ec::InFlightSet>();
    service->worker = ecw::new_worker();
    service->blocking = &rt;
    service->clock = &clock;
    service->api = api;
    auto context = std::make_shared<drive::CloseContext>();
    context->runtimes = std::make_shared<ckpt::RegistryCloseRuntimes>(runner);
    context->run_agent = [](drive::ExtractionRequest) -> boost::asio::awaitable<std::expected<void, std::string>> {
      co_return std::expected<void, std::string>{};
    };
    checkpoints->service = service;
    checkpoints->context = context;
  }
  ~ExactCloseCheckpointTest() override {
    run(ecw::stop_worker(*service));
    run(runner->shutdown_runners());
  }

  // Runs `aw` on the multi-threaded runtime, moving the manual clock to each sleeper's deadline
  // until it ends.
  template <class T>
  T run(boost::asio::awaitable<T> aw) {
    auto done = boost::asio::co_spawn(rt.executor(), std::move(aw), boost::asio::use_future);
    while (done.wait_for(2ms) != std::future_status::ready) {
      if (auto next = clock.next_deadline(); next && clock.sleepers() > 0) clock.set(*next);
    }
    return done.get();
  }

  // A live, idle runtime of the fixture close's identity (or of an execution id that is no UUID).
  void add_runtime(bool checkpointable = true, bool idle = true) {
    cr::RuntimeEntry entry;
    entry.key = kKey;
    entry.set_generation(cr::IdentityGeneration{1, 2});
    entry.cli_session_id = kKey;
    entry.execution_id = checkpointable ? fx::uuid_text(3) : "exec-1";
    entry.identity.execution_id = entry.execution_id;
    entry.identity.conversation_id = fx::uuid_text(1);
    entry.identity.runtime_session_id = fx::uuid_text(2);
    entry.identity.runtime_generation = 7;
    entry.identity.project_id = fx::uuid_text(4);
    entry.identity.legacy_space_id = fx::uuid_text(5);
    entry.identity.project_agent_id = fx::uuid_text(6);
    entry.runtime_session_id = fx::uuid_text(2);
    entry.project_agent_id = fx::uuid_text(6);
    entry.agent_key = "agent-1";
    entry.project_id = fx::uuid_text(4);
    entry.idle = idle;
    entry.last_activity = clock.now();
    agent->key = kKey;
    agent->generation = entry.generation;
    entry.transport = agent;
    run([](std::shared_ptr<cr::CliRunner> r, cr::RuntimeEntry e) -> boost::asio::awaitable<void> {
      auto locking = r->runtime_registry().lock();
      auto table = co_await std::move(locking);
      table->entries.emplace(e.key, std::move(e));
    }(runner, std::move(entry)));
  }
  // The entry's (idle, ticket held) or nothing when it is gone.
  std::optional<std::pair<bool, bool>> runtime_state() {
    return run([](std::shared_ptr<cr::CliRunner> r) -> boost::asio::awaitable<std::optional<std::pair<bool, bool>>> {
      auto locking = r->runtime_registry().lock();
      auto table = co_await std::move(locking);
      auto it = table->entries.find(kKey);
      if (it == table->entries.end()) co_return std::nullopt;
      co_return std::pair{it->second.idle, it->second.close.has_value()};
    }(runner));
  }
  CkptOutcome checkpoint() {
    return run(ckpt::run_checkpoint(*checkpoints, *runner, kKey, cr::IdentityGeneration{1, 2}, clock.now()));
  }

  base::async::Runtime rt{{.workers = 4, .blocking = 2}};
  base::async::ManualClock clock{base::async::Clock::TimePoint{},
                                 base::async::Clock::SystemTimePoint{std::chrono::seconds(1767225600)}};
  peers::TempDir temp{"korvel-checkpoint"};
  peers::FrameRecorder frames;
  std::shared_ptr<CkptApi> api = std::make_shared<CkptApi>();
  std::shared_ptr<CkptAgent> agent = std::make_shared<CkptAgent>();
  std::shared_ptr<ecw::ExactCloseService> service = std::make_shared<ecw::ExactCloseService>();
  std::shared_ptr<ckpt::RunCheckpoints> checkpoints = std::make_shared<ckpt::RunCheckpoints>();
  std::shared_ptr<cr::CliRunner> runner;
};

TEST_F(ExactCloseCheckpointTest, ASummarizedCheckpointRunsOnTheLiveRuntimeAndRetiresIt) {
  add_runtime();
  api->decisions.push_back(ckpt_summarize());
  EXPECT_EQ(checkpoint(), CkptOutcome::Summarized);
  ASSERT_EQ(agent->prompts.size(), 1u);
  EXPECT_TRUE(agent->prompts[0].starts_with("Korvel memory checkpoint. This chat is going idle."));
  EXPECT_EQ(api->seen(), (std::vector<std::string>{"checkpoint:" + fx::uuid_text(3), "recovery",
                                                   "close:Decided X.\nOpen: Y.\nOpen: Y."}));
  EXPECT_EQ(runtime_state(), std::nullopt);
  // Nothing is left to resume, and nothing of the summary turn reached the service: only the
  // close's report that the agent is idle.
  EXPECT_EQ(ck::load_journal_record(*service->store, ck::journal_key(fx::tuple())).value(), std::nullopt);
  EXPECT_EQ(frames.all(), (std::vector<cr::Value>{{{"type", "runtime.state"},
                                                   {"data", {{"agent_key", "agent-1"},
                                                             {"project_id", fx::uuid_text(4)},
                                                             {"state", "idle"}}}}}));
  EXPECT_TRUE(service->in_flight->snapshot().empty());
}

TEST_F(ExactCloseCheckpointTest, EveryAnswerOfTheServiceEndsTheRunItsOwnWay) {
  struct Case {
    std::optional<std::expected<ck::CheckpointDecision, CkptApiError>> answer;  // none: transport failure
    CkptOutcome outcome;
    bool runtime_left;
    Level level;
    std::string log;
  };
  const std::string refused = "Checkpoint refused for session-1; going dormant unsummarized: ";
  const std::string deferred = "Checkpoint grant deferred for session-1: ";
  const Case cases[] = {
      {ckpt_skip(), CkptOutcome::Skipped, false, Level::Info, "Checkpoint skipped for session-1: nothing new"},
      {std::unexpected(ckpt_http(404)), CkptOutcome::Refused, false, Level::Warn,
       refused + "exact-close HTTP 404 None: nope"},
      {std::unexpected(CkptApiError::invalid_response("checkpoint grant does not match runtime")), CkptOutcome::Refused,
       false, Level::Warn, refused + "invalid exact-close response: checkpoint grant does not match runtime"},
      {std::unexpected(ckpt_http(503)), CkptOutcome::Deferred, true, Level::Warn,
       deferred + "exact-close HTTP 503 None: nope"},
      {std::nullopt, CkptOutcome::Deferred, true, Level::Warn,
       deferred + "exact-close transport error: connection failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.log);
    add_runtime();
    if (c.answer) api->decisions.push_back(*c.answer);
    peers::LogCapture logs;
    const std::size_t idle_reports = frames.of_type("runtime.state").size();
    EXPECT_EQ(checkpoint(), c.outcome);
    EXPECT_TRUE(logs.has(c.level, ckpt::kCheckpointTarget, c.log));
    // A claimed close tells the service the agent is idle; a deferral leaves the runtime as it was.
    EXPECT_EQ(frames.of_type("runtime.state").size(), idle_reports + (c.runtime_left ? 0 : 1));
    if (c.runtime_left) {
      // Given back idle and unclaimed: the next sweep offers it again.
      EXPECT_EQ(runtime_state(), (std::pair{true, false}));
      run(runner->stop_runtime_generation(kKey, cr::IdentityGeneration{1, 2}, cr::SessionCloseReason::RuntimeStop));
    }
    EXPECT_EQ(runtime_state(), std::nullopt);
  }
  EXPECT_TRUE(agent->prompts.empty());
}

TEST_F(ExactCloseCheckpointTest, ARuntimeWithoutIdentityOrBusyIsNeverAskedFor) {
  add_runtime(/*checkpointable=*/false);
  EXPECT_EQ(checkpoint(), CkptOutcome::NoIdentity);
  EXPECT_EQ(runtime_state(), std::nullopt);

  add_runtime(true, /*idle=*/false);
  EXPECT_EQ(checkpoint(), CkptOutcome::Deferred);
  EXPECT_EQ(runtime_state(), (std::pair{false, false}));
  EXPECT_TRUE(api->seen().empty());
}

TEST_F(ExactCloseCheckpointTest, AFailedSummaryTurnGivesTheRuntimeBack) {
  add_runtime();
  agent->failing = true;
  api->decisions.push_back(ckpt_summarize());
  peers::LogCapture logs;
  EXPECT_EQ(checkpoint(), CkptOutcome::Deferred);
  // The failure could not be recorded at the service: the close waits in the journal for the pump.
  const auto calls = api->seen();
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ(calls[calls.size() - 2], "failure:summary_generation_failed");
  EXPECT_EQ(calls.back(), "recovery");
  EXPECT_EQ(runtime_state(), (std::pair{true, false}));
  auto kept = ck::load_journal_record(*service->store, ck::journal_key(fx::tuple())).value();
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->phase, ck::JournalPhase::summarizing);
}

TEST_F(ExactCloseCheckpointTest, ASummaryWithoutAnswerWithin30SecondsClosesTheRuntime) {
  add_runtime();
  agent->silent = true;
  api->decisions.push_back(ckpt_summarize());
  const auto started = clock.now();
  EXPECT_EQ(checkpoint(), CkptOutcome::Deferred);
  EXPECT_GE(clock.now() - started, 30s);
  const auto calls = api->seen();
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ(calls[calls.size() - 2], "failure:summary_timeout");
  // The runtime that did not answer is gone; its events are no longer captured.
  EXPECT_EQ(runtime_state(), std::nullopt);
  EXPECT_FALSE(ckpt::capture_summary_output(kKey, cr::IdentityGeneration{1, 2}, cr::Value{{"type", "result"}}));
}

TEST_F(ExactCloseCheckpointTest, SegmentStopsWaitForQuietCheckpointWhenAskedAndStop) {
  // Without a checkpoint: stopped at once, the service is not asked.
  add_runtime();
  run(ckpt::checkpoint_then_release(runner, checkpoints, kKey, false));
  EXPECT_EQ(runtime_state(), std::nullopt);

  // Memory checkpoints disabled: the same.
  add_runtime();
  run(ckpt::checkpoint_then_release(runner, nullptr, kKey, true));
  EXPECT_EQ(runtime_state(), std::nullopt);
  EXPECT_TRUE(api->seen().empty());

  // Busy for the whole wait: stopped after 10 s without a checkpoint or a log line.
  add_runtime(true, /*idle=*/false);
  {
    peers::LogCapture logs;
    const auto started = clock.now();
    run(ckpt::checkpoint_then_release(runner, checkpoints, kKey, true));
    EXPECT_GE(clock.now() - started, 10s);
    EXPECT_EQ(runtime_state(), std::nullopt);
    EXPECT_TRUE(api->seen().empty());
    for (const auto& r : logs.records()) EXPECT_NE(r.target, ckpt::kCheckpointTarget) << r.message;
  }

  // Deferred: the retirement warning, then the stop.
  add_runtime();
  peers::LogCapture logs;
  run(ckpt::checkpoint_then_release(runner, checkpoints, kKey, true));
  EXPECT_TRUE(logs.has(Level::Warn, ckpt::kCheckpointTarget,
                       "Runtime session-1 retires without a checkpoint: it was deferred (backend unreachable, 5xx, "
                       "or the runtime was busy); its unsummarized part stays unsummarized"));
  EXPECT_EQ(runtime_state(), std::nullopt);
  EXPECT_EQ(api->seen().size(), 1u);
}

// The companion stops while the service holds the checkpoint post: the post is dropped, the
// segment stop neither hangs nor closes the claimed runtime, and the companion's own stop closes it.
TEST_F(ExactCloseCheckpointTest, ACompanionStopDuringTheCheckpointPostLeavesTheRuntimeToTheStop) {
  add_runtime();
  api->hold_checkpoint = true;
  auto segment = boost::asio::co_spawn(rt.executor(), ckpt::checkpoint_then_release(runner, checkpoints, kKey, true),
                                       boost::asio::use_future);
  const auto give_up = std::chrono::steady_clock::now() + peers::kWaitTimeout;
  while (api->seen().empty()) {
    ASSERT_LT(std::chrono::steady_clock::now(), give_up);
    std::this_thread::sleep_for(1ms);
  }
  peers::LogCapture logs;
  run(ecw::stop_worker(*service));
  ASSERT_EQ(segment.wait_for(peers::kWaitTimeout), std::future_status::ready);
  segment.get();
  EXPECT_EQ(runtime_state(), (std::pair{true, true}));  // the claim stands; its stop waits for it
  run(ckpt::run_claimed_checkpoint_closes(*runner));
  EXPECT_EQ(runtime_state(), std::nullopt);
  EXPECT_TRUE(agent->prompts.empty());
}

TEST_F(ExactCloseCheckpointTest, TheDormancySweepCheckpointsIdleRuntimesThroughTheRunsCheckpoints) {
  runner->set_memory_checkpoints(checkpoints);
  add_runtime();
  api->decisions.push_back(ckpt_skip());
  clock.set(clock.now() + 1801s);
  {
    peers::LogCapture logs;
    run(runner->dormancy_pass());
    EXPECT_TRUE(logs.has(Level::Info, ckpt::kCheckpointTarget, "Runtime session-1 dormancy: Skipped"));
    EXPECT_EQ(runtime_state(), std::nullopt);
  }
  // Deferred: logged as such, and the runtime stays for the next sweep.
  add_runtime();
  clock.set(clock.now() + 1801s);
  {
    peers::LogCapture logs;
    run(runner->dormancy_pass());
    EXPECT_TRUE(logs.has(Level::Info, ckpt::kCheckpointTarget, "Runtime session-1 dormancy: Deferred"));
    EXPECT_EQ(runtime_state(), (std::pair{true, false}));
  }
  // Without memory checkpoints an idle runtime is closed for dormancy without asking anyone.
  runner->set_memory_checkpoints(nullptr);
  const std::size_t asked = api->seen().size();
  run(runner->dormancy_pass());
  EXPECT_EQ(runtime_state(), std::nullopt);
  EXPECT_EQ(api->seen().size(), asked);
}

TEST_F(ExactCloseCheckpointTest, AStopAskedWhileTheClaimStandsClosesTheRuntimeOnRelease) {
  add_runtime();
  api->gate = std::make_shared<base::async::Event>();
  api->decisions.push_back(std::unexpected(ckpt_http(503)));
  auto checking = boost::asio::co_spawn(
      rt.executor(), ckpt::run_checkpoint(*checkpoints, *runner, kKey, cr::IdentityGeneration{1, 2}, clock.now()),
      boost::asio::use_future);
  const auto give_up = std::chrono::steady_clock::now() + peers::kWaitTimeout;
  while (api->seen().empty()) {
    ASSERT_LT(std::chrono::steady_clock::now(), give_up);
    std::this_thread::sleep_for(1ms);
  }
  // The stop waits for the claim instead of closing under it.
  run(runner->stop_runtime_generation(kKey, cr::IdentityGeneration{1, 2}, cr::SessionCloseReason::RuntimeStop));
  EXPECT_EQ(runtime_state(), (std::pair{true, true}));
  peers::LogCapture logs;
  api->gate->set();
  ASSERT_EQ(checking.wait_for(peers::kWaitTimeout), std::future_status::ready);
  EXPECT_EQ(checking.get(), CkptOutcome::Deferred);
  EXPECT_TRUE(logs.has(Level::Info, ckpt::kExactCloseTarget, "Runtime session-1 closes on claim release: a stop was waiting"));
  EXPECT_EQ(runtime_state(), std::nullopt);
}

TEST_F(ExactCloseCheckpointTest, TheCaptureTakesOnlyItsOwnRuntimesEventsWhileArmed) {
  const cr::IdentityGeneration mine{1, 2};
  const cr::Value text = {{"type", "text"}, {"part", {{"text", "x"}}}};
  EXPECT_FALSE(ckpt::capture_summary_output(kKey, mine, text));
  add_runtime();
  api->decisions.push_back(ckpt_summarize());
  EXPECT_EQ(checkpoint(), CkptOutcome::Summarized);
  // Once the turn ended nothing more is taken, and another runtime's events never were.
  EXPECT_FALSE(ckpt::capture_summary_output(kKey, mine, text));
  EXPECT_FALSE(ckpt::capture_summary_output(kKey, cr::IdentityGeneration{1, 3}, text));
}

}  // namespace
