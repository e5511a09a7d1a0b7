#include "app_lib/companion_core/cli_runner/checkpoint/journal_record.hpp"

#include "app_lib/companion_core/cli_runner/exact_close_summary.hpp"
#include "app_lib/companion_core/exact_close/recovery.hpp"
#include "base/json/record.hpp"
#include "base/json/text.hpp"
#include "base/text/utf8.hpp"

namespace app_lib::companion_core::cli_runner::checkpoint {

namespace j = base::json;
using exact_close::CloseStatus;
using exact_close::ExactCloseValidationError;
using exact_close::ExtractionOutcome;
using exact_close::ExtractionStatus;
using Kind = ExactCloseJournalError::Kind;

constexpr auto json_choices(const JournalPhase*) {
  return j::choices("requested", "summarizing", "posting_summary", "awaiting_extraction", "posting_extraction_result",
                    "terminal_failure", "complete");
}

std::string_view text_of(JournalPhase phase) {
  static constexpr auto names = json_choices(static_cast<const JournalPhase*>(nullptr));
  return names[static_cast<std::size_t>(phase)];
}

constexpr auto json_record(const CloseMetadata*) {
  using T = CloseMetadata;
  return j::record<T>("CloseMetadata", j::field<&T::close_id>("close_id", j::skip_when_absent),
                      j::field<&T::status>("status", j::skip_when_absent),
                      j::field<&T::failure_code>("failure_code", j::skip_when_absent),
                      j::field<&T::memory_entry_id>("memory_entry_id", j::skip_when_absent),
                      j::field<&T::summary_digest>("summary_digest", j::skip_when_absent),
                      j::field<&T::extraction_status>("extraction_status", j::skip_when_absent),
                      j::field<&T::extraction_attempt_count>("extraction_attempt_count", j::defaulted))
      .deny_unknown_fields();
}

constexpr auto json_record(const LeaseMetadata*) {
  using T = LeaseMetadata;
  return j::record<T>("LeaseMetadata", j::field<&T::close_id>("close_id"), j::field<&T::lease_id>("lease_id"),
                      j::field<&T::attempt>("attempt"), j::field<&T::expires_at>("expires_at"))
      .deny_unknown_fields();
}

constexpr auto json_record(const PendingExtractionResult*) {
  using T = PendingExtractionResult;
  return j::record<T>("PendingExtractionResult", j::field<&T::outcome>("outcome"),
                      j::field<&T::error>("error", j::skip_when_absent))
      .deny_unknown_fields();
}

constexpr auto json_record(const ExactCloseJournalRecord*) {
  using T = ExactCloseJournalRecord;
  return j::record<T>("ExactCloseJournalRecord", j::field<&T::journal_version>("journal_version"),
                      j::field<&T::tuple>("tuple"), j::field<&T::phase>("phase"), j::field<&T::close>("close"),
                      j::field<&T::lease>("lease", j::skip_when_absent),
                      j::field<&T::summary>("summary", j::skip_when_absent),
                      j::field<&T::extraction_result>("extraction_result", j::skip_when_absent),
                      j::field<&T::extraction_config>("extraction_config"),
                      j::field<&T::updated_at_unix_ms>("updated_at_unix_ms"))
      .deny_unknown_fields();
}

// ---- stored failure texts ----

std::string stored_failure_text(std::string_view text) {
  // Error texts come from processes and peers: make them well-formed first.
  const std::string valid = base::text::decode_utf8_lossy(text);
  std::string out;
  out.reserve(valid.size());
  std::size_t chars = 0;
  for (std::size_t pos = 0; pos < valid.size() && chars < kMaxStoredErrorChars;) {
    const std::size_t start = pos;
    if (base::text::next_code_point(valid, pos) == 0) continue;
    out.append(valid, start, pos - start);
    ++chars;
  }
  return out;
}

PendingExtractionResult failed_extraction_result(std::string_view error) {
  PendingExtractionResult out{ExtractionOutcome::failed, std::nullopt};
  std::string stored = stored_failure_text(error);
  if (!stored.empty()) out.error = std::move(stored);
  return out;
}

// ---- errors ----

std::string ExactCloseJournalError::text() const {
  switch (kind) {
    case Kind::InvalidAccountScope: return "invalid journal account scope";
    case Kind::InvalidKey: return "invalid journal key";
    case Kind::InvalidPath: return "invalid journal path";
    case Kind::InvalidRecord: return "invalid journal record: " + detail;
    case Kind::TupleConflict: return "journal tuple conflict";
    case Kind::RecordTooLarge: return "journal record exceeds size limit";
    case Kind::ScanLockPoisoned: return "journal scan lock poisoned";
    case Kind::InvalidProtocol: return "invalid journal protocol: " + protocol.text();
    case Kind::Malformed: return "malformed journal record";
    case Kind::Io: return "journal I/O error: " + detail;
  }
  return "journal error";
}

// ---- forms ----

void serialize_journal_record(const ExactCloseJournalRecord& record, std::string& out) {
  out += j::to_text(record);
}

std::string serialize_journal_record(const ExactCloseJournalRecord& record) { return j::to_text(record); }

base::json::Result<ExactCloseJournalRecord> deserialize_journal_record(std::string_view bytes) {
  return j::read_text<ExactCloseJournalRecord>(bytes);
}

// ---- the record check ----

namespace {

std::optional<ExactCloseJournalError> journal_reason(std::string_view reason) {
  return ExactCloseJournalError::invalid_record(reason);
}

bool journal_phase_carries_summary(JournalPhase phase) {
  return phase == JournalPhase::posting_summary || phase == JournalPhase::awaiting_extraction ||
         phase == JournalPhase::posting_extraction_result;
}

}  // namespace

std::optional<ExactCloseJournalError> validate_journal_record(const ExactCloseJournalRecord& record) {
  if (record.journal_version != 1) return journal_reason("unsupported journal version");
  if (!exact_close::cli_session_id_in_bounds(record.tuple.cli_session_id))
    return ExactCloseJournalError::invalid_protocol({ExactCloseValidationError::Kind::InvalidBounded, "cli_session_id"});
  if (auto model = exact_close::api::check_extraction_model(record.extraction_config))
    return ExactCloseJournalError::invalid_protocol(*model);

  if (!record.summary) {
    if (journal_phase_carries_summary(record.phase)) return journal_reason("invalid phase payload");
  } else {
    auto canonical = exact_close_summary::canonical_summary(*record.summary);
    if (!canonical) return ExactCloseJournalError::invalid_protocol(canonical.error());
    if (*canonical != *record.summary) return journal_reason("summary is not canonical");
    if (!journal_phase_carries_summary(record.phase)) return journal_reason("invalid phase payload");
  }
  if ((record.phase == JournalPhase::posting_extraction_result) != record.extraction_result.has_value())
    return journal_reason("invalid phase payload");
  if (record.extraction_result) {
    std::string_view error;
    if (record.extraction_result->error) error = *record.extraction_result->error;
    const bool bounded = exact_close::char_count(error) <= kMaxStoredErrorChars && error.find('\0') == std::string_view::npos;
    const bool outcome_fits =
        !record.extraction_result->error || record.extraction_result->outcome == ExtractionOutcome::failed;
    if (!bounded || !outcome_fits) return journal_reason("invalid extraction result");
  }
  if (record.close.summary_digest && !exact_close::is_lower_hex_digest(*record.close.summary_digest))
    return journal_reason("invalid summary digest");
  return check_close_metadata(record);
}

std::optional<ExactCloseJournalError> check_close_metadata(const ExactCloseJournalRecord& record) {
  const CloseMetadata& close = record.close;
  if (close.extraction_attempt_count > 3) return journal_reason("invalid extraction attempts");
  if (!close.extraction_status && close.extraction_attempt_count != 0)
    return journal_reason("extraction attempts without status");
  const bool attempts_fit = close.extraction_status
                                ? exact_close::extraction_attempts_fit(*close.extraction_status,
                                                                       close.extraction_attempt_count)
                                : close.extraction_attempt_count == 0;
  if (!attempts_fit)
    return journal_reason("inconsistent extraction attempt state");

  const bool running = close.extraction_status == ExtractionStatus::running;
  if (record.lease) {
    const LeaseMetadata& lease = *record.lease;
    const bool valid = lease.attempt >= 1 && lease.attempt <= 3 && exact_close::is_rfc3339_date_time(lease.expires_at) &&
                       close.close_id && *close.close_id == lease.close_id && running &&
                       lease.attempt == close.extraction_attempt_count;
    if (!valid) return journal_reason("invalid extraction lease");
  }

  const bool contradictory =
      close.summary_digest.has_value() != close.memory_entry_id.has_value() ||
      (close.failure_code && close.status != CloseStatus::failed) ||
      (close.extraction_status && *close.extraction_status != ExtractionStatus::not_requested &&
       close.status != CloseStatus::finalized) ||
      record.lease.has_value() != running;
  if (contradictory) return journal_reason("contradictory close metadata");

  const bool stored = close.summary_digest && close.memory_entry_id;
  const auto status = close.extraction_status;
  bool fits = false;
  if (close.status == CloseStatus::finalized && close.close_id) {
    switch (record.phase) {
      case JournalPhase::awaiting_extraction:
        fits = stored && (status == ExtractionStatus::pending || status == ExtractionStatus::running);
        break;
      case JournalPhase::posting_extraction_result: fits = stored && status == ExtractionStatus::running; break;
      case JournalPhase::complete:
        fits = stored && (status == ExtractionStatus::not_requested || status == ExtractionStatus::succeeded ||
                          status == ExtractionStatus::failed);
        break;
      default: fits = false;
    }
  } else {
    switch (record.phase) {
      case JournalPhase::requested:
      case JournalPhase::summarizing:
      case JournalPhase::posting_summary:
        fits = (!close.status || close.status == CloseStatus::requested) && !stored;
        break;
      case JournalPhase::terminal_failure:
        fits = close.status == CloseStatus::failed && close.close_id && close.failure_code && !stored &&
               status == ExtractionStatus::not_requested && close.extraction_attempt_count == 0 && !record.lease;
        break;
      default: fits = false;
    }
  }
  if (!fits) return journal_reason("close phase metadata mismatch");
  return std::nullopt;
}

}  // namespace app_lib::companion_core::cli_runner::checkpoint
