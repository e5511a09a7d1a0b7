#include "app_lib/companion_core/memory_capture/worker.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <ctime>
#include <fstream>

#include <nlohmann/json.hpp>

#include "base/async/runtime.hpp"
#include "base/async/test_loop.hpp"
#include "base/json/record.hpp"
#include "peers/fake_memory_service.hpp"
#include "peers/log_capture.hpp"
#include "peers/memory_agent_fakes.hpp"
#include "peers/temp_dir.hpp"
#include "peers/wait.hpp"

namespace app_lib::companion_core::memory_capture::worker {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using base::async::Clock;
using nlohmann::json;
using peers::HttpResponse;

constexpr std::string_view kJob = "00000001-0000-4000-8000-000000000001";
constexpr std::string_view kClaim = "memory/capture-jobs/claim/";
constexpr std::string_view kResult = "memory/capture-jobs/result/";

std::string rfc3339(Clock::SystemTimePoint t) {
  const std::time_t seconds = Clock::SystemTimePoint::clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&seconds, &tm);
  char out[32];
  std::strftime(out, sizeof out, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return out;
}

protocol::Candidate candidate() {
  return base::json::read_text<protocol::Candidate>(
             R"({"candidate_key":"k","type":"entity","payload":{"name":"Ada","node_type":"person"},)"
             R"("evidence_mode":"explicit_fact","source_quote":"q","sensitivity":"ordinary"})")
      .value();
}

class CaptureWorkerTest : public ::testing::Test {
 protected:
  struct Call {
    Clock::Duration deadline_in;
    json packet;
  };

  void SetUp() override {
    CaptureWorkerOptions options;
    options.clock = &loop.clock();
    options.executor = loop.executor();
    options.leftovers_root = leftovers.path();
    options.run_capture = [this](Clock::TimePoint deadline, std::shared_ptr<const MemoryContext>, base::json::Value packet,
                                 exact_close::ExtractionConfig, one_shot_cli::process::CancelSignal stop)
        -> boost::asio::awaitable<std::expected<Candidates, std::string>> {
      calls.push_back({deadline - loop.clock().now(), packet});
      if (hang) {
        auto stopping = one_shot_cli::process::cancelled(stop);
        co_await std::move(stopping);
        co_return std::unexpected(std::string("memory capture claude: cancelled"));
      }
      co_return next_result;
    };
    auto created = CaptureWorker::create(data.path(), service.address(), "account-token",
                                         [] { return std::optional<MemoryContext>(MemoryContext{}); }, std::move(options));
    ASSERT_TRUE(created.has_value()) << created.error();
    worker = *created;
  }

  void TearDown() override {
    if (worker) stop();
  }

  void stop() { loop.run(worker->stop()); }

  // Runs the loop on real events (the fake service's answers) until `done`.
  template <class Pred>
  void pump(Pred done) {
    const auto limit = std::chrono::steady_clock::now() + peers::kWaitTimeout;
    while (!done()) {
      ASSERT_LT(std::chrono::steady_clock::now(), limit) << "timed out";
      loop.io().restart();
      loop.io().run_for(5ms);
    }
    loop.drain();
  }
  // The worker sleeps on the clock (its only use of it): between cycles, or backing off.
  bool waiting() { return loop.clock().sleepers() == 1; }
  std::size_t claims() const { return service.requests_to(std::string(kClaim)).size(); }
  std::size_t results() const { return service.requests_to(std::string(kResult)).size(); }
  // How long the worker now waits.
  Clock::Duration wait() { return loop.clock().next_deadline().value_or(Clock::TimePoint{}) - loop.clock().now(); }
  std::string expires_in(Clock::Duration d) {
    return rfc3339(loop.clock().system_now() + std::chrono::duration_cast<std::chrono::seconds>(d));
  }
  bool journaled() const { return fs::exists(worker->journal().folder() / (std::string(kJob) + ".json")); }
  protocol::CaptureJournalRecord record_with(std::string expires_at, std::optional<protocol::PendingResult> result) {
    auto lease = base::json::read_text<protocol::CaptureLease>(
        peers::FakeMemoryService::capture_lease(kJob, expires_at).dump());
    return {1, std::move(*lease), std::move(result)};
  }
  bool logged(std::string_view message) const { return logs.has(base::log::Level::Warn, kLogTarget, message); }

  peers::FakeMemoryService service;
  peers::TempDir data{"korvel-capture-worker"};
  peers::TempDir leftovers{"korvel-capture-leftovers"};
  base::async::TestLoop loop;
  peers::LogCapture logs;
  std::shared_ptr<CaptureWorker> worker;
  std::vector<Call> calls;
  std::expected<Candidates, std::string> next_result = Candidates{};
  bool hang = false;
};

TEST_F(CaptureWorkerTest, AnIdleServiceIsAskedEveryTenSecondsQuietly) {
  worker->start();
  worker->start();  // a second start starts nothing
  pump([&] { return claims() == 1 && waiting(); });
  EXPECT_EQ(wait(), 10s);
  loop.advance(10s);
  pump([&] { return claims() == 2 && waiting(); });
  EXPECT_EQ(wait(), 10s);
  for (const auto& record : logs.records()) EXPECT_NE(record.target, kLogTarget) << record.message;
}

TEST_F(CaptureWorkerTest, FailingClaimsBackOffDoublingToAMinute) {
  std::atomic<bool> failing{true};
  service.on(std::string(kClaim), [&](const json&) {
    return failing ? HttpResponse::text("down", 503) : HttpResponse::json({{"status", "success"}, {"data", nullptr}});
  });
  worker->start();
  const std::chrono::seconds backoffs[] = {5s, 10s, 20s, 40s, 60s, 60s};
  std::size_t expected_claims = 1;
  for (std::size_t i = 0; i < std::size(backoffs); ++i) {
    pump([&] { return claims() == expected_claims && waiting(); });
    EXPECT_EQ(wait(), backoffs[i]);
    if (i + 1 == std::size(backoffs)) failing = false;
    loop.advance(backoffs[i]);
    ++expected_claims;
  }
  EXPECT_TRUE(logged("Memory capture polling deferred: capture HTTP 503: capture request failed"));
  pump([&] { return claims() == expected_claims && waiting(); });
  EXPECT_EQ(wait(), 10s);  // a claim without a job: the delay is back to 5 s
  failing = true;
  loop.advance(10s);
  pump([&] { return claims() == expected_claims + 1 && waiting(); });
  EXPECT_EQ(wait(), 5s);
}

TEST_F(CaptureWorkerTest, ALeaseWithExactlyTwentySecondsLeftIsTooShortAndTheWorkerWaits) {
  // The lease is made when it is claimed, so exactly 20 s are left then.
  service.on(std::string(kClaim), [&](const json&) {
    return HttpResponse::json({{"status", "success"},
                               {"data", peers::FakeMemoryService::capture_lease(kJob, expires_in(20s))}});
  });
  worker->start();
  pump([&] { return claims() == 1 && waiting(); });
  EXPECT_TRUE(calls.empty());
  EXPECT_FALSE(journaled());
  EXPECT_TRUE(logged("Memory capture deferred: capture lease has no callback reserve"));
  EXPECT_EQ(wait(), 5s);  // no new claim at once
  EXPECT_EQ(claims(), 1u);
}

TEST_F(CaptureWorkerTest, TheRunGetsTheLeaseLessTheReserveAtMostAHundredSeconds) {
  service.queue_capture_job(peers::FakeMemoryService::capture_lease(kJob, expires_in(200s), {{"execution_id", "e1"}}));
  service.queue_capture_job(peers::FakeMemoryService::capture_lease(
      "00000002-0000-4000-8000-000000000002", expires_in(50s)));
  next_result = Candidates{candidate()};
  worker->start();
  pump([&] { return results() == 2 && waiting(); });
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].deadline_in, 100s);
  EXPECT_EQ(calls[0].packet, json({{"execution_id", "e1"}}));
  EXPECT_EQ(calls[1].deadline_in, 30s);
  const auto body = json::parse(service.requests_to(std::string(kResult)).at(0).body);
  EXPECT_EQ(body["status"], "succeeded");
  EXPECT_EQ(body["candidates"].size(), 1u);
  EXPECT_FALSE(journaled());
}

TEST_F(CaptureWorkerTest, ARecordedResultIsPostedWithoutRunningAgainHoweverOld) {
  ASSERT_TRUE(journal::write_journal_record(
                  worker->journal(), record_with("2000-01-01T00:00:00Z",
                                                 protocol::PendingResult{protocol::SucceededResult{{candidate()}}}))
                  .has_value());
  service.on(std::string(kResult), [](const json&) { return HttpResponse::json({{"error", "stale capture lease"}}, 400); });
  worker->start();
  pump([&] { return claims() == 1 && waiting(); });
  EXPECT_TRUE(calls.empty());
  EXPECT_EQ(results(), 1u);
  EXPECT_FALSE(journaled());
  for (const auto& record : logs.records()) EXPECT_NE(record.target, kLogTarget) << record.message;
}

TEST_F(CaptureWorkerTest, AnExpiredJournaledLeaseIsDroppedAndTheClaimWaits) {
  ASSERT_TRUE(journal::write_journal_record(worker->journal(), record_with("2000-01-01T00:00:00Z", std::nullopt)));
  worker->start();
  pump([&] { return logged("Memory capture recovery deferred: capture lease expired") && waiting(); });
  EXPECT_FALSE(journaled());
  EXPECT_EQ(claims(), 0u);
  EXPECT_EQ(wait(), 5s);
  loop.advance(5s);
  pump([&] { return claims() == 1; });
}

TEST_F(CaptureWorkerTest, StoppingDuringARunEndsItAndKeepsTheLease) {
  hang = true;
  service.queue_capture_job(peers::FakeMemoryService::capture_lease(kJob, expires_in(300s)));
  worker->start();
  pump([&] { return calls.size() == 1; });
  stop();
  EXPECT_TRUE(logged("Memory capture deferred: capture stopped with companion"));
  auto kept = journal::load_journal_record(worker->journal().folder() / (std::string(kJob) + ".json"));
  ASSERT_TRUE(kept.has_value()) << kept.error();
  EXPECT_FALSE(kept->pending_result);
  EXPECT_EQ(claims(), 1u);
  EXPECT_EQ(results(), 0u);
  loop.run(worker->stop());  // a second stop finds nothing to wait for
}

TEST_F(CaptureWorkerTest, RefusedCandidatesAreReportedAsInvalidOutput) {
  std::atomic<int> posts{0};
  service.on(std::string(kResult), [&](const json& body) {
    ++posts;
    if (body["status"] == "succeeded") return HttpResponse::json({{"error", "candidate rejected"}}, 400);
    return HttpResponse::json({{"status", "success"}, {"data", {{"job_id", body["job_id"]}, {"capture_status", "x"}}}});
  });
  next_result = Candidates{candidate()};
  service.queue_capture_job(peers::FakeMemoryService::capture_lease(kJob, expires_in(300s)));
  worker->start();
  // The fake service records a request once its answer is made: wait for the record itself.
  pump([&] { return results() == 2; });
  EXPECT_EQ(posts, 2);
  const auto second = json::parse(service.requests_to(std::string(kResult)).at(1).body);
  EXPECT_EQ(second["status"], "failed");
  EXPECT_EQ(second["error_kind"], "invalid_output");
  pump([&] { return !journaled(); });
}

TEST_F(CaptureWorkerTest, AResultTheServiceKeepsRefusingIsSetAsideAfterFiveTries) {
  service.on(std::string(kResult), [](const json&) { return HttpResponse::json({{"error", "no"}}, 422); });
  ASSERT_TRUE(journal::write_journal_record(
      worker->journal(),
      record_with("2000-01-01T00:00:00Z", protocol::PendingResult{protocol::FailedResult{"timeout"}})));
  worker->start();
  for (std::size_t tries = 1; tries <= 5; ++tries) {
    pump([&] { return results() == tries && waiting(); });
    EXPECT_EQ(claims(), 0u);  // no new work while the journal holds an unfinished job
    loop.advance(wait());
  }
  EXPECT_TRUE(logged("Memory capture recovery deferred: capture result set aside after 5 refusals: capture HTTP 422: no"));
  pump([&] { return claims() == 1; });
  EXPECT_FALSE(journaled());
  EXPECT_EQ(results(), 5u);
}

TEST_F(CaptureWorkerTest, AFailedRunIsReportedByItsKind) {
  next_result = std::unexpected(std::string("memory capture codex: quota_exhausted"));
  service.queue_capture_job(peers::FakeMemoryService::capture_lease(kJob, expires_in(300s)));
  worker->start();
  pump([&] { return results() == 1 && waiting(); });
  EXPECT_TRUE(logged(fmt::format("Memory capture extraction failed job={} attempt=1 reason=quota_exhausted", kJob)));
  EXPECT_EQ(json::parse(service.requests_to(std::string(kResult)).at(0).body)["error_kind"], "runner_unavailable");
}

// The whole road with the capture agent run itself: an agent program proposes a candidate, the
// worker reports it and the journal is empty again.
TEST(CaptureWorkerRoad, ClaimsRunsTheAgentAndReports) {
  struct Tokens final : adapter_bridge::AgentTokenService {
    boost::asio::awaitable<std::expected<adapter_bridge::MintedAgentToken, std::string>> mint_agent_token() override {
      co_return adapter_bridge::MintedAgentToken{"id-1", "tok-1"};
    }
    void revoke_in_background(std::string) override {}
  };
  peers::FakeMemoryService service;
  peers::TempDir data{"korvel-capture-road"};
  peers::TempDir resources{"korvel-capture-road-resources"};
  peers::MemoryAgentFakes fakes;
  fs::create_directories(resources.path() / "mcp" / "memory" / "dist");
  fs::create_directories(resources.path() / "skills" / "memory-capture-agent");
  std::ofstream(resources.path() / "mcp" / "memory" / "dist" / "index.js") << "// server";
  std::ofstream(resources.path() / "skills" / "memory-capture-agent" / "SKILL.md") << "Return candidates.";
  fakes.add("claude", R"(cat > "$REC/stdin"; echo '{"candidates":[{"candidate_key":"k","type":"fact","payload":{"source_entity":"Ada",)"
                      R"("target_entity":"Korvel","relationship":"builds","claim":"Ada builds Korvel"},)"
                      R"("evidence_mode":"explicit_fact","source_quote":"I build Korvel","sensitivity":"ordinary"}]}')");
  MemoryContext context;
  context.api_url = service.address();
  context.mcp_servers_dir = resources.path() / "mcp";
  context.skills_dir = resources.path() / "skills";
  context.search_path = fakes.dir().string() + ":/usr/bin:/bin";
  context.agent_tokens = std::make_shared<Tokens>();

  base::async::TestLoop loop;
  CaptureWorkerOptions options;
  options.clock = &loop.clock();
  options.executor = loop.executor();
  auto worker = CaptureWorker::create(data.path(), service.address(), "account-token",
                                      [context] { return std::optional<MemoryContext>(context); }, std::move(options));
  ASSERT_TRUE(worker.has_value()) << worker.error();
  service.queue_capture_job(peers::FakeMemoryService::capture_lease(
      kJob, rfc3339(loop.clock().system_now() + 300s), {{"execution_id", "e1"}, {"turn", "I build Korvel"}}));
  (*worker)->start();
  const auto limit = std::chrono::steady_clock::now() + peers::kWaitTimeout;
  while (service.requests_to(std::string(kResult)).empty() || loop.clock().sleepers() == 0) {
    ASSERT_LT(std::chrono::steady_clock::now(), limit) << "timed out";
    loop.io().restart();
    loop.io().run_for(5ms);
  }
  const auto body = json::parse(service.requests_to(std::string(kResult)).at(0).body);
  EXPECT_EQ(body["status"], "succeeded");
  EXPECT_EQ(body["candidates"][0]["payload"]["claim"], "Ada builds Korvel");
  EXPECT_TRUE(fs::is_empty((*worker)->journal().folder()));
  EXPECT_TRUE(fakes.file("claude", "stdin").value_or("").ends_with(R"({"execution_id":"e1","turn":"I build Korvel"})"));
  loop.run((*worker)->stop());
}

// A killed run leaves its tool-server configuration, which holds its agent token, and the token
// stays valid at the service. The worker's first step revokes what such leftovers name and
// removes them; a live run's configuration and another user's folder stay.
TEST(CaptureWorkerLeftovers, TheFirstStepRevokesTheTokensCrashedRunsLeft) {
  struct Tokens final : adapter_bridge::AgentTokenService {
    boost::asio::awaitable<std::expected<adapter_bridge::MintedAgentToken, std::string>> mint_agent_token() override {
      co_return std::unexpected(std::string("no mint here"));
    }
    void revoke_in_background(std::string id) override { revoked.push_back(std::move(id)); }
    std::vector<std::string> revoked;
  };
  peers::FakeMemoryService service;
  peers::TempDir data{"korvel-capture-worker"};
  peers::TempDir root{"korvel-capture-leftovers"};
  auto leave = [&](const std::string& name, std::optional<std::string> id) {
    const fs::path folder = root / (std::string(memory_agent::mcp::kMcpFilePrefix) + name);
    fs::create_directory(folder);
    std::ofstream(folder / (folder.filename().string() + ".json")) << R"({"mcpServers":{}})";
    if (id) std::ofstream(folder / "token-id") << *id;
    return folder;
  };
  const fs::path crashed = leave("crashed", "id-crashed");
  const fs::path without_id = leave("without-id", std::nullopt);
  const fs::path bad_id = leave("bad-id", "../../all");
  // Another user's folder (made so when the tests run as root).
  const bool as_root = ::geteuid() == 0;
  const fs::path theirs = as_root ? leave("theirs", "id-theirs") : fs::path();
  if (as_root) ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
  const memory_agent::mcp::MemoryServerEntry entry{"node", {"index.js"}, {{"KORVEL_API_KEY", "tok-live"}}};
  auto live = memory_agent::mcp::write_mcp_servers_file(entry, root.path(), "id-live");
  ASSERT_TRUE(live) << live.error();

  auto tokens = std::make_shared<Tokens>();
  int settings_read = 0;
  std::shared_ptr<adapter_bridge::AgentTokenService> source;  // none at first
  base::async::TestLoop loop;
  CaptureWorkerOptions options;
  options.clock = &loop.clock();
  options.executor = loop.executor();
  options.leftovers_root = root.path();
  auto worker = CaptureWorker::create(
      data.path(), service.address(), "account-token",
      [&] {
        ++settings_read;
        MemoryContext context;
        context.agent_tokens = source;
        return std::optional<MemoryContext>(context);
      },
      std::move(options));
  ASSERT_TRUE(worker.has_value()) << worker.error();

  // Without a token source nothing is removed: the ids are kept for a run that can revoke them.
  EXPECT_EQ(loop.run((*worker)->revoke_leftover_tokens()), 2u);  // the two that name no usable id
  EXPECT_TRUE(fs::exists(crashed));
  EXPECT_FALSE(fs::exists(without_id));
  EXPECT_FALSE(fs::exists(bad_id));
  EXPECT_EQ(settings_read, 1);

  source = tokens;
  EXPECT_EQ(loop.run((*worker)->revoke_leftover_tokens()), 1u);
  EXPECT_EQ(tokens->revoked, (std::vector<std::string>{"id-crashed"}));
  EXPECT_FALSE(fs::exists(crashed));
  EXPECT_TRUE(fs::exists(live->path()));
  if (as_root) EXPECT_TRUE(fs::exists(theirs / "token-id"));

  // Nothing left of ours: the settings are not even read.
  settings_read = 0;
  live->remove();
  EXPECT_EQ(loop.run((*worker)->revoke_leftover_tokens()), 0u);
  EXPECT_EQ(settings_read, 0);
}

TEST(CaptureFailureKind, MapsTheFailureCodes) {
  const std::pair<const char*, const char*> cases[] = {
      {"memory capture claude: timeout", "timeout"},
      {"memory Claude CLI exceeded extraction deadline", "timeout"},
      {"memory capture codex: cancelled", "cancelled"},
      {"capture output is not strict JSON", "invalid_output"},
      {"memory capture opencode: model_unavailable", "runner_unavailable"},
      {"401 unauthorized", "runner_unavailable"},
      {"no Claude, Codex, or OpenCode CLI found for capture", "runner_unavailable"},
      {"serialize capture source packet", "extraction_failed"},
  };
  for (const auto& [text, kind] : cases) EXPECT_EQ(capture_failure_kind(text), kind) << text;
}

TEST(CaptureWorkerLifecycle, StartsAndStopsOnTheMultiThreadedRuntime) {
  peers::FakeMemoryService service;
  peers::TempDir data{"korvel-capture-worker-mt"};
  base::async::Runtime runtime;
  for (int round = 0; round < 3; ++round) {
    CaptureWorkerOptions options;
    options.executor = runtime.executor();
    options.blocking = &runtime;
    auto worker = CaptureWorker::create(data.path(), service.address(), "account-token", {}, std::move(options));
    ASSERT_TRUE(worker.has_value()) << worker.error();
    runtime.block_on((*worker)->stop());  // never started: completes at once
    auto started = CaptureWorker::create(data.path(), service.address(), "account-token", {}, {
        .executor = runtime.executor(), .blocking = &runtime});
    ASSERT_TRUE(started.has_value());
    (*started)->start();
    const auto before = service.requests().size();
    peers::wait_until([&] { return service.requests().size() > before; }, "the started worker's first request");
    runtime.block_on((*started)->stop());  // wakes the 10 s wait at once
  }
  EXPECT_EQ(CaptureWorker::create(data.path(), "http://example.com", "t", {}).error(), "invalid exact-close API URL");
  EXPECT_EQ(CaptureWorker::create(data.path(), service.address(), "", {}).error(), "invalid capture API token");
}

}  // namespace
}  // namespace app_lib::companion_core::memory_capture::worker
