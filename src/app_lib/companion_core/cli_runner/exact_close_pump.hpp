#pragma once
// The journal steps through which every exact-close task touches the journal, and the operations
// the close tasks share: accepting an exact-close signal, the write-if-changed update, comparing
// a live runtime with a close's identity and taking over the service's account of a close.
//
// Each journal step checks the companion-stop signal, then runs its store operation on the
// blocking pool under the journal gate (which checks the signal again), and ends in success or
// one failure text: the store error's text, or "exact-close journal stopped" when the operation
// did not run (stopped before or under the gate, or the blocking work failed).
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "app_lib/companion_core/cli_runner/checkpoint/decision.hpp"
#include "app_lib/companion_core/cli_runner/exact_close_worker.hpp"

namespace app_lib::companion_core::cli_runner::exact_close_pump {

using checkpoint::ExactCloseJournalRecord;
using exact_close_worker::ExactCloseService;

inline constexpr std::string_view kJournalStopped = "exact-close journal stopped";
inline constexpr std::string_view kInvalidPayload = "invalid exact-close payload";
inline constexpr std::string_view kDuplicateSignal = "duplicate exact-close signal already in flight";

template <class T>
using StepResult = std::expected<T, std::string>;

// The claim of a checkpoint on the live runtime that ran the turn (taken by the checkpoint run).
struct CloseTicket {
  std::uint8_t kind = 0;  // the close reason
  std::array<std::uint8_t, 16> uuid{};
  bool operator==(const CloseTicket&) const = default;
};
struct CheckpointClaim {
  std::string registry_key;
  std::pair<std::uint64_t, std::uint64_t> identity_generation{};
  CloseTicket ticket;
};
// What a close started by the checkpoint run carries besides its grant.
struct CheckpointInputs {
  CheckpointClaim claim;
  std::string previous_summary;
  checkpoint::CheckpointAnchor anchor;
};

// What a close is driven with; the in-flight claim is held as long as the job lives.
struct ExactCloseJob {
  exact_close::ExactCloseTuple tuple;
  std::string key;
  ExactCloseJournalRecord record;
  std::optional<CheckpointInputs> checkpoint;
  exact_close::InFlightCloseClaim in_flight;
};

boost::asio::awaitable<StepResult<std::optional<ExactCloseJournalRecord>>> journal_load(ExactCloseService& service,
                                                                                        std::string key);
// Takes the record by value: the step may begin after the caller's expression has ended (a
// temporary passed to it is gone by then).
boost::asio::awaitable<StepResult<void>> journal_put(ExactCloseService& service, ExactCloseJournalRecord record);
// Writes nothing when the record equals the snapshot; otherwise stamps updated_at_unix_ms with
// now and puts it.
boost::asio::awaitable<StepResult<void>> journal_update(ExactCloseService& service, ExactCloseJournalRecord& record,
                                                        const ExactCloseJournalRecord& snapshot);
boost::asio::awaitable<StepResult<void>> journal_remove(ExactCloseService& service, std::string key);
boost::asio::awaitable<StepResult<checkpoint::JournalScanResult>> journal_scan(ExactCloseService& service);

// Validates the signal, claims its key in flight, then loads its record or journals a new one in
// phase `requested`. A failure leaves no claim behind.
boost::asio::awaitable<StepResult<ExactCloseJob>> accept_close_signal(ExactCloseService& service,
                                                                      std::optional<CheckpointInputs> checkpoint,
                                                                      base::json::Value signal);

// The identifiers of a live runtime's registry entry that a close's tuple is compared with; an
// absent one never matches.
struct RuntimeTupleView {
  std::string cli_session_id;
  std::optional<std::string> entry_execution_id;
  std::optional<std::string> identity_execution_id;
  std::optional<std::string> conversation_id;
  std::optional<std::string> identity_runtime_session_id;
  std::optional<std::string> storage_runtime_session_id;
  std::optional<std::uint64_t> runtime_generation;
  std::optional<std::string> project_id;
  std::optional<std::string> space_id;
  std::optional<std::string> identity_project_agent_id;
  std::optional<std::string> entry_project_agent_id;
};
bool runtime_matches_tuple(const RuntimeTupleView& entry, const exact_close::ExactCloseTuple& tuple);

// Overwrites the close metadata, the lease and the extraction settings from the service's state.
void apply_recovery_to_record(ExactCloseJournalRecord& record, const exact_close::RecoveryData& recovery);

// Whole milliseconds since the Unix epoch (0 before it, saturated at the top).
std::uint64_t now_unix_ms(base::async::Clock::SystemTimePoint now);

}  // namespace app_lib::companion_core::cli_runner::exact_close_pump
