#pragma once
// What the program writes for memory capture work: the claimed capture lease (into the capture
// journal), the capture result (posted to the service) and the extraction configuration that
// both kinds of lease carry.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app_lib/companion_core/exact_close/records.hpp"
#include "base/json/read.hpp"

#include <nlohmann/json.hpp>

namespace app_lib::lib {

// A UUID, written as its 36-character hyphenated lower-case text; read from that form in
// either letter case.
struct Uuid {
  std::array<std::uint8_t, 16> bytes{};
  static std::optional<Uuid> parse(std::string_view text);
  std::string text() const;
  bool operator==(const Uuid&) const = default;
};
void json_read(const base::json::Node& node, Uuid& out);
void json_write(base::json::Ordered& out, const Uuid& value);

// The extraction settings are the exact close's own record (one reader, one writer).
using ExtractionRunner = companion_core::exact_close::ExtractionRunner;
using ReasoningEffort = companion_core::exact_close::ReasoningEffort;
using ExtractionConfig = companion_core::exact_close::ExtractionConfig;

// One claimed capture job; all nine keys always written.
struct CaptureLease {
  Uuid job_id;
  Uuid lease_id;
  std::uint32_t fencing_token = 0;
  std::uint8_t attempt = 0;
  std::string expires_at;           // as the service wrote it
  base::json::Value source_packet;  // exactly as received
  std::string extractor_version;
  std::uint32_t candidate_schema_version = 0;
  ExtractionConfig extraction_config;
  bool operator==(const CaptureLease&) const = default;
};
void json_read(const base::json::Node& node, CaptureLease& out);
void json_write(base::json::Ordered& out, const CaptureLease& value);

enum class CaptureJobStatus : std::uint8_t { succeeded, failed };
enum class CaptureErrorKind : std::uint8_t { timeout, cancelled, invalid_output, runner_unavailable, extraction_failed };

// The result of one capture job; `candidates` and `error_kind` written only when present.
struct CaptureJobResult {
  Uuid job_id;
  Uuid lease_id;
  std::uint32_t fencing_token = 0;
  CaptureJobStatus status = CaptureJobStatus::succeeded;
  std::optional<std::vector<base::json::Value>> candidates;  // each as the extraction produced it
  std::optional<CaptureErrorKind> error_kind;
  bool operator==(const CaptureJobResult&) const = default;
};
void json_read(const base::json::Node& node, CaptureJobResult& out);
void json_write(base::json::Ordered& out, const CaptureJobResult& value);

// The writers. The *_field forms set their key inside an object being built by the caller.
base::json::Ordered serialize_extraction_config(const ExtractionConfig& config);
void serialize_extraction_config_field(base::json::Ordered& object, const ExtractionConfig& config);
base::json::Ordered serialize_capture_lease(const CaptureLease& lease);
base::json::Ordered serialize_capture_job_result(const CaptureJobResult& result);
void serialize_candidates_field(base::json::Ordered& object,
                                const std::optional<std::vector<base::json::Value>>& candidates);

}  // namespace app_lib::lib
