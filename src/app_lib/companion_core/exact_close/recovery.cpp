#include "app_lib/companion_core/exact_close/recovery.hpp"

#include <openssl/evp.h>

#include <fmt/format.h>

#include "app_lib/companion_core/cli_runner/exact_close_summary.hpp"
#include "base/json/record.hpp"
#include "base/text/utf8.hpp"

namespace app_lib::companion_core::exact_close {

namespace j = base::json;

constexpr auto json_record(const SummaryReceipt*) {
  using T = SummaryReceipt;
  return j::record<T>("SummaryReceipt", j::field<&T::close_id>("close_id"),
                      j::field<&T::memory_entry_id>("memory_entry_id"), j::field<&T::summary_digest>("summary_digest"));
}

constexpr auto json_record(const ExtractionLease*) {
  using T = ExtractionLease;
  return j::record<T>("ExtractionLease", j::field<&T::lease_id>("lease_id"), j::field<&T::close_id>("close_id"),
                      j::field<&T::attempt>("attempt"), j::field<&T::expires_at>("expires_at"),
                      j::field<&T::extraction_config>("extraction_config", j::defaulted));
}

constexpr auto json_record(const RecoveryData*) {
  using T = RecoveryData;
  return j::record<T>(
      "RecoveryData", j::field<&T::conversation_id>("conversation_id"),
      j::field<&T::runtime_session_id>("runtime_session_id"), j::field<&T::execution_id>("execution_id"),
      j::field<&T::runtime_generation>("runtime_generation"), j::field<&T::close_generation>("close_generation"),
      j::field<&T::close_id>("close_id"), j::field<&T::close_status>("close_status"),
      j::field<&T::canonical_close_finalized>("canonical_close_finalized"),
      j::field<&T::failure_code>("failure_code"), j::field<&T::failure_detail>("failure_detail"),
      j::field<&T::failed_at>("failed_at"), j::field<&T::memory_entry_id>("memory_entry_id"),
      j::field<&T::summary_receipt>("summary_receipt"), j::field<&T::extraction_status>("extraction_status"),
      j::field<&T::extraction_attempt_count>("extraction_attempt_count"),
      j::field<&T::extraction_lease>("extraction_lease"), j::field<&T::extraction_error>("extraction_error"));
}

namespace {

struct CloseAckFlags {
  bool stored = false;
  bool created = false;
};
constexpr auto json_record(const CloseAckFlags*) {
  return j::record<CloseAckFlags>("CloseAckData", j::field<&CloseAckFlags::stored>("stored"),
                                  j::field<&CloseAckFlags::created>("created"));
}

struct FailureAckFlags {
  bool changed = false;
};
constexpr auto json_record(const FailureAckFlags*) {
  return j::record<FailureAckFlags>("FailureAckData", j::field<&FailureAckFlags::changed>("changed"));
}

// The acknowledgements are one object holding their own keys beside the 17 of RecoveryData.
void recovery_expect_object(const base::json::Node& node, std::string_view expected) {
  if (node.kind() != j::Kind::object) node.fail_type(expected);
}

}  // namespace

constexpr auto json_record(const ExtractionAckData*) {
  return j::record<ExtractionAckData>("ExtractionAckData", j::field<&ExtractionAckData::changed>("changed"));
}

void json_read(const base::json::Node& node, SummaryReceipt& out) { j::read_declared(node, out); }
void json_read(const base::json::Node& node, ExtractionLease& out) { j::read_declared(node, out); }
void json_read(const base::json::Node& node, RecoveryData& out) {
  j::read_declared(node, out);
  if (out.close_generation == 0) node.fail(std::string(kZeroCloseGeneration));
}
void json_read(const base::json::Node& node, CloseAckData& out) {
  recovery_expect_object(node, "struct CloseAckData");
  CloseAckFlags flags;
  j::read_declared(node, flags);
  json_read(node, out.recovery);
  out.stored = flags.stored;
  out.created = flags.created;
}
void json_read(const base::json::Node& node, FailureAckData& out) {
  recovery_expect_object(node, "struct FailureAckData");
  FailureAckFlags flags;
  j::read_declared(node, flags);
  json_read(node, out.recovery);
  out.changed = flags.changed;
}
void json_read(const base::json::Node& node, ExtractionAckData& out) { j::read_declared(node, out); }

bool extraction_attempts_fit(ExtractionStatus status, std::uint32_t count) {
  switch (status) {
    case ExtractionStatus::not_requested: return count == 0;
    case ExtractionStatus::pending: return count <= 2;
    case ExtractionStatus::running:
    case ExtractionStatus::succeeded: return count >= 1 && count <= 3;
    case ExtractionStatus::failed: return count == 3;
  }
  return false;
}

base::json::Result<RecoveryData> read_recovery_data(const base::json::Value& data) { return j::read<RecoveryData>(data); }
base::json::Result<CloseAckData> read_close_ack(const base::json::Value& data) { return j::read<CloseAckData>(data); }
base::json::Result<FailureAckData> read_failure_ack(const base::json::Value& data) {
  return j::read<FailureAckData>(data);
}
base::json::Result<ExtractionAckData> read_extraction_ack(const base::json::Value& data) {
  return j::read<ExtractionAckData>(data);
}

}  // namespace app_lib::companion_core::exact_close

namespace app_lib::companion_core::exact_close::api {

namespace {

// The optional code as it is shown: None, or Some("code").
std::string recovery_optional_code(const std::optional<std::string>& code) {
  if (!code) return "None";
  std::string out = "Some(\"";
  const std::string_view text = *code;
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t start = pos;
    const char32_t cp = base::text::next_code_point(text, pos);
    switch (cp) {
      case U'"': out += "\\\""; break;
      case U'\\': out += "\\\\"; break;
      case U'\t': out += "\\t"; break;
      case U'\r': out += "\\r"; break;
      case U'\n': out += "\\n"; break;
      case U'\0': out += "\\0"; break;
      default:
        // Other control characters are written by their code; everything else as it is.
        if (cp < 0x20 || (cp >= 0x7f && cp <= 0x9f))
          out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(cp));
        else
          out.append(text.substr(start, pos - start));
    }
  }
  return out + "\")";
}

bool recovery_time_ok(std::string_view text) { return text.size() <= 64 && is_rfc3339_date_time(text); }

}  // namespace

std::string ExactCloseApiError::text() const {
  switch (kind) {
    case Kind::InvalidConfiguration: return "invalid exact-close API configuration";
    case Kind::InvalidPayload: return "invalid exact-close payload: " + payload.text();
    case Kind::Transport: return "exact-close transport error: " + message;
    case Kind::SizeLimit: return "exact-close response exceeds size limit";
    case Kind::InvalidResponse: return "invalid exact-close response: " + message;
    case Kind::Conflict: return fmt::format("exact-close conflict {}: {}", recovery_optional_code(code), message);
    case Kind::HttpStatus:
      return fmt::format("exact-close HTTP {} {}: {}", status, recovery_optional_code(code), message);
  }
  return "exact-close error";
}

std::optional<ExactCloseApiError> check_recovery_reply(const RecoveryData& r, const ExactCloseTuple& t) {
  if (r.conversation_id != t.conversation_id || r.runtime_session_id != t.runtime_session_id ||
      r.execution_id != t.execution_id || r.runtime_generation != t.runtime_generation ||
      r.close_generation != t.close_generation)
    return ExactCloseApiError::invalid_response("response tuple mismatch");
  if (r.extraction_attempt_count > 3 || char_count(r.failure_detail) > 2000 || char_count(r.extraction_error) > 2000)
    return ExactCloseApiError::invalid_response("unbounded recovery metadata");
  if (r.extraction_lease.has_value() != (r.extraction_status == ExtractionStatus::running))
    return ExactCloseApiError::invalid_response("inconsistent extraction lease state");
  if (const auto& lease = r.extraction_lease) {
    if (lease->attempt < 1 || lease->attempt > 3 || lease->attempt != r.extraction_attempt_count ||
        lease->close_id != r.close_id)
      return ExactCloseApiError::invalid_response("invalid extraction lease");
    if (!recovery_time_ok(lease->expires_at)) return ExactCloseApiError::invalid_response("invalid timestamp");
    if (auto model = check_extraction_model(lease->extraction_config)) return ExactCloseApiError::invalid_payload(*model);
  }
  if (!extraction_attempts_fit(r.extraction_status, r.extraction_attempt_count))
    return ExactCloseApiError::invalid_response("inconsistent extraction attempt state");
  if (const auto& receipt = r.summary_receipt) {
    if (receipt->close_id != r.close_id || r.memory_entry_id != receipt->memory_entry_id ||
        !is_lower_hex_digest(receipt->summary_digest))
      return ExactCloseApiError::invalid_response("invalid summary receipt");
  }
  return check_close_status_graph(r);
}

std::optional<ExactCloseApiError> check_close_status_graph(const RecoveryData& r) {
  const bool failure_info = r.failure_code || !r.failure_detail.empty() || r.failed_at;
  const bool summary_info = r.memory_entry_id || r.summary_receipt;
  const bool extraction_activity = r.extraction_status != ExtractionStatus::not_requested ||
                                   r.extraction_attempt_count != 0 || r.extraction_lease ||
                                   !r.extraction_error.empty();
  bool fits = false;
  switch (r.close_status) {
    case CloseStatus::requested:
    case CloseStatus::superseded:
      fits = !r.canonical_close_finalized && !failure_info && !summary_info && !extraction_activity;
      break;
    case CloseStatus::finalized:
      fits = r.canonical_close_finalized && !failure_info && r.memory_entry_id && r.summary_receipt;
      break;
    case CloseStatus::failed:
      fits = !r.canonical_close_finalized && r.failure_code && r.failed_at && !summary_info && !extraction_activity;
      break;
  }
  if (!fits) return ExactCloseApiError::invalid_response("inconsistent close status graph");
  if (r.failed_at && !recovery_time_ok(*r.failed_at)) return ExactCloseApiError::invalid_response("invalid timestamp");
  return std::nullopt;
}

std::optional<ExactCloseApiError> accept_close_ack(const CloseAckData& ack, std::string_view posted_summary_digest) {
  if (!ack.stored || !ack.recovery.canonical_close_finalized || !ack.recovery.summary_receipt ||
      ack.recovery.summary_receipt->summary_digest != posted_summary_digest)
    return ExactCloseApiError::invalid_response("close was not canonically finalized");
  return std::nullopt;
}

std::optional<ExactCloseApiError> accept_failure_ack(const FailureAckData& ack) {
  if (ack.recovery.close_status != CloseStatus::failed || ack.recovery.canonical_close_finalized)
    return ExactCloseApiError::invalid_response("failure was not terminally recorded");
  return std::nullopt;
}

std::optional<ExactCloseValidationError> check_extraction_model(const ExtractionConfig& config) {
  if (!config.model) return std::nullopt;
  const std::string& model = *config.model;
  const std::size_t n = char_count(model);
  bool ok = n >= 1 && n <= 200 && base::text::trim_white_space(model).size() == model.size();
  for (std::size_t pos = 0; ok && pos < model.size();) {
    const char32_t cp = base::text::next_code_point(model, pos);
    if (cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F)) ok = false;
  }
  if (ok) return std::nullopt;
  return ExactCloseValidationError{ExactCloseValidationError::Kind::InvalidBounded, "extraction model"};
}

std::expected<std::string, ExactCloseValidationError> canonical_failure_detail(std::string_view detail) {
  const std::string_view trimmed = cli_runner::exact_close_summary::trim_summary_text(detail);
  if (char_count(trimmed) > 2000 || trimmed.find('\0') != std::string_view::npos)
    return std::unexpected(ExactCloseValidationError{ExactCloseValidationError::Kind::InvalidBounded, "failure detail"});
  return std::string(trimmed);
}

std::string summary_digest(std::string_view summary) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(summary.data(), summary.size(), digest, &length, EVP_sha256(), nullptr);
  std::string out;
  out.reserve(length * 2);
  static constexpr char kHex[] = "0123456789abcdef";
  for (unsigned int i = 0; i < length; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0x0f]);
  }
  return out;
}

}  // namespace app_lib::companion_core::exact_close::api
