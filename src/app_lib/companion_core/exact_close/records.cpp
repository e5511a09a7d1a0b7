#include "app_lib/companion_core/exact_close/records.hpp"

#include <fmt/format.h>

#include "base/json/record.hpp"
#include "base/json/text.hpp"
#include "base/text/uuid.hpp"

namespace app_lib::companion_core::exact_close {

namespace j = base::json;

// ---- errors ----

std::string ExactCloseValidationError::text() const {
  switch (kind) {
    case Kind::InvalidUuid: return "invalid UUID";
    case Kind::NonCanonicalUuid: return "UUID is not canonical";
    case Kind::InvalidBounded: return "invalid bounded " + field;
    case Kind::BlankSummary: return "summary must not be blank";
    case Kind::SummaryHasNul: return "summary contains a NUL character";
    case Kind::SummaryTooLong: return "summary exceeds 20000 characters";
    case Kind::InvalidApiUrl: return "invalid exact-close API URL";
  }
  return "invalid exact-close value";
}

// ---- UUIDs ----

std::string CanonicalUuid::text() const { return base::text::Uuid{bytes}.canonical(); }

void json_read(const base::json::Node& node, CanonicalUuid& out) {
  cli_runner::checkpoint::deserialize_canonical_uuid(node, out);
}

void json_write(base::json::Ordered& out, const CanonicalUuid& value) { out = value.text(); }

// ---- value sets ----

constexpr auto json_choices(const CloseStatus*) { return j::choices("requested", "finalized", "failed", "superseded"); }
constexpr auto json_choices(const ExtractionStatus*) {
  return j::choices("not_requested", "pending", "running", "succeeded", "failed");
}
constexpr auto json_choices(const CloseFailureCode*) {
  return j::choices("summary_timeout", "summary_generation_failed", "summary_invalid", "summary_persistence_failed",
                    "runtime_unavailable");
}
constexpr auto json_choices(const ExtractionRunner*) { return j::choices("claude", "codex", "opencode"); }
constexpr auto json_choices(const ReasoningEffort*) { return j::choices("low", "medium", "high"); }
constexpr auto json_choices(const ExtractionOutcome*) { return j::choices("succeeded", "failed"); }

KORVEL_JSON_HOOKS(CloseStatus)
KORVEL_JSON_HOOKS(ExtractionStatus)
KORVEL_JSON_HOOKS(CloseFailureCode)
KORVEL_JSON_HOOKS(ExtractionRunner)
KORVEL_JSON_HOOKS(ReasoningEffort)
KORVEL_JSON_HOOKS(ExtractionOutcome)

namespace {
template <class E>
std::string_view exact_close_choice_text(E value) {
  static constexpr auto names = json_choices(static_cast<const E*>(nullptr));
  return names[static_cast<std::size_t>(value)];
}
}  // namespace

std::string_view text_of(CloseStatus value) { return exact_close_choice_text(value); }
std::string_view text_of(ExtractionStatus value) { return exact_close_choice_text(value); }
std::string_view text_of(CloseFailureCode value) { return exact_close_choice_text(value); }
std::string_view text_of(ExtractionOutcome value) { return exact_close_choice_text(value); }

// ---- extraction settings ----

constexpr auto json_record(const ExtractionConfig*) {
  using T = ExtractionConfig;
  constexpr auto flags = j::skip_when_absent | j::defaulted;
  return j::record<T>("ExtractionConfig", j::field<&T::runner>("runner", flags), j::field<&T::model>("model", flags),
                      j::field<&T::reasoning_effort>("reasoning_effort", flags))
      .deny_unknown_fields();
}
KORVEL_JSON_HOOKS(ExtractionConfig)

std::string ExtractionConfig::serialize() const { return j::to_text(*this); }

base::json::Result<ExtractionConfig> ExtractionConfig::deserialize(std::string_view text) {
  return j::read_text<ExtractionConfig>(text);
}

// ---- the tuple and the grant ----

constexpr auto json_record(const ExactCloseTuple*) {
  using T = ExactCloseTuple;
  return j::record<T>("ExactCloseTuple", j::field<&T::conversation_id>("conversation_id"),
                      j::field<&T::runtime_session_id>("runtime_session_id"),
                      j::field<&T::cli_session_id>("cli_session_id"), j::field<&T::execution_id>("execution_id"),
                      j::field<&T::runtime_generation>("runtime_generation"),
                      j::field<&T::close_generation>("close_generation"), j::field<&T::project_id>("project_id"),
                      j::field<&T::space_id>("space_id"), j::field<&T::project_agent_id>("project_agent_id"))
      .deny_unknown_fields();
}

void json_read(const base::json::Node& node, ExactCloseTuple& out) {
  j::read_declared(node, out);
  if (out.close_generation == 0) node.fail(std::string(kZeroCloseGeneration));
}
void json_write(base::json::Ordered& out, const ExactCloseTuple& value) { j::write_declared(out, value); }

std::string ExactCloseTuple::serialize() const { return j::to_text(*this); }

base::json::Result<ExactCloseTuple> ExactCloseTuple::deserialize(std::string_view text) {
  return j::read_text<ExactCloseTuple>(text);
}

constexpr auto json_record(const RawExactCloseRequest*) {
  using T = RawExactCloseRequest;
  return j::record<T>("RawExactCloseRequest", j::field<&T::protocol_version>("protocol_version"),
                      j::field<&T::conversation_id>("conversation_id"),
                      j::field<&T::runtime_session_id>("runtime_session_id"),
                      j::field<&T::cli_session_id>("cli_session_id"), j::field<&T::execution_id>("execution_id"),
                      j::field<&T::runtime_generation>("runtime_generation"),
                      j::field<&T::close_generation>("close_generation"), j::field<&T::project_id>("project_id"),
                      j::field<&T::space_id>("space_id"), j::field<&T::project_agent_id>("project_agent_id"))
      .deny_unknown_fields();
}

base::json::Result<RawExactCloseRequest> RawExactCloseRequest::deserialize(const base::json::Value& value) {
  return j::read<RawExactCloseRequest>(value);
}

base::json::Result<ExactCloseRequest> ExactCloseRequest::validate(const RawExactCloseRequest& raw) {
  if (raw.protocol_version != 2) return std::unexpected(std::string(kUnsupportedProtocolVersion));
  if (raw.close_generation == 0) return std::unexpected(std::string(kZeroCloseGeneration));
  if (!cli_session_id_in_bounds(raw.cli_session_id))
    return std::unexpected(
        ExactCloseValidationError{ExactCloseValidationError::Kind::InvalidBounded, "cli_session_id"}.text());
  ExactCloseRequest out;
  out.protocol_version = 2;
  out.tuple = ExactCloseTuple{raw.conversation_id, raw.runtime_session_id, raw.cli_session_id,
                              raw.execution_id,    raw.runtime_generation, raw.close_generation,
                              raw.project_id,      raw.space_id,           raw.project_agent_id};
  return out;
}

base::json::Result<ExactCloseRequest> ExactCloseRequest::deserialize(const base::json::Value& value) {
  auto raw = RawExactCloseRequest::deserialize(value);
  if (!raw) return std::unexpected(std::move(raw.error()));
  return validate(*raw);
}

void json_read(const base::json::Node& node, ExactCloseRequest& out) {
  RawExactCloseRequest raw;
  j::read_declared(node, raw);
  auto validated = ExactCloseRequest::validate(raw);
  if (!validated) node.fail(std::move(validated.error()));
  out = std::move(*validated);
}

void json_write(base::json::Ordered& out, const ExactCloseRequest& value) {
  out = base::json::Ordered(value.to_json_value());
}

base::json::Value ExactCloseRequest::to_json_value() const {
  base::json::Value out = base::json::Value::object();
  out["protocol_version"] = protocol_version;
  out["conversation_id"] = tuple.conversation_id.text();
  out["runtime_session_id"] = tuple.runtime_session_id.text();
  out["cli_session_id"] = tuple.cli_session_id;
  out["execution_id"] = tuple.execution_id.text();
  out["runtime_generation"] = tuple.runtime_generation;
  out["close_generation"] = tuple.close_generation;
  out["project_id"] = tuple.project_id.text();
  out["space_id"] = tuple.space_id.text();
  out["project_agent_id"] = tuple.project_agent_id.text();
  return out;
}

// ---- small checks ----

std::size_t char_count(std::string_view text) {
  std::size_t count = 0;
  for (unsigned char c : text)
    if ((c & 0xC0) != 0x80) ++count;
  return count;
}

bool cli_session_id_in_bounds(std::string_view cli_session_id) {
  const std::size_t n = char_count(cli_session_id);
  return n >= 1 && n <= 200;
}

bool is_lower_hex_digest(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

namespace {

// Reads `count` decimal digits at `pos`; false when any is not a digit.
bool rfc3339_digits(std::string_view text, std::size_t& pos, std::size_t count, int& value) {
  if (pos + count > text.size()) return false;
  value = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const char c = text[pos + i];
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  pos += count;
  return true;
}

bool rfc3339_expect(std::string_view text, std::size_t& pos, char c) {
  if (pos >= text.size() || text[pos] != c) return false;
  ++pos;
  return true;
}

int rfc3339_days_in_month(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && ((year % 4 == 0 && year % 100 != 0) || year % 400 == 0)) return 29;
  return kDays[month - 1];
}

}  // namespace

bool is_rfc3339_date_time(std::string_view text) {
  std::size_t pos = 0;
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!rfc3339_digits(text, pos, 4, year) || !rfc3339_expect(text, pos, '-') ||
      !rfc3339_digits(text, pos, 2, month) || !rfc3339_expect(text, pos, '-') || !rfc3339_digits(text, pos, 2, day))
    return false;
  if (month < 1 || month > 12 || day < 1 || day > rfc3339_days_in_month(year, month)) return false;
  if (pos >= text.size() || (text[pos] != 'T' && text[pos] != 't' && text[pos] != ' ')) return false;
  ++pos;
  if (!rfc3339_digits(text, pos, 2, hour) || !rfc3339_expect(text, pos, ':') ||
      !rfc3339_digits(text, pos, 2, minute) || !rfc3339_expect(text, pos, ':') ||
      !rfc3339_digits(text, pos, 2, second))
    return false;
  // A leap second (60) is a valid RFC 3339 time.
  if (hour > 23 || minute > 59 || second > 60) return false;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    const std::size_t start = pos;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') ++pos;
    if (pos == start) return false;
  }
  if (pos >= text.size()) return false;
  if (text[pos] == 'Z' || text[pos] == 'z') return pos + 1 == text.size();
  if (text[pos] != '+' && text[pos] != '-') return false;
  ++pos;
  int offset_hour = 0, offset_minute = 0;
  if (!rfc3339_digits(text, pos, 2, offset_hour) || !rfc3339_expect(text, pos, ':') ||
      !rfc3339_digits(text, pos, 2, offset_minute))
    return false;
  return offset_hour <= 23 && offset_minute <= 59 && pos == text.size();
}

}  // namespace app_lib::companion_core::exact_close

namespace app_lib::companion_core::cli_runner::checkpoint {

using exact_close::ExactCloseValidationError;

std::optional<exact_close::CanonicalUuid> parse_canonical_uuid(std::string_view text,
                                                               ExactCloseValidationError* error) {
  auto parsed = base::text::parse_uuid(text);
  if (!parsed) {
    if (error != nullptr) *error = {ExactCloseValidationError::Kind::InvalidUuid, {}};
    return std::nullopt;
  }
  if (parsed->canonical() != text) {
    if (error != nullptr) *error = {ExactCloseValidationError::Kind::NonCanonicalUuid, {}};
    return std::nullopt;
  }
  return exact_close::CanonicalUuid{parsed->bytes};
}

void deserialize_canonical_uuid(const base::json::Node& node, exact_close::CanonicalUuid& out) {
  if (node.kind() != base::json::Kind::string) node.fail_type("a string");
  ExactCloseValidationError error;
  auto uuid = parse_canonical_uuid(node.string(), &error);
  if (!uuid) node.fail(error.text());
  out = *uuid;
}

std::string exact_close_error_text(const ExactCloseValidationError& error) { return error.text(); }

}  // namespace app_lib::companion_core::cli_runner::checkpoint
