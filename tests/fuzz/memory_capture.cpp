// Memory capture from outside: the capture agent's answer (its candidate envelope and every
// candidate's payload by type), the claimed job the service hands out, and the journal file the
// worker keeps. What is accepted is written again and reads back to the same text.
#include <string>

#include "app_lib/companion_core/memory_agent/capture.hpp"
#include "app_lib/companion_core/memory_capture/api.hpp"
#include "app_lib/companion_core/memory_capture/protocol.hpp"
#include "app_lib/companion_core/memory_capture/protocol_payload.hpp"
#include "app_lib/companion_core/memory_capture/worker.hpp"
#include "base/async/clock.hpp"
#include "base/json/record.hpp"
#include "base/json/text.hpp"
#include "fuzz_support.hpp"

namespace {

namespace mc = app_lib::companion_core::memory_capture;
namespace proto = mc::protocol;
namespace payload = mc::protocol_payload;
namespace capture = app_lib::companion_core::memory_agent::capture;

void candidates_read_back(const std::vector<proto::Candidate>& candidates) {
  for (const auto& candidate : candidates) {
    const std::string written = proto::write_candidate(candidate);
    auto again = base::json::read_text<proto::Candidate>(written);
    fuzz::check(again.has_value(), "a written candidate is refused");
    fuzz::check(proto::write_candidate(*again) == written, "a candidate does not read back");
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::discard_logs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::text(data, size);

  if (auto parsed = capture::parse_capture_output(text)) {
    fuzz::check(proto::validate_candidates(*parsed).has_value(), "the agent's answer passed unchecked");
    candidates_read_back(*parsed);
  }
  if (auto envelope = base::json::read_text<proto::CandidateEnvelope>(text)) {
    if (proto::validate_candidates(envelope->candidates)) candidates_read_back(envelope->candidates);
  }
  if (auto value = base::json::parse(text)) {
    for (auto type : {payload::CandidateType::entity, payload::CandidateType::fact, payload::CandidateType::procedure,
                      payload::CandidateType::profile}) {
      if (value->is_object()) (void)payload::validate_payload(type, *value);
    }
    (void)payload::check_business_url(*value);
    if (value->is_object()) {
      if (auto url = value->find("business_url"); url != value->end()) (void)payload::check_business_url(*url);
    }
  }

  if (auto lease = base::json::read_text<proto::CaptureLease>(text)) {
    if (proto::check_capture_lease(*lease)) {
      base::async::ManualClock clock;
      (void)mc::worker::lease_deadline(*lease, clock);
      (void)capture::capture_prompt(lease->source_packet);
      (void)capture::capture_run_context(lease->source_packet, lease->extraction_config);
    }
  }
  if (auto record = base::json::read_text<proto::CaptureJournalRecord>(text)) {
    const bool valid = proto::check_journal_record(*record).has_value();
    const std::string written = base::json::to_text(*record);
    auto again = base::json::read_text<proto::CaptureJournalRecord>(written);
    fuzz::check(again.has_value() && base::json::to_text(*again) == written, "a journal record does not read back");
    fuzz::check(valid == proto::check_journal_record(*again).has_value(), "the record check changed its mind");
    if (valid) (void)mc::api::result_body(*record);
  }
  (void)mc::api::error_body_excerpt(text);
  (void)mc::worker::capture_failure_kind(text);
  return 0;
}
