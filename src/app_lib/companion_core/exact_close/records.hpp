#pragma once
// The identity of one exact close and the small records every step of the close protocol shares:
// the tuple that names a close, the grant as the service sends it and its validated form, the
// value sets, the extraction settings and the checks' error texts.
//
// The program reads these strictly: every key is required unless marked optional, an unlisted or
// repeated key refuses the whole record, and an identity the service sent is never repaired.
// UUID fields accept only the canonical text (36 lower-case hexadecimal characters in groups
// 8-4-4-4-12). Everything here is plain data handling: pure, thread-free, callable anywhere.
#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/read.hpp"

namespace app_lib::companion_core::exact_close {

// ---- check failures ----

struct ExactCloseValidationError {
  enum class Kind : std::uint8_t {
    InvalidUuid,       // "invalid UUID"
    NonCanonicalUuid,  // "UUID is not canonical"
    InvalidBounded,    // "invalid bounded " + field
    BlankSummary,      // "summary must not be blank"
    SummaryHasNul,     // "summary contains a NUL character"
    SummaryTooLong,    // "summary exceeds 20000 characters"
    InvalidApiUrl,     // "invalid exact-close API URL"
  };
  Kind kind = Kind::InvalidUuid;
  std::string field;  // InvalidBounded only: "cli_session_id", "failure detail", "extraction model"

  std::string text() const;
  bool operator==(const ExactCloseValidationError&) const = default;
};

inline constexpr std::string_view kUnsupportedProtocolVersion = "unsupported exact-close protocol version";
inline constexpr std::string_view kZeroCloseGeneration = "close_generation must be nonzero";

// ---- UUIDs ----

// A UUID that is read only from its canonical text and always written in it.
struct CanonicalUuid {
  std::array<std::uint8_t, 16> bytes{};
  std::string text() const;
  auto operator<=>(const CanonicalUuid&) const = default;
};
void json_read(const base::json::Node& node, CanonicalUuid& out);
void json_write(base::json::Ordered& out, const CanonicalUuid& value);

// ---- value sets (declaration order is the order of their texts) ----

enum class CloseStatus : std::uint8_t { requested, finalized, failed, superseded };
enum class ExtractionStatus : std::uint8_t { not_requested, pending, running, succeeded, failed };
enum class CloseFailureCode : std::uint8_t {
  summary_timeout,
  summary_generation_failed,
  summary_invalid,
  summary_persistence_failed,
  runtime_unavailable,
};
enum class ExtractionRunner : std::uint8_t { claude, codex, opencode };
enum class ReasoningEffort : std::uint8_t { low, medium, high };
// How an extraction attempt ended ("succeeded", "failed").
enum class ExtractionOutcome : std::uint8_t { succeeded, failed };

void json_read(const base::json::Node& node, CloseStatus& out);
void json_write(base::json::Ordered& out, const CloseStatus& value);
void json_read(const base::json::Node& node, ExtractionStatus& out);
void json_write(base::json::Ordered& out, const ExtractionStatus& value);
void json_read(const base::json::Node& node, CloseFailureCode& out);
void json_write(base::json::Ordered& out, const CloseFailureCode& value);
void json_read(const base::json::Node& node, ExtractionRunner& out);
void json_write(base::json::Ordered& out, const ExtractionRunner& value);
void json_read(const base::json::Node& node, ReasoningEffort& out);
void json_write(base::json::Ordered& out, const ReasoningEffort& value);
void json_read(const base::json::Node& node, ExtractionOutcome& out);
void json_write(base::json::Ordered& out, const ExtractionOutcome& value);

// The JSON string of a value ("summary_timeout", "running", ...).
std::string_view text_of(CloseStatus value);
std::string_view text_of(ExtractionStatus value);
std::string_view text_of(CloseFailureCode value);
std::string_view text_of(ExtractionOutcome value);

// ---- extraction settings ----

// How the memory agent is run for one extraction. Every key optional (absent or null: not set);
// an unlisted or repeated key refused. Written with only the keys that are set, "{}" for none.
struct ExtractionConfig {
  std::optional<ExtractionRunner> runner;
  std::optional<std::string> model;
  std::optional<ReasoningEffort> reasoning_effort;

  std::string serialize() const;
  static base::json::Result<ExtractionConfig> deserialize(std::string_view text);
  bool operator==(const ExtractionConfig&) const = default;
};
void json_read(const base::json::Node& node, ExtractionConfig& out);
void json_write(base::json::Ordered& out, const ExtractionConfig& value);

// ---- the identity of a close ----

struct ExactCloseTuple {
  CanonicalUuid conversation_id;
  CanonicalUuid runtime_session_id;
  std::string cli_session_id;  // bounded (1 to 200 characters) by validation, not by the reading
  CanonicalUuid execution_id;
  std::uint64_t runtime_generation = 0;
  std::uint64_t close_generation = 1;  // never 0
  CanonicalUuid project_id;
  CanonicalUuid space_id;
  CanonicalUuid project_agent_id;

  // The compact JSON object, keys in declaration order.
  std::string serialize() const;
  static base::json::Result<ExactCloseTuple> deserialize(std::string_view text);
  bool operator==(const ExactCloseTuple&) const = default;
};
void json_read(const base::json::Node& node, ExactCloseTuple& out);
void json_write(base::json::Ordered& out, const ExactCloseTuple& value);

// The grant as the service sends it: `protocol_version` then the nine tuple keys, all required,
// nothing else allowed; `close_generation` may be 0 and `cli_session_id` empty here.
struct RawExactCloseRequest {
  std::uint8_t protocol_version = 0;
  CanonicalUuid conversation_id;
  CanonicalUuid runtime_session_id;
  std::string cli_session_id;
  CanonicalUuid execution_id;
  std::uint64_t runtime_generation = 0;
  std::uint64_t close_generation = 0;
  CanonicalUuid project_id;
  CanonicalUuid space_id;
  CanonicalUuid project_agent_id;

  static base::json::Result<RawExactCloseRequest> deserialize(const base::json::Value& value);
};

// The validated grant: protocol 2, a nonzero close generation, a session id of 1 to 200
// characters.
struct ExactCloseRequest {
  std::uint8_t protocol_version = 2;
  ExactCloseTuple tuple;

  // Reads the raw grant and validates it; the first failure in this order: the reading, the
  // protocol version, the close generation, the session id's bound.
  static base::json::Result<ExactCloseRequest> deserialize(const base::json::Value& value);
  static base::json::Result<ExactCloseRequest> validate(const RawExactCloseRequest& raw);
  // The signal payload: `protocol_version` and the nine tuple keys.
  base::json::Value to_json_value() const;
  bool operator==(const ExactCloseRequest&) const = default;
};
// Reads and validates (a failed check fails the reading with the check's text); writes the
// signal payload.
void json_read(const base::json::Node& node, ExactCloseRequest& out);
void json_write(base::json::Ordered& out, const ExactCloseRequest& value);

// ---- shared small checks ----

// Unicode scalar values in well-formed UTF-8 text.
std::size_t char_count(std::string_view text);

// A session id of 1 to 200 characters (not trimmed).
bool cli_session_id_in_bounds(std::string_view cli_session_id);

// An RFC 3339 date-time: date, "T", "t" or a space, time with an optional fraction, then "Z",
// "z" or a numeric offset; month, day (by month and leap year), hour, minute, second and offset
// in range.
bool is_rfc3339_date_time(std::string_view text);

// 64 characters, each 0-9 or a-f.
bool is_lower_hex_digest(std::string_view text);

}  // namespace app_lib::companion_core::exact_close

namespace app_lib::companion_core::cli_runner::checkpoint {

// The UUID of a text that is exactly its canonical form; InvalidUuid for a text that is no UUID
// in any standard form, NonCanonicalUuid for a UUID written another way.
std::optional<exact_close::CanonicalUuid> parse_canonical_uuid(std::string_view text,
                                                               exact_close::ExactCloseValidationError* error);

// The field reader of canonical-UUID fields: a JSON string (else the reader's wrong-type
// failure), then the canonical check, whose kind's text fails the reading.
void deserialize_canonical_uuid(const base::json::Node& node, exact_close::CanonicalUuid& out);

std::string exact_close_error_text(const exact_close::ExactCloseValidationError& error);

}  // namespace app_lib::companion_core::cli_runner::checkpoint
