#include "app_lib/companion_core/memory_capture/protocol.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/json/record.hpp"

namespace app_lib::companion_core::memory_capture::protocol {
namespace {

using nlohmann::json;

json valid_candidate(std::string key = "k1") {
  return {{"candidate_key", std::move(key)},
          {"type", "entity"},
          {"payload", {{"name", "Ada"}, {"node_type", "person"}}},
          {"evidence_mode", "explicit_fact"},
          {"source_quote", "Ada is a person"},
          {"sensitivity", "ordinary"}};
}

Candidate read(const json& value) {
  auto out = base::json::read_text<Candidate>(value.dump());
  if (!out) throw std::runtime_error(out.error());
  return *out;
}

std::string check(const std::vector<json>& list) {
  std::vector<Candidate> candidates;
  for (const auto& item : list) candidates.push_back(read(item));
  auto checked = validate_candidates(candidates);
  return checked ? "ok" : checked.error();
}

json with(json base, const char* key, json value) {
  base[key] = std::move(value);
  return base;
}

TEST(Candidates, ReadStrictlyFromObjectOrArray) {
  const std::pair<std::string, std::string> refused[] = {
      {with(valid_candidate(), "extra", 1).dump(), "unknown field `extra`"},
      {R"({"candidate_key":"a","candidate_key":"b"})", "duplicate field `candidate_key`"},
      {with(valid_candidate(), "source_quote", nullptr).dump(), "invalid type: null, expected a string"},
      {with(valid_candidate(), "type", "Entity").dump(), "unknown variant `Entity`"},
      {with(valid_candidate(), "correction_target_id", "67E55044-10B1-426F-9247-BB680E5FE0C8").dump(),
       "UUID is not canonical"},
      {with(valid_candidate(), "correction_target_id", "nope").dump(), "invalid UUID"},
      {R"(["k","entity",{},"explicit_fact","q","ordinary",null,null,null])",
       "invalid length 9, expected struct Candidate with 10 elements"},
      {R"("text")", "expected struct Candidate"},
  };
  for (const auto& [text, part] : refused) {
    auto out = base::json::read_text<Candidate>(text);
    ASSERT_FALSE(out.has_value()) << text;
    EXPECT_NE(out.error().find(part), std::string::npos) << out.error();
  }
  auto array = base::json::read_text<Candidate>(
      R"(["k","fact",{"a":1},"inference","q","regulated",0.5,null,"67e55044-10b1-426f-9247-bb680e5fe0c8",null])");
  ASSERT_TRUE(array.has_value()) << array.error();
  EXPECT_EQ(array->confidence, 0.5);
  ASSERT_TRUE(array->contradiction_target_id);
  EXPECT_EQ(array->contradiction_target_id->text(), "67e55044-10b1-426f-9247-bb680e5fe0c8");
}

TEST(Candidates, WrittenCompactWithEveryKeyAndSortedPayload) {
  auto c = read(with(valid_candidate(), "payload", {{"node_type", "person"}, {"name", "A\n\"d\""}}));
  c.confidence = 1e-7;
  EXPECT_EQ(write_candidate(c),
            R"({"candidate_key":"k1","type":"entity","payload":{"name":"A\n\"d\"","node_type":"person"},)"
            R"("evidence_mode":"explicit_fact","source_quote":"Ada is a person","sensitivity":"ordinary",)"
            R"("confidence":1e-7,"correction_target_id":null,"contradiction_target_id":null,"valid_until":null})");
}

TEST(Candidates, ListRulesInOrder) {
  std::vector<json> twenty, twenty_one;
  for (int i = 0; i < 20; ++i) twenty.push_back(valid_candidate("k" + std::to_string(i)));
  twenty_one = twenty;
  twenty_one.push_back(with(valid_candidate("bad"), "sensitivity", "credential"));
  std::string e_acute;
  for (int i = 0; i < 85; ++i) e_acute += "\xE2\x82\xAC";  // 85 three-byte characters
  std::string quote_1000;
  for (int i = 0; i < 1000; ++i) quote_1000 += "\xC3\xA9";
  const std::string uuid = "67e55044-10b1-426f-9247-bb680e5fe0c8";
  const json fact = {{"source_entity", "A"}, {"target_entity", "B"}, {"relationship", "r"}, {"claim", "c"}};
  auto fact_candidate = [&](std::string evidence) {
    return with(with(with(valid_candidate(), "type", "fact"), "payload", fact), "evidence_mode", evidence);
  };
  const std::pair<std::vector<json>, std::string> cases[] = {
      {{}, "ok"},
      {twenty, "ok"},
      {twenty_one, "capture output has too many candidates"},
      {{valid_candidate(std::string(255, 'k'))}, "ok"},
      {{valid_candidate(std::string(256, 'k'))}, "capture candidate identity is invalid"},
      {{valid_candidate(e_acute)}, "ok"},
      {{valid_candidate(" k")}, "capture candidate identity is invalid"},
      {{valid_candidate("k ")}, "capture candidate identity is invalid"},
      {{valid_candidate("   ")}, "capture candidate identity is invalid"},
      {{valid_candidate("a b")}, "ok"},
      {{valid_candidate("K"), valid_candidate("k")}, "ok"},
      {{valid_candidate("k"), valid_candidate("k"), with(valid_candidate("z"), "confidence", 7)},
       "capture candidate identity is invalid"},
      {{with(valid_candidate(), "payload", json::array())}, "capture candidate identity is invalid"},
      {{with(valid_candidate(), "payload", nullptr)}, "capture candidate identity is invalid"},
      {{with(valid_candidate(), "source_quote", quote_1000)}, "ok"},
      {{with(valid_candidate(), "source_quote", " " + std::string(999, 'q') + " ")},
       "capture candidate identity is invalid"},
      {{with(valid_candidate(), "source_quote", "  ")}, "capture candidate identity is invalid"},
      {{with(valid_candidate(), "payload", {{"name", "Ada"}, {"node_type", "planet"}})},
       "candidate node type is invalid"},
      {{with(valid_candidate(), "confidence", 0)}, "ok"},
      {{with(valid_candidate(), "confidence", 1)}, "ok"},
      {{with(valid_candidate(), "confidence", -0.01)}, "capture candidate confidence is invalid"},
      {{with(valid_candidate(), "confidence", 1.0001)}, "capture candidate confidence is invalid"},
      {{with(valid_candidate(), "valid_until", "2025-01-01T00:00:00Z")}, "ok"},
      {{with(valid_candidate(), "valid_until", "2025-01-01 00:00:00+02:00")}, "ok"},
      {{with(valid_candidate(), "valid_until", "1970-01-01T00:00:00Z")}, "ok"},
      {{with(valid_candidate(), "valid_until", "2025-01-01")}, "capture candidate expiry is invalid"},
      {{with(valid_candidate(), "valid_until", "2025-01-01T00:00Z")}, "capture candidate expiry is invalid"},
      {{with(valid_candidate(), "valid_until", "2025-02-30T00:00:00Z")}, "capture candidate expiry is invalid"},
      {{fact_candidate("explicit_correction")}, "capture correction target is invalid"},
      {{with(fact_candidate("explicit_fact"), "correction_target_id", uuid)}, "capture correction target is invalid"},
      {{with(fact_candidate("explicit_correction"), "correction_target_id", uuid)}, "ok"},
      {{with(valid_candidate(), "evidence_mode", "explicit_correction")}, "capture correction target is invalid"},
      {{with(with(valid_candidate(), "evidence_mode", "observed_result"), "correction_target_id", uuid)}, "ok"},
      {{with(valid_candidate(), "contradiction_target_id", uuid)}, "capture contradiction target is invalid"},
      {{with(fact_candidate("explicit_fact"), "contradiction_target_id", uuid)}, "ok"},
      {{with(valid_candidate(), "sensitivity", "credential")}, "credential candidates are forbidden"},
      {{with(valid_candidate(), "sensitivity", "personal_sensitive")}, "ok"},
      {{with(valid_candidate("a"), "confidence", 2), with(valid_candidate("b"), "sensitivity", "credential")},
       "capture candidate confidence is invalid"},
  };
  for (const auto& [list, expected] : cases) EXPECT_EQ(check(list), expected) << json(list).dump().substr(0, 200);
}

TEST(Candidates, SizeLimitCountsTheWrittenBytes) {
  Candidate c = read(valid_candidate());
  c.payload["extra_key"] = "";
  const std::size_t fill = kMaxCandidateBytes - write_candidate(c).size();
  c.payload["extra_key"] = std::string(fill, 'x');
  ASSERT_EQ(write_candidate(c).size(), kMaxCandidateBytes);
  // At the limit the size rule passes and the payload's own rule decides.
  EXPECT_EQ(validate_candidates(std::vector<Candidate>{c}).error(), "candidate payload fields are invalid");
  c.payload["extra_key"] = std::string(fill - 1, 'x') + "\n";  // written as two bytes
  EXPECT_EQ(validate_candidates(std::vector<Candidate>{c}).error(), "capture candidate exceeds size limit");
}

json valid_lease() {
  return {{"job_id", "00000001-0000-4000-8000-000000000001"},
          {"lease_id", "00000002-0000-4000-8000-000000000002"},
          {"fencing_token", 1},
          {"attempt", 1},
          {"expires_at", "2020-01-01T00:00:00Z"},
          {"source_packet", {{"execution_id", "e"}}},
          {"extractor_version", "v1"},
          {"candidate_schema_version", 3}};
}

std::string check_lease(const json& lease) {
  auto read = base::json::read_text<CaptureLease>(lease.dump());
  if (!read) return "unreadable: " + read.error();
  auto checked = check_capture_lease(*read);
  return checked ? "ok" : checked.error();
}

TEST(Leases, ChecksInOrder) {
  json packet_16000 = {{"p", ""}};
  packet_16000["p"] = std::string(16000 - json(packet_16000).dump().size(), 'x');
  ASSERT_EQ(packet_16000.dump().size(), 16000u);
  json packet_16001 = packet_16000;
  packet_16001["p"] = packet_16001["p"].get<std::string>() + "x";
  const std::pair<json, std::string> cases[] = {
      {valid_lease(), "ok"},  // an expiry in the past passes
      {with(with(valid_lease(), "attempt", 0), "expires_at", "soon"), "invalid capture lease counters"},
      {with(valid_lease(), "attempt", 4), "invalid capture lease counters"},
      {with(valid_lease(), "fencing_token", 0), "invalid capture lease counters"},
      {with(valid_lease(), "expires_at", "2020-01-01"), "invalid capture lease expiry"},
      {with(valid_lease(), "candidate_schema_version", 2), "invalid capture lease metadata"},
      {with(valid_lease(), "extractor_version", ""), "invalid capture lease metadata"},
      {with(valid_lease(), "source_packet", json::array()), "invalid capture lease metadata"},
      {with(valid_lease(), "source_packet", packet_16000), "ok"},
      {with(valid_lease(), "source_packet", packet_16001), "capture source packet exceeds size limit"},
      {with(valid_lease(), "extraction_config", {{"runner", "codex"}, {"model", "gpt"}}), "ok"},
  };
  for (const auto& [lease, expected] : cases) EXPECT_EQ(check_lease(lease), expected) << lease.dump().substr(0, 200);
  for (const json& unreadable : {with(valid_lease(), "extra", 1),
                                 with(valid_lease(), "job_id", "00000001-0000-4000-8000-00000000000A"),
                                 with(valid_lease(), "extraction_config", nullptr),
                                 with(valid_lease(), "attempt", 256)})
    EXPECT_TRUE(check_lease(unreadable).starts_with("unreadable")) << unreadable.dump();
}

TEST(JournalRecords, ReadStrictlyAndChecked) {
  const json record = {{"journal_version", 1}, {"lease", valid_lease()}};
  auto read = base::json::read_text<CaptureJournalRecord>(record.dump());
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_FALSE(read->pending_result);
  // Written back compact with every key.
  EXPECT_TRUE(base::json::to_text(*read).starts_with(R"({"journal_version":1,"lease":{"job_id":)"));
  EXPECT_TRUE(base::json::to_text(*read).ends_with(R"("extraction_config":{}},"pending_result":null})"));

  for (const json& bad : {with(record, "pending_result", "succeeded"), with(record, "other", 1),
                          with(record, "pending_result", {{"succeeded", json::object()}}),
                          with(record, "pending_result", {{"finished", {{"error_kind", "timeout"}}}})})
    EXPECT_FALSE(base::json::read_text<CaptureJournalRecord>(bad.dump()).has_value()) << bad.dump();

  auto failed = base::json::read_text<CaptureJournalRecord>(
      with(record, "pending_result", {{"failed", {{"error_kind", "bored"}, {"note", 1}}}}).dump());
  ASSERT_TRUE(failed.has_value()) << failed.error();
  EXPECT_EQ(check_journal_record(*failed).error(), "invalid capture failure kind");
  auto version = base::json::read_text<CaptureJournalRecord>(with(record, "journal_version", 2).dump());
  EXPECT_EQ(check_journal_record(*version).error(), "unsupported capture journal version");
  auto ok = base::json::read_text<CaptureJournalRecord>(
      with(record, "pending_result", {{"succeeded", {{"candidates", {valid_candidate()}}}}}).dump());
  ASSERT_TRUE(ok.has_value()) << ok.error();
  EXPECT_TRUE(check_journal_record(*ok).has_value());
  EXPECT_TRUE(base::json::to_text(*ok).ends_with(R"("pending_result":{"succeeded":{"candidates":[{"candidate_key":"k1",)"
                                                 R"("type":"entity","payload":{"name":"Ada","node_type":"person"},)"
                                                 R"("evidence_mode":"explicit_fact","source_quote":"Ada is a person",)"
                                                 R"("sensitivity":"ordinary","confidence":null,)"
                                                 R"("correction_target_id":null,"contradiction_target_id":null,)"
                                                 R"("valid_until":null}]}}})"));
}

}  // namespace
}  // namespace app_lib::companion_core::memory_capture::protocol
