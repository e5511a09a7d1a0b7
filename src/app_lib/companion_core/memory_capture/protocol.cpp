#include "app_lib/companion_core/memory_capture/protocol.hpp"

#include <set>

#include "app_lib/companion_core/exact_close/recovery.hpp"

#include "base/json/record.hpp"
#include "base/json/text.hpp"
#include "base/text/utf8.hpp"

namespace app_lib::companion_core::memory_capture::protocol_payload {
constexpr auto json_choices(const CandidateType*) { return base::json::choices("entity", "fact", "procedure", "profile"); }
}  // namespace app_lib::companion_core::memory_capture::protocol_payload

namespace app_lib::companion_core::memory_capture::protocol {

namespace j = base::json;

constexpr auto json_choices(const EvidenceMode*) {
  return j::choices("explicit_instruction", "explicit_fact", "explicit_correction", "observed_result", "repetition",
                    "inference");
}
constexpr auto json_choices(const Sensitivity*) {
  return j::choices("ordinary", "personal_sensitive", "regulated", "credential");
}

constexpr auto json_record(const Candidate*) {
  using T = Candidate;
  return j::record<T>("Candidate", j::field<&T::candidate_key>("candidate_key"), j::field<&T::type>("type"),
                      j::field<&T::payload>("payload"), j::field<&T::evidence_mode>("evidence_mode"),
                      j::field<&T::source_quote>("source_quote"), j::field<&T::sensitivity>("sensitivity"),
                      j::field<&T::confidence>("confidence"),
                      j::field<&T::correction_target_id>("correction_target_id"),
                      j::field<&T::contradiction_target_id>("contradiction_target_id"),
                      j::field<&T::valid_until>("valid_until"))
      .deny_unknown_fields();
}
KORVEL_JSON_HOOKS(Candidate)

constexpr auto json_record(const CandidateEnvelope*) {
  using T = CandidateEnvelope;
  return j::record<T>("CandidateEnvelope", j::field<&T::candidates>("candidates")).deny_unknown_fields();
}
KORVEL_JSON_HOOKS(CandidateEnvelope)

constexpr auto json_record(const CaptureLease*) {
  using T = CaptureLease;
  return j::record<T>("CaptureLease", j::field<&T::job_id>("job_id"), j::field<&T::lease_id>("lease_id"),
                      j::field<&T::fencing_token>("fencing_token"), j::field<&T::attempt>("attempt"),
                      j::field<&T::expires_at>("expires_at"), j::field<&T::source_packet>("source_packet"),
                      j::field<&T::extractor_version>("extractor_version"),
                      j::field<&T::candidate_schema_version>("candidate_schema_version"),
                      j::field<&T::extraction_config>("extraction_config", j::defaulted))
      .deny_unknown_fields();
}
KORVEL_JSON_HOOKS(CaptureLease)

// The bodies of the two outcomes: their one member required, other keys skipped.
constexpr auto json_record(const SucceededResult*) {
  using T = SucceededResult;
  return j::record<T>("SucceededResult", j::field<&T::candidates>("candidates"));
}
constexpr auto json_record(const FailedResult*) {
  using T = FailedResult;
  return j::record<T>("FailedResult", j::field<&T::error_kind>("error_kind"));
}

void json_read(const j::Node& node, PendingResult& out) {
  static constexpr std::string_view kNames[] = {"succeeded", "failed"};
  const j::Variant variant = j::read_variant(node, kNames);
  const j::Node body = j::variant_payload(variant, "struct");
  if (variant.index == 0) {
    SucceededResult result;
    j::read_declared(body, result);
    out.value = std::move(result);
  } else {
    FailedResult result;
    j::read_declared(body, result);
    out.value = std::move(result);
  }
}

void json_write(j::Ordered& out, const PendingResult& value) {
  j::Ordered body;
  if (const auto* ok = std::get_if<SucceededResult>(&value.value)) {
    j::write_declared(body, *ok);
    out = j::variant_json("succeeded", std::move(body));
  } else {
    j::write_declared(body, std::get<FailedResult>(value.value));
    out = j::variant_json("failed", std::move(body));
  }
}

constexpr auto json_record(const CaptureJournalRecord*) {
  using T = CaptureJournalRecord;
  return j::record<T>("JournalRecord", j::field<&T::journal_version>("journal_version"),
                      j::field<&T::lease>("lease"), j::field<&T::pending_result>("pending_result"))
      .deny_unknown_fields();
}
KORVEL_JSON_HOOKS(CaptureJournalRecord)

constexpr auto json_record(const CaptureAck*) {
  using T = CaptureAck;
  return j::record<T>("CaptureAck", j::field<&T::job_id>("job_id"), j::field<&T::capture_status>("capture_status"));
}
KORVEL_JSON_HOOKS(CaptureAck)

namespace {

std::unexpected<std::string> fail(std::string_view text) { return std::unexpected(std::string(text)); }

std::size_t chars(std::string_view text) {
  std::size_t n = 0;
  for (std::size_t pos = 0; pos < text.size(); ++n) (void)base::text::next_code_point(text, pos);
  return n;
}

std::expected<void, std::string> check_candidate(const Candidate& c, std::set<std::string, std::less<>>& keys) {
  const std::string_view key = base::text::trim_white_space(c.candidate_key);
  const std::string_view quote = base::text::trim_white_space(c.source_quote);
  const bool identity = !key.empty() && c.candidate_key.size() <= kMaxCandidateKeyBytes &&
                        key.size() == c.candidate_key.size() && c.payload.is_object() && !quote.empty() &&
                        chars(c.source_quote) <= kMaxSourceQuoteChars && !keys.contains(c.candidate_key);
  if (!identity) return fail("capture candidate identity is invalid");
  keys.insert(c.candidate_key);

  std::string written;
  try {
    written = write_candidate(c);
  } catch (const std::exception&) {
    return fail("invalid capture candidate");
  }
  if (written.size() > kMaxCandidateBytes) return fail("capture candidate exceeds size limit");
  if (auto payload = protocol_payload::validate_payload(c.type, c.payload); !payload) return payload;
  if (c.contradiction_target_id && c.type != CandidateType::fact) return fail("capture contradiction target is invalid");
  if (c.confidence && !(*c.confidence >= 0.0 && *c.confidence <= 1.0))
    return fail("capture candidate confidence is invalid");
  if (c.valid_until && !exact_close::is_rfc3339_date_time(*c.valid_until))
    return fail("capture candidate expiry is invalid");
  const bool correction = c.evidence_mode == EvidenceMode::explicit_correction;
  const bool corrects = c.type == CandidateType::fact ? correction == c.correction_target_id.has_value() : !correction;
  if (!corrects) return fail("capture correction target is invalid");
  if (c.sensitivity == Sensitivity::credential) return fail("credential candidates are forbidden");
  return {};
}

}  // namespace

std::string write_candidate(const Candidate& candidate) { return j::to_text(candidate); }

std::expected<void, std::string> validate_candidates(std::span<const Candidate> candidates) {
  if (candidates.size() > kMaxCandidates) return fail("capture output has too many candidates");
  std::set<std::string, std::less<>> keys;
  for (const auto& candidate : candidates)
    if (auto checked = check_candidate(candidate, keys); !checked) return checked;
  return {};
}

std::expected<void, std::string> check_capture_lease(const CaptureLease& lease) {
  if (lease.fencing_token == 0 || lease.attempt < 1 || lease.attempt > 3) return fail("invalid capture lease counters");
  if (!exact_close::is_rfc3339_date_time(lease.expires_at)) return fail("invalid capture lease expiry");
  if (lease.extractor_version.empty() || lease.extractor_version.size() > 64 || lease.candidate_schema_version != 3 ||
      !lease.source_packet.is_object())
    return fail("invalid capture lease metadata");
  std::string packet;
  try {
    packet = j::dump(lease.source_packet);
  } catch (const std::exception&) {
    return fail("invalid source packet");
  }
  if (packet.size() > kMaxSourcePacketBytes) return fail("capture source packet exceeds size limit");
  if (auto model = exact_close::api::check_extraction_model(lease.extraction_config)) return fail(model->text());
  return {};
}

std::expected<void, std::string> check_journal_record(const CaptureJournalRecord& record) {
  if (record.journal_version != 1) return fail("unsupported capture journal version");
  if (auto lease = check_capture_lease(record.lease); !lease) return lease;
  if (!record.pending_result) return {};
  if (const auto* ok = std::get_if<SucceededResult>(&record.pending_result->value))
    return validate_candidates(ok->candidates);
  const std::string& kind = std::get<FailedResult>(record.pending_result->value).error_kind;
  for (std::string_view known : kFailureKinds)
    if (kind == known) return {};
  return fail("invalid capture failure kind");
}

}  // namespace app_lib::companion_core::memory_capture::protocol
