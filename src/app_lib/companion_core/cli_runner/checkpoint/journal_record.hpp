#pragma once
// The exact-close journal record: one per accepted, unfinished close, with its phase and what
// the memory service has said about it; its compact write form, its strict read form (unknown
// and repeated keys refused, array forms accepted) and the record check that every record
// passes before it is written and after it is read. Pure: nothing here touches the disk.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app_lib/companion_core/exact_close/records.hpp"
#include "base/json/fwd.hpp"

namespace app_lib::companion_core::cli_runner::checkpoint {

enum class JournalPhase : std::uint8_t {
  requested,
  summarizing,
  posting_summary,
  awaiting_extraction,
  posting_extraction_result,
  terminal_failure,
  complete,
};
std::string_view text_of(JournalPhase phase);

// What the memory service has said about the close; every member optional.
struct CloseMetadata {
  std::optional<exact_close::CanonicalUuid> close_id;
  std::optional<exact_close::CloseStatus> status;
  std::optional<exact_close::CloseFailureCode> failure_code;
  std::optional<exact_close::CanonicalUuid> memory_entry_id;
  std::optional<std::string> summary_digest;
  std::optional<exact_close::ExtractionStatus> extraction_status;
  std::uint32_t extraction_attempt_count = 0;  // absent: 0; null refused
  bool operator==(const CloseMetadata&) const = default;
};

// The extraction lease in force.
struct LeaseMetadata {
  exact_close::CanonicalUuid close_id;
  exact_close::CanonicalUuid lease_id;
  std::uint8_t attempt = 0;
  std::string expires_at;
  bool operator==(const LeaseMetadata&) const = default;
};

// The result of an extraction attempt that still has to be posted.
struct PendingExtractionResult {
  exact_close::ExtractionOutcome outcome = exact_close::ExtractionOutcome::failed;
  std::optional<std::string> error;  // only with "failed"; at most 2,000 characters, no NUL
  bool operator==(const PendingExtractionResult&) const = default;
};

inline constexpr std::size_t kMaxStoredErrorChars = 2000;

// A failure text as it may be stored: NUL characters removed (the record check refuses them, and
// refusing would lose the result) and cut to 2,000 characters at a character boundary.
std::string stored_failure_text(std::string_view text);

// The pending result of a failed attempt, its error made storable; an empty error is not set.
PendingExtractionResult failed_extraction_result(std::string_view error);

struct ExactCloseJournalRecord {
  std::uint8_t journal_version = 1;
  exact_close::ExactCloseTuple tuple;
  JournalPhase phase = JournalPhase::requested;
  CloseMetadata close;
  std::optional<LeaseMetadata> lease;
  std::optional<std::string> summary;
  std::optional<PendingExtractionResult> extraction_result;
  exact_close::ExtractionConfig extraction_config;
  std::uint64_t updated_at_unix_ms = 0;
  bool operator==(const ExactCloseJournalRecord&) const = default;
};

struct ExactCloseJournalError {
  enum class Kind : std::uint8_t {
    InvalidAccountScope,
    InvalidKey,
    InvalidPath,
    InvalidRecord,
    TupleConflict,
    RecordTooLarge,
    ScanLockPoisoned,
    InvalidProtocol,
    Malformed,
    Io,
  };
  Kind kind = Kind::Io;
  std::string detail;  // InvalidRecord: the reason; Io: the system's text; Malformed: the reader's (not shown)
  exact_close::ExactCloseValidationError protocol;  // InvalidProtocol

  std::string text() const;
  static ExactCloseJournalError of(Kind kind, std::string detail = {}) { return {kind, std::move(detail), {}}; }
  static ExactCloseJournalError invalid_record(std::string_view reason) {
    return {Kind::InvalidRecord, std::string(reason), {}};
  }
  static ExactCloseJournalError invalid_protocol(exact_close::ExactCloseValidationError error) {
    return {Kind::InvalidProtocol, {}, std::move(error)};
  }
};

// The compact write form, appended to `out`.
void serialize_journal_record(const ExactCloseJournalRecord& record, std::string& out);
std::string serialize_journal_record(const ExactCloseJournalRecord& record);

// Reads the bytes of one record file (one JSON value, then only white space).
base::json::Result<ExactCloseJournalRecord> deserialize_journal_record(std::string_view bytes);

// The record check: the first failure as InvalidRecord or InvalidProtocol, else nothing.
std::optional<ExactCloseJournalError> validate_journal_record(const ExactCloseJournalRecord& record);
// Its last part: attempts, lease, close metadata and phase against the close.
std::optional<ExactCloseJournalError> check_close_metadata(const ExactCloseJournalRecord& record);

}  // namespace app_lib::companion_core::cli_runner::checkpoint
