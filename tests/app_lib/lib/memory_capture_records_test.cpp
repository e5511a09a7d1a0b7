#include "app_lib/lib/memory_capture_records.hpp"

#include <gtest/gtest.h>

#include "app_lib/lib/record_cases.hpp"

namespace {

namespace lib = app_lib::lib;
using base::json::dump;

const lib::Uuid kJob = *lib::Uuid::parse("7F1C2B3A-4D5E-4F60-8A9B-0C1D2E3F4A5B");
const lib::Uuid kLease = *lib::Uuid::parse("00000000-0000-4000-8000-000000000001");

TEST(MemoryCaptureRecords, UuidTextForms) {
  EXPECT_EQ(kJob.text(), "7f1c2b3a-4d5e-4f60-8a9b-0c1d2e3f4a5b");
  for (const char* bad : {"7f1c2b3a4d5e4f608a9b0c1d2e3f4a5b", "7f1c2b3a-4d5e-4f60-8a9b-0c1d2e3f4a5", "",
                          "7f1c2b3a-4d5e-4f60-8a9b_0c1d2e3f4a5b", "7f1c2b3a-4d5e-4f60-8a9b-0c1d2e3f4a5g"}) {
    EXPECT_EQ(lib::Uuid::parse(bad), std::nullopt) << bad;
  }
}

TEST(MemoryCaptureRecords, ExtractionConfigWritesOnlyWhatIsSet) {
  struct Case {
    lib::ExtractionConfig config;
    const char* text;
  };
  const std::vector<Case> cases = {
      {{}, "{}"},
      {{{}, "sonnet", {}}, R"({"model":"sonnet"})"},
      {{lib::ExtractionRunner::opencode, {}, lib::ReasoningEffort::high},
       R"({"runner":"opencode","reasoning_effort":"high"})"},
      {{lib::ExtractionRunner::codex, "gpt", lib::ReasoningEffort::low},
       R"({"runner":"codex","model":"gpt","reasoning_effort":"low"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(dump(lib::serialize_extraction_config(c.config)), c.text);
  }
  base::json::Ordered journal = base::json::Ordered::object();
  journal["kind"] = "close";
  lib::serialize_extraction_config_field(journal, {lib::ExtractionRunner::claude, {}, {}});
  EXPECT_EQ(dump(journal), R"({"kind":"close","extraction_config":{"runner":"claude"}})");
}

TEST(MemoryCaptureRecords, CaptureLeaseWritesAllNineKeysAndThePacketAsReceived) {
  lib::CaptureLease lease{kJob, kLease, 4294967295u, 255, "2026-12-17T08:00:00.123Z",
                          records_test::parse(R"({"z":1,"a":[1.5,"t"]})"), "v3", 7, {}};
  EXPECT_EQ(dump(lib::serialize_capture_lease(lease)),
            R"({"job_id":"7f1c2b3a-4d5e-4f60-8a9b-0c1d2e3f4a5b","lease_id":"00000000-0000-4000-8000-000000000001",)"
            R"("fencing_token":4294967295,"attempt":255,"expires_at":"2026-12-17T08:00:00.123Z",)"
            R"("source_packet":{"a":[1.5,"t"],"z":1},"extractor_version":"v3","candidate_schema_version":7,)"
            R"("extraction_config":{}})");
  for (const auto& [packet, text] : std::vector<std::pair<std::string, std::string>>{
           {R"("plain text")", R"("plain text")"}, {"42", "42"}, {"0.0", "0.0"}, {"null", "null"}}) {
    lease.source_packet = records_test::parse(packet);
    EXPECT_NE(dump(lib::serialize_capture_lease(lease)).find(R"("source_packet":)" + text + ","), std::string::npos)
        << packet;
  }
  // The journal reads it back; a bad id or attempt is refused.
  auto back = base::json::read<lib::CaptureLease>(base::json::Value(lib::serialize_capture_lease(lease)));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, lease);
  records_test::expect_reads<lib::CaptureLease>({
      {R"(["nope","00000000-0000-4000-8000-000000000001",1,1,"t",null,"v",1,{}])", {},
       R"(invalid value: string "nope", expected a UUID string)"},
      {R"(["00000000-0000-4000-8000-000000000001","00000000-0000-4000-8000-000000000001",1,256,"t",null,"v",1,{}])", {},
       "invalid value: integer `256`, expected u8"},
      {R"({"job_id":"00000000-0000-4000-8000-000000000001"})", {}, "missing field `lease_id`"},
      {R"(["00000000-0000-4000-8000-000000000001","00000000-0000-4000-8000-000000000001",1,1,"t",null,"v",1,{"runner":"gemini"}])",
       {}, "unknown variant `gemini`, expected one of `claude`, `codex`, `opencode`"},
  });
}

TEST(MemoryCaptureRecords, JobResultLeavesOutAbsentCandidatesAndErrorKind) {
  lib::CaptureJobResult failed{kJob, kLease, 12, lib::CaptureJobStatus::failed, {}, lib::CaptureErrorKind::runner_unavailable};
  EXPECT_EQ(dump(lib::serialize_capture_job_result(failed)),
            R"({"job_id":"7f1c2b3a-4d5e-4f60-8a9b-0c1d2e3f4a5b","lease_id":"00000000-0000-4000-8000-000000000001",)"
            R"("fencing_token":12,"status":"failed","error_kind":"runner_unavailable"})");
  lib::CaptureJobResult empty{kJob, kLease, 12, lib::CaptureJobStatus::succeeded, std::vector<base::json::Value>{}, {}};
  EXPECT_EQ(dump(lib::serialize_capture_job_result(empty)),
            R"({"job_id":"7f1c2b3a-4d5e-4f60-8a9b-0c1d2e3f4a5b","lease_id":"00000000-0000-4000-8000-000000000001",)"
            R"("fencing_token":12,"status":"succeeded","candidates":[]})");
  lib::CaptureJobResult found = empty;
  found.candidates->push_back(records_test::parse(R"({"kind":"fact","text":"x","score":1.0})"));
  EXPECT_NE(dump(lib::serialize_capture_job_result(found)).find(R"("candidates":[{"kind":"fact","score":1.0,"text":"x"}]})"),
            std::string::npos);

  base::json::Ordered body = base::json::Ordered::object();
  lib::serialize_candidates_field(body, std::nullopt);
  EXPECT_EQ(dump(body), "{}");
  lib::serialize_candidates_field(body, std::vector<base::json::Value>{base::json::Value(1)});
  EXPECT_EQ(dump(body), R"({"candidates":[1]})");
}

}  // namespace
