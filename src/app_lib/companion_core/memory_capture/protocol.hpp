#pragma once
// The records of the memory capture protocol and their checks: the memory candidate the capture
// agent proposes, the agent's candidate envelope, the claimed job (lease), the outcome waiting to
// be posted, and the journal record that holds lease and outcome on disk.
//
// Records received as work or kept on disk are read strictly: a key of another name, a repeated
// key, a missing required key or a value of the wrong type refuses the whole record. Checks give
// one fixed lower-case text per kind of fault; the first failing rule decides, nothing is
// repaired. Pure data handling: callable from any thread.
//
//   auto envelope = base::json::read_text<CandidateEnvelope>(agent_answer);
//   if (envelope) if (auto ok = validate_candidates(envelope->candidates); !ok) ... ok.error()
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "app_lib/companion_core/exact_close/records.hpp"
#include "app_lib/companion_core/memory_capture/protocol_payload.hpp"
#include "base/json/read.hpp"

namespace app_lib::companion_core::memory_capture::protocol {

using exact_close::CanonicalUuid;
using protocol_payload::CandidateType;

enum class EvidenceMode {
  explicit_instruction,
  explicit_fact,
  explicit_correction,
  observed_result,
  repetition,
  inference,
};
enum class Sensitivity { ordinary, personal_sensitive, regulated, credential };

// One memory the capture agent proposes. Read from an object of exactly these keys or from an
// array of the ten values in this order; written as the object, every key present.
struct Candidate {
  std::string candidate_key;
  CandidateType type = CandidateType::entity;
  base::json::Value payload;  // any JSON at reading; validate_candidates wants an object
  EvidenceMode evidence_mode = EvidenceMode::explicit_fact;
  std::string source_quote;
  Sensitivity sensitivity = Sensitivity::ordinary;
  std::optional<double> confidence;
  std::optional<CanonicalUuid> correction_target_id;
  std::optional<CanonicalUuid> contradiction_target_id;
  std::optional<std::string> valid_until;
};
void json_read(const base::json::Node& node, Candidate& out);
void json_write(base::json::Ordered& out, const Candidate& value);

// Compact JSON of one candidate: ten keys in order, absent values as null, the payload's keys in
// ascending byte order. This is what the size limit measures.
std::string write_candidate(const Candidate& candidate);

inline constexpr std::size_t kMaxCandidates = 20;
inline constexpr std::size_t kMaxCandidateKeyBytes = 255;
inline constexpr std::size_t kMaxSourceQuoteChars = 1000;
inline constexpr std::size_t kMaxCandidateBytes = 32000;

// The whole list, in order: count, then per candidate identity, size, payload, contradiction
// target, confidence, expiry, correction target, sensitivity. Success or the first failure text.
std::expected<void, std::string> validate_candidates(std::span<const Candidate> candidates);

// The agent's answer: exactly {"candidates": [...]}.
struct CandidateEnvelope {
  std::vector<Candidate> candidates;
};
void json_read(const base::json::Node& node, CandidateEnvelope& out);
void json_write(base::json::Ordered& out, const CandidateEnvelope& value);

// ---- the claimed job ----

struct CaptureLease {
  CanonicalUuid job_id;
  CanonicalUuid lease_id;
  std::uint32_t fencing_token = 0;
  std::uint8_t attempt = 0;
  std::string expires_at;
  base::json::Value source_packet;
  std::string extractor_version;
  std::uint32_t candidate_schema_version = 0;
  exact_close::ExtractionConfig extraction_config;  // absent key: nothing set
};
void json_read(const base::json::Node& node, CaptureLease& out);
void json_write(base::json::Ordered& out, const CaptureLease& value);

inline constexpr std::size_t kMaxSourcePacketBytes = 16000;

// Counters, expiry form, metadata, packet size, extraction settings, in this order.
std::expected<void, std::string> check_capture_lease(const CaptureLease& lease);

// ---- the outcome waiting to be posted ----

inline constexpr std::string_view kFailureKinds[] = {"timeout", "cancelled", "invalid_output", "extraction_failed",
                                                     "runner_unavailable"};

struct SucceededResult {
  std::vector<Candidate> candidates;
};
struct FailedResult {
  std::string error_kind;
};
// {"succeeded":{"candidates":[...]}} or {"failed":{"error_kind":"..."}}.
struct PendingResult {
  std::variant<SucceededResult, FailedResult> value;
  bool succeeded() const { return value.index() == 0; }
};
void json_read(const base::json::Node& node, PendingResult& out);
void json_write(base::json::Ordered& out, const PendingResult& value);

// One journal file: {"journal_version":1,"lease":{...},"pending_result":null|{...}}.
struct CaptureJournalRecord {
  std::uint8_t journal_version = 1;
  CaptureLease lease;
  std::optional<PendingResult> pending_result;
};
void json_read(const base::json::Node& node, CaptureJournalRecord& out);
void json_write(base::json::Ordered& out, const CaptureJournalRecord& value);

// Version, lease, then the outcome (its candidate list, or its failure kind).
std::expected<void, std::string> check_journal_record(const CaptureJournalRecord& record);

// The result reply's data: both texts required, other keys ignored.
struct CaptureAck {
  std::string job_id;
  std::string capture_status;
};
void json_read(const base::json::Node& node, CaptureAck& out);
void json_write(base::json::Ordered& out, const CaptureAck& value);

}  // namespace app_lib::companion_core::memory_capture::protocol
