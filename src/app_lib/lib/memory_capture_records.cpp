#include "app_lib/lib/memory_capture_records.hpp"

#include "base/json/record.hpp"

namespace app_lib::lib {

namespace j = base::json;

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<Uuid> Uuid::parse(std::string_view text) {
  if (text.size() != 36) return std::nullopt;
  Uuid out;
  std::size_t byte = 0;
  for (std::size_t i = 0; i < text.size();) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (text[i] != '-') return std::nullopt;
      ++i;
      continue;
    }
    const int high = hex_value(text[i]);
    const int low = hex_value(text[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    out.bytes[byte++] = static_cast<std::uint8_t>(high * 16 + low);
    i += 2;
  }
  return out;
}

std::string Uuid::text() const {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kDigits[bytes[i] >> 4]);
    out.push_back(kDigits[bytes[i] & 0x0f]);
  }
  return out;
}

void json_read(const base::json::Node& node, Uuid& out) {
  if (node.kind() != j::Kind::string) node.fail_type("a UUID string");
  auto parsed = Uuid::parse(node.string());
  if (!parsed) node.fail_value("a UUID string");
  out = *parsed;
}

void json_write(base::json::Ordered& out, const Uuid& value) { out = value.text(); }

constexpr auto json_choices(const CaptureJobStatus*) { return j::choices("succeeded", "failed"); }
constexpr auto json_choices(const CaptureErrorKind*) {
  return j::choices("timeout", "cancelled", "invalid_output", "runner_unavailable", "extraction_failed");
}

constexpr auto json_record(const CaptureLease*) {
  using T = CaptureLease;
  return j::record<T>("CaptureLease", j::field<&T::job_id>("job_id"), j::field<&T::lease_id>("lease_id"),
                      j::field<&T::fencing_token>("fencing_token"), j::field<&T::attempt>("attempt"),
                      j::field<&T::expires_at>("expires_at"), j::field<&T::source_packet>("source_packet"),
                      j::field<&T::extractor_version>("extractor_version"),
                      j::field<&T::candidate_schema_version>("candidate_schema_version"),
                      j::field<&T::extraction_config>("extraction_config"));
}
KORVEL_JSON_HOOKS(CaptureLease)

constexpr auto json_record(const CaptureJobResult*) {
  using T = CaptureJobResult;
  return j::record<T>("CaptureJobResult", j::field<&T::job_id>("job_id"), j::field<&T::lease_id>("lease_id"),
                      j::field<&T::fencing_token>("fencing_token"), j::field<&T::status>("status"),
                      j::field<&T::candidates>("candidates", j::skip_when_absent),
                      j::field<&T::error_kind>("error_kind", j::skip_when_absent));
}
KORVEL_JSON_HOOKS(CaptureJobResult)

base::json::Ordered serialize_extraction_config(const ExtractionConfig& config) { return j::to_json(config); }

void serialize_extraction_config_field(base::json::Ordered& object, const ExtractionConfig& config) {
  object["extraction_config"] = serialize_extraction_config(config);
}

base::json::Ordered serialize_capture_lease(const CaptureLease& lease) { return j::to_json(lease); }

base::json::Ordered serialize_capture_job_result(const CaptureJobResult& result) { return j::to_json(result); }

void serialize_candidates_field(base::json::Ordered& object,
                                const std::optional<std::vector<base::json::Value>>& candidates) {
  if (candidates) object["candidates"] = j::to_json(*candidates);
}

}  // namespace app_lib::lib
