#pragma once
// The service's account of where a close stands (the replies of the close-recovery,
// conversation-close, close-failure and close-extraction calls), how each is read, and the
// consistency rules a reply passes before any step acts on it. Readers ignore unknown keys and
// refuse a reply whole on a missing or repeated key, a wrong type, an unknown value, a
// non-canonical UUID or an out-of-range integer. Pure.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "app_lib/companion_core/exact_close/records.hpp"
#include "base/json/fwd.hpp"

namespace app_lib::companion_core::exact_close {

struct SummaryReceipt {
  CanonicalUuid close_id;
  CanonicalUuid memory_entry_id;
  std::string summary_digest;
  bool operator==(const SummaryReceipt&) const = default;
};

struct ExtractionLease {
  CanonicalUuid lease_id;
  CanonicalUuid close_id;
  std::uint8_t attempt = 0;
  std::string expires_at;
  ExtractionConfig extraction_config;  // absent: nothing set; null refused
  bool operator==(const ExtractionLease&) const = default;
};

struct RecoveryData {
  CanonicalUuid conversation_id;
  CanonicalUuid runtime_session_id;
  CanonicalUuid execution_id;
  std::uint64_t runtime_generation = 0;
  std::uint64_t close_generation = 1;  // never 0
  CanonicalUuid close_id;
  CloseStatus close_status = CloseStatus::requested;
  bool canonical_close_finalized = false;
  std::optional<CloseFailureCode> failure_code;
  std::string failure_detail;
  std::optional<std::string> failed_at;
  std::optional<CanonicalUuid> memory_entry_id;
  std::optional<SummaryReceipt> summary_receipt;
  ExtractionStatus extraction_status = ExtractionStatus::not_requested;
  std::uint8_t extraction_attempt_count = 0;
  std::optional<ExtractionLease> extraction_lease;
  std::string extraction_error;
  bool operator==(const RecoveryData&) const = default;
};

// The reply to posting a summary: the close's state with two flags of its own.
struct CloseAckData {
  bool stored = false;
  bool created = false;
  RecoveryData recovery;
};

// The reply to recording a terminal failure.
struct FailureAckData {
  bool changed = false;
  RecoveryData recovery;
};

struct ExtractionAckData {
  bool changed = false;
};

void json_read(const base::json::Node& node, SummaryReceipt& out);
void json_read(const base::json::Node& node, ExtractionLease& out);
void json_read(const base::json::Node& node, RecoveryData& out);
void json_read(const base::json::Node& node, CloseAckData& out);
void json_read(const base::json::Node& node, FailureAckData& out);
void json_read(const base::json::Node& node, ExtractionAckData& out);

// How many extraction attempts fit a status: not requested 0; pending 0 to 2; running and
// succeeded 1 to 3; failed exactly 3.
bool extraction_attempts_fit(ExtractionStatus status, std::uint32_t count);

base::json::Result<RecoveryData> read_recovery_data(const base::json::Value& data);
base::json::Result<CloseAckData> read_close_ack(const base::json::Value& data);
base::json::Result<FailureAckData> read_failure_ack(const base::json::Value& data);
base::json::Result<ExtractionAckData> read_extraction_ack(const base::json::Value& data);

}  // namespace app_lib::companion_core::exact_close

namespace app_lib::companion_core::exact_close::api {

// The error of the memory service's exact-close calls.
struct ExactCloseApiError {
  enum class Kind : std::uint8_t {
    InvalidConfiguration,
    InvalidPayload,
    Transport,
    SizeLimit,
    InvalidResponse,
    Conflict,
    HttpStatus,
  };
  Kind kind = Kind::InvalidResponse;
  std::string message;                   // Transport, InvalidResponse, Conflict, HttpStatus
  ExactCloseValidationError payload;     // InvalidPayload
  std::optional<std::string> code;       // Conflict (always set), HttpStatus
  std::uint16_t status = 0;              // HttpStatus

  std::string text() const;
  static ExactCloseApiError invalid_response(std::string_view message) {
    return {Kind::InvalidResponse, std::string(message), {}, {}, 0};
  }
  static ExactCloseApiError invalid_payload(ExactCloseValidationError error) {
    return {Kind::InvalidPayload, {}, std::move(error), {}, 0};
  }
};

// The rules of a reply carrying a RecoveryData against the tuple of the call, in order; the
// first failure is returned.
std::optional<ExactCloseApiError> check_recovery_reply(const RecoveryData& reply, const ExactCloseTuple& tuple);
// Its last two rules: the close status graph and the failure time.
std::optional<ExactCloseApiError> check_close_status_graph(const RecoveryData& reply);
// After check_recovery_reply: stored, finalized, with a receipt for exactly this digest.
std::optional<ExactCloseApiError> accept_close_ack(const CloseAckData& ack, std::string_view posted_summary_digest);
// After check_recovery_reply: recorded as failed and not finalized.
std::optional<ExactCloseApiError> accept_failure_ack(const FailureAckData& ack);

// The model, when set: 1 to 200 characters, no White_Space at either end, no control character.
// Else InvalidBounded for "extraction model".
std::optional<ExactCloseValidationError> check_extraction_model(const ExtractionConfig& config);

// The detail trimmed like a summary (empty allowed); more than 2,000 characters or a NUL:
// InvalidBounded for "failure detail".
std::expected<std::string, ExactCloseValidationError> canonical_failure_detail(std::string_view detail);

// SHA-256 of the summary's bytes as 64 lower-case hexadecimal characters.
std::string summary_digest(std::string_view summary);

}  // namespace app_lib::companion_core::exact_close::api
