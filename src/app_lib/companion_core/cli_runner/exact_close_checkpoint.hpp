#pragma once
// The memory checkpoint of a live runtime before it is retired: a segment stop of the service
// (`checkpoint_then_release`) and the dormancy sweep (`retire_idle_runtime`) ask the memory
// service whether the new part of the conversation deserves a checkpoint; on "summarize" the very
// runtime that ran the conversation writes the summary as one more turn and the close is
// journaled, posted and extracted; otherwise the runtime is closed or left alive as the answer
// says.
//
// Also the live runtimes as an exact close sees them (`RegistryCloseRuntimes`, over the runner's
// registry) and the capture slot of a summary turn, which the session readers offer every output
// event to first (`capture_summary_output`).
//
// Thread contract: every operation may run on any runtime thread. The registry lock is held only
// for look-ups, the ticket stamp and flag changes, never across a service call, a journal step, a
// wait or a close. The capture table's mutex is held for one event or one read, with no other lock.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "app_lib/companion_core/cli_runner/exact_close_drive.hpp"
#include "app_lib/companion_core/cli_runner/runtime_registry.hpp"

namespace app_lib::companion_core::cli_runner {
class CliRunner;
}

namespace app_lib::companion_core::cli_runner::exact_close_checkpoint {

inline constexpr std::string_view kCheckpointTarget = "app_lib::companion_core::cli_runner::checkpoint";
inline constexpr std::string_view kExactCloseTarget = "app_lib::companion_core::cli_runner::exact_close";
inline constexpr std::chrono::seconds kQuietWait{10};
inline constexpr std::chrono::milliseconds kQuietPoll{100};
inline constexpr std::size_t kSummaryCaptureLimit = 20000;

enum class CheckpointOutcome : std::uint8_t { Summarized, Skipped, Refused, Failed, Deferred, NoIdentity, Stopped };
std::string_view outcome_name(CheckpointOutcome outcome);

// The checkpoint request of an entry whose identity offers one: conversation, runtime session and
// execution ids as canonical UUIDs and a runtime generation.
std::optional<exact_close::api::CheckpointRequest> checkpoint_request_of(const RuntimeEntry& entry);
// Idle, nothing queued, no close ticket, no native sub-agents active (a positive integer
// `_native_subagents_active`).
bool is_quiet(const RuntimeEntry& entry);
// is_quiet, and no activity after `snapshot`.
bool is_quiet_since(const RuntimeEntry& entry, TimePoint snapshot);

// ---- the capture slot of a summary turn ----

// The session readers' hook: while the runtime (key, generation) has an active capture, the
// event is captured (its text appended, a `result` ends the capture) and true is returned; the
// event then goes no further.
bool capture_summary_output(const std::string& key, const IdentityGeneration& generation, const Value& event);
boost::asio::awaitable<bool> capture_summary_output_hook(std::string key, IdentityGeneration generation,
                                                         const Value& event);

// ---- the live runtimes of a close ----

class RegistryCloseRuntimes final : public exact_close_drive::CloseRuntimes {
 public:
  explicit RegistryCloseRuntimes(std::weak_ptr<CliRunner> runner) : runner_(std::move(runner)) {}
  boost::asio::awaitable<bool> claim_holds(const exact_close_pump::CheckpointClaim& claim,
                                           const exact_close::ExactCloseTuple& tuple) override;
  boost::asio::awaitable<bool> begin_summary_turn(const exact_close_pump::CheckpointClaim& claim) override;
  boost::asio::awaitable<std::expected<void, std::string>> deliver_turn(const exact_close_pump::CheckpointClaim& claim,
                                                                        std::string prompt) override;
  boost::asio::awaitable<exact_close_drive::SummaryCapture> read_capture(
      const exact_close_pump::CheckpointClaim& claim) override;
  boost::asio::awaitable<void> finish_summary_run(const exact_close_pump::CheckpointClaim& claim) override;
  boost::asio::awaitable<void> release_claim(const exact_close_pump::CheckpointClaim& claim) override;
  boost::asio::awaitable<bool> close_if_still_claimed(const exact_close_pump::CheckpointClaim& claim) override;

 private:
  std::weak_ptr<CliRunner> runner_;
};

// ---- the checkpoint run ----

// What a run's checkpoints work with; absent (null) when memory checkpoints are disabled.
struct RunCheckpoints {
  std::shared_ptr<exact_close_worker::ExactCloseService> service;
  std::shared_ptr<const exact_close_drive::CloseContext> context;
};

// One checkpoint attempt on the runtime (key, generation) judged quiet at `snapshot`.
boost::asio::awaitable<CheckpointOutcome> run_checkpoint(const RunCheckpoints& checkpoints, CliRunner& runner,
                                                         std::string key, IdentityGeneration generation,
                                                         TimePoint snapshot);

// The task of one `runtime.segment.stop`: waits up to 10 s for the runtime to be quiet, runs a
// checkpoint when asked and enabled, then stops the runtime (RuntimeStop).
boost::asio::awaitable<void> checkpoint_then_release(std::shared_ptr<CliRunner> runner,
                                                     std::shared_ptr<const RunCheckpoints> checkpoints,
                                                     std::string cli_session_id, bool checkpoint);

// The dormancy sweep's work on one idle runtime.
boost::asio::awaitable<void> retire_idle_runtime(std::shared_ptr<CliRunner> runner,
                                                 std::shared_ptr<const RunCheckpoints> checkpoints, std::string key,
                                                 IdentityGeneration generation, TimePoint snapshot);

// At the companion's stop, after the close worker stopped: closes, one after the other, the
// runtimes whose checkpoint claim was left standing by a close that the stop interrupted.
boost::asio::awaitable<void> run_claimed_checkpoint_closes(CliRunner& runner);

}  // namespace app_lib::companion_core::cli_runner::exact_close_checkpoint
