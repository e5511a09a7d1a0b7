#pragma once
// The drive of one exact close: summary generation on the claimed live runtime, the close post or
// the terminal-failure post, and extraction under the service's lease, each step journaled before
// the next call to the memory service so that the pump can resume a close from any phase.
//
// The live runtimes are reached through CloseRuntimes (the runtime registry and its transports
// implement it; tests give doubles), the memory agent through a MemoryAgentRun.
//
// Thread contract: every operation runs inside its caller's task and spawns nothing; the job's
// in-flight claim keeps any other task off the close while it runs. Every service call and every
// wait is raced against the worker's companion-stop signal.
#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "app_lib/companion_core/cli_runner/exact_close_pump.hpp"

namespace app_lib::companion_core::cli_runner::exact_close_drive {

using exact_close_pump::CheckpointClaim;
using exact_close_pump::ExactCloseJob;
using exact_close_worker::ExactCloseService;

inline constexpr std::string_view kCloseStopped = "exact close stopped with companion";
inline constexpr std::string_view kExtractionStopped = "exact extraction stopped with companion";
inline constexpr std::size_t kSummaryLimit = 20000;
inline constexpr std::chrono::seconds kDeliveryDeadline{10};
inline constexpr std::chrono::seconds kResultDeadline{30};
inline constexpr std::chrono::milliseconds kCapturePoll{100};
inline constexpr std::chrono::seconds kCallbackReserve{20};
inline constexpr std::chrono::seconds kMaxLeaseWindow{120};

// Success, or one failure text.
using CloseOutcome = std::expected<void, std::string>;

// The capture slot of a live runtime as the summary run reads it.
struct SummaryCapture {
  std::optional<std::size_t> limit;
  std::string text;
  bool capturing = false;
  bool done = false;
  bool failed = false;
  bool over_limit = false;
};

// The live runtimes as a close sees them.
class CloseRuntimes {
 public:
  virtual ~CloseRuntimes() = default;
  // The claim still stands on its entry, the entry's identity matches the tuple and its child
  // still runs.
  virtual boost::asio::awaitable<bool> claim_holds(const CheckpointClaim& claim,
                                                   const exact_close::ExactCloseTuple& tuple) = 0;
  // Under the registry lock: the claim holds; the entry turns busy and its capture slot active
  // (limit 20,000). False when the claim no longer holds.
  virtual boost::asio::awaitable<bool> begin_summary_turn(const CheckpointClaim& claim) = 0;
  // Delivers the prompt as one more user turn. Error: the delivery's text.
  virtual boost::asio::awaitable<std::expected<void, std::string>> deliver_turn(const CheckpointClaim& claim,
                                                                                std::string prompt) = 0;
  virtual boost::asio::awaitable<SummaryCapture> read_capture(const CheckpointClaim& claim) = 0;
  // The capture slot inactive; the entry idle again when it still has the claim's identity.
  virtual boost::asio::awaitable<void> finish_summary_run(const CheckpointClaim& claim) = 0;
  // Gives the runtime back (closing it when a stop was waiting for the claim).
  virtual boost::asio::awaitable<void> release_claim(const CheckpointClaim& claim) = 0;
  // Closes the runtime when the claim is still its current ticket; false when it is not.
  virtual boost::asio::awaitable<bool> close_if_still_claimed(const CheckpointClaim& claim) = 0;
};

// What the memory agent is started with for one extraction attempt.
struct ExtractionRequest {
  base::async::Clock::TimePoint work_deadline;
  nlohmann::json run_context;  // execution_id, project_id, agent_key, memory_model
  std::string prompt;
  exact_close::CanonicalUuid close_id;
  exact_close::CanonicalUuid lease_id;
  std::optional<exact_close::ExtractionRunner> runner;
  std::optional<std::string> model;
};
using MemoryAgentRun =
    std::function<boost::asio::awaitable<std::expected<void, std::string>>(ExtractionRequest request)>;

// What a close runs against besides the service.
struct CloseContext {
  std::shared_ptr<CloseRuntimes> runtimes;  // null: no live runtime can be reached
  MemoryAgentRun run_agent;                 // empty: extraction fails with its precondition text
};

enum class SummaryFailure : std::uint8_t { deadline, not_completed, invalid, stopped };
using SummaryResult = std::expected<std::string, SummaryFailure>;

// The checkpoint-summary prompt: nine lines joined by line feeds.
std::string prompt_context_text(std::string_view previous_summary, const checkpoint::CheckpointAnchor& anchor);
// The prompt of the memory agent on a stored summary.
std::string extraction_prompt(std::string_view summary);
// A string written as JSON text (short escapes, \u00xx for other controls); "\"\"" when it cannot be.
std::string json_quote(std::string_view text);

// One summary turn on the claimed runtime under the 10 s delivery and 30 s result deadlines.
boost::asio::awaitable<SummaryResult> generate_summary(ExactCloseService& service, const CloseContext& context,
                                                       std::string prompt, const CheckpointClaim& claim);

// Drives the job's close from its journaled phase; owns the job's runtime claim from its start
// and ends it exactly one way.
boost::asio::awaitable<CloseOutcome> run_close(ExactCloseService& service, const CloseContext& context,
                                               ExactCloseJob& job);

// Posts a terminal failure (detail cut to 2,000 characters) and hands the service's state on.
boost::asio::awaitable<CloseOutcome> record_close_failure(ExactCloseService& service, const CloseContext& context,
                                                          const std::string& key,
                                                          checkpoint::ExactCloseJournalRecord& record,
                                                          std::string detail, exact_close::CloseFailureCode code,
                                                          std::optional<CheckpointClaim> claim);

// Applies the service's state of the close and finishes what it asks for.
boost::asio::awaitable<CloseOutcome> run_extraction(ExactCloseService& service, const CloseContext& context,
                                                    const std::string& key,
                                                    checkpoint::ExactCloseJournalRecord& record,
                                                    std::optional<CheckpointClaim> claim,
                                                    const exact_close::RecoveryData& answer);

// The two deadlines of one extraction attempt.
struct ExtractionWindow {
  base::async::Clock::TimePoint work_deadline;
  base::async::Clock::TimePoint lease_deadline;
};
std::expected<ExtractionWindow, std::string> check_extraction_lease(const checkpoint::LeaseMetadata& lease,
                                                                    base::async::Clock& clock);
// RFC 3339 date-time to a UTC instant; none when it does not parse.
std::optional<std::chrono::sys_time<std::chrono::nanoseconds>> parse_rfc3339(std::string_view text);

void adopt_recovery(checkpoint::ExactCloseJournalRecord& record, const exact_close::RecoveryData& answer);
void adopt_recovery_keeping_result(checkpoint::ExactCloseJournalRecord& record,
                                   const exact_close::RecoveryData& answer);

}  // namespace app_lib::companion_core::cli_runner::exact_close_drive

// ---- the pump: resumes every unfinished close of the journal ----

namespace app_lib::companion_core::cli_runner::exact_close_drive {

inline constexpr std::string_view kPumpLogTarget = "app_lib::companion_core::cli_runner::exact_close_pump";
inline constexpr std::string_view kWorkerStopped = "exact-close worker stopped with companion";
inline constexpr std::chrono::seconds kPumpPause{30};
inline constexpr std::uint64_t kStaleAfterMs = 604'800'000;
// The pause after each failed attempt of one resume; a fifth failure ends the resume.
inline constexpr std::array<std::chrono::milliseconds, 4> kResumeBackoff{
    std::chrono::milliseconds(250), std::chrono::milliseconds(1000), std::chrono::milliseconds(3000),
    std::chrono::milliseconds(8000)};

struct ResumeEntry {
  std::string key;
  nlohmann::json signal;
};
struct StaleEntry {
  std::string key;
  checkpoint::ExactCloseJournalRecord record;
  std::uint64_t age_ms = 0;
};
struct ResumeOutcome {
  std::string key;
  bool failed = false;
};

// Sorts one page: records met earlier in the pass are skipped; records older than seven days
// whose last resume failed and that nobody holds in flight are stale; all others are resumed.
void partition_scan(const std::vector<std::pair<std::string, checkpoint::ExactCloseJournalRecord>>& records,
                    std::set<std::string>& seen, const std::set<std::string>& failed,
                    const std::set<std::string>& in_flight, std::uint64_t now_ms, std::vector<ResumeEntry>& resumes,
                    std::vector<StaleEntry>& stale);

// One resume under a permit: the close accepted again from its journal key, then run_close
// retried up to five times with the back-off above. Nothing when it did not run.
boost::asio::awaitable<std::optional<ResumeOutcome>> resume_record(ExactCloseService& service,
                                                                   const CloseContext& context, ResumeEntry entry);

// The pump task body: passes over the journal 30 s apart until the companion stops.
boost::asio::awaitable<void> run_pump(std::shared_ptr<ExactCloseService> service,
                                      std::shared_ptr<const CloseContext> context);

// Starts one pump task on `executor` unless the worker is stopped; stop_worker awaits it.
void start_pump(std::shared_ptr<ExactCloseService> service, std::shared_ptr<const CloseContext> context,
                const boost::asio::any_io_executor& executor);

}  // namespace app_lib::companion_core::cli_runner::exact_close_drive
