#include "app_lib/companion_core/cli_runner/checkpoint/journal_record.hpp"

#include <functional>

#include <gtest/gtest.h>

#include "../../exact_close/exact_close_fixtures.hpp"

namespace {

namespace ec = app_lib::companion_core::exact_close;
namespace ck = app_lib::companion_core::cli_runner::checkpoint;
namespace fx = exact_close_fixtures;
using Value = nlohmann::json;
using Record = ck::ExactCloseJournalRecord;
using ck::JournalPhase;

std::string journal_check_text(const Record& record) {
  auto error = ck::validate_journal_record(record);
  return error ? error->text() : "ok";
}

TEST(JournalRecord, WriteFormIsCompactOrderedAndLeavesUnsetMembersOut) {
  EXPECT_EQ(ck::serialize_journal_record(fx::requested()),
            R"({"journal_version":1,"tuple":)" + fx::tuple().serialize() +
                R"(,"phase":"requested","close":{"extraction_attempt_count":0},"extraction_config":{},)"
                R"("updated_at_unix_ms":1000})");
  Record running = fx::running();
  running.extraction_config.model = "m";
  const std::string text = ck::serialize_journal_record(running);
  EXPECT_NE(text.find(R"("close":{"close_id":"00000007-0000-4000-8000-000000000007","status":"finalized",)"
                      R"("memory_entry_id":"00000008-0000-4000-8000-000000000008","summary_digest":")" +
                      fx::kDigest + R"(","extraction_status":"running","extraction_attempt_count":1},"lease":)"
                                    R"({"close_id":"00000007-0000-4000-8000-000000000007","lease_id":)"
                                    R"("00000009-0000-4000-8000-000000000009","attempt":1,"expires_at":)"
                                    R"("2026-12-17T10:00:00Z"},"summary":"The summary.","extraction_config":)"
                                    R"({"model":"m"})"),
            std::string::npos)
      << text;
  EXPECT_EQ(ck::deserialize_journal_record(text), running);
}

TEST(JournalRecord, ReadFormIsStrict) {
  const Value base = Value::parse(ck::serialize_journal_record(fx::requested()));
  auto read = [](const Value& v) {
    auto r = ck::deserialize_journal_record(v.dump());
    return r ? std::string("ok") : r.error();
  };
  auto edited = [&](const std::function<void(Value&)>& edit) {
    Value v = base;
    edit(v);
    return read(v);
  };
  EXPECT_EQ(edited([](Value&) {}), "ok");
  EXPECT_EQ(edited([](Value& v) { v["lease"] = nullptr; v["summary"] = nullptr; v["extraction_result"] = nullptr; }), "ok");
  EXPECT_EQ(edited([](Value& v) { v["close"] = Value::object(); }), "ok");
  EXPECT_EQ(edited([](Value& v) { v["journal_version"] = 256; }).rfind("invalid value: integer `256`, expected u8", 0), 0u);
  for (const char* member : {"", "close", "extraction_config"}) {
    EXPECT_EQ(edited([&](Value& v) { (*member ? v[member] : v)["unexpected"] = 1; }).rfind("unknown field `unexpected`", 0), 0u)
        << member;
  }
  EXPECT_EQ(edited([](Value& v) { v.erase("extraction_config"); }).rfind("missing field `extraction_config`", 0), 0u);
  EXPECT_EQ(edited([](Value& v) { v["extraction_config"] = nullptr; }).rfind("invalid type: null", 0), 0u);
  EXPECT_EQ(edited([](Value& v) { v["close"]["extraction_attempt_count"] = nullptr; }).rfind("invalid type: null", 0), 0u);
  EXPECT_EQ(edited([](Value& v) { v["phase"] = "Requested"; }).rfind("unknown variant `Requested`", 0), 0u);
  EXPECT_EQ(edited([](Value& v) { v["lease"] = {{"close_id", fx::uuid_text(7)}, {"lease_id", fx::uuid_text(9)},
                                                {"attempt", 1}, {"expires_at", "x"}, {"more", 1}}; })
                .rfind("unknown field `more`", 0),
            0u);
  EXPECT_EQ(edited([](Value& v) { v["extraction_result"] = {{"outcome", "failed"}, {"why", 1}}; })
                .rfind("unknown field `why`", 0),
            0u);
  EXPECT_EQ(ck::deserialize_journal_record(R"({"journal_version":1,"journal_version":1})").error().rfind(
                "duplicate field `journal_version`", 0),
            0u);

  // The array form; a missing extraction_config or timestamp fails.
  Value array = Value::array({1, base["tuple"], "requested", Value::object(), nullptr, nullptr, nullptr,
                              Value::object(), 5});
  EXPECT_EQ(read(array), "ok");
  array.erase(array.size() - 1);
  EXPECT_EQ(read(array).rfind("invalid length 8, expected struct ExactCloseJournalRecord with 9 elements", 0), 0u);

  // An empty close reads as nothing set and is written back with the attempt count alone.
  Value empty_close = base;
  empty_close["close"] = Value::object();
  auto record = ck::deserialize_journal_record(empty_close.dump());
  ASSERT_TRUE(record) << record.error();
  EXPECT_EQ(record->close, ck::CloseMetadata{});
  EXPECT_NE(ck::serialize_journal_record(*record).find(R"("close":{"extraction_attempt_count":0})"), std::string::npos);
}

TEST(JournalRecord, CheckReportsTheFirstFailure) {
  using Edit = std::function<void(Record&)>;
  const std::string mismatch = "invalid journal record: close phase metadata mismatch";
  std::string two_thousand_one(2001, 'e');
  std::string long_summary(20001, 's');
  const struct {
    const char* name;
    Record base;
    Edit edit;
    std::string expected;
  } cases[] = {
      {"requested", fx::requested(), [](Record&) {}, "ok"},
      {"running", fx::running(), [](Record&) {}, "ok"},
      {"version 2", fx::running(), [](Record& r) { r.journal_version = 2; r.summary = " x"; },
       "invalid journal record: unsupported journal version"},
      {"empty session", fx::requested(), [](Record& r) { r.tuple.cli_session_id = ""; },
       "invalid journal protocol: invalid bounded cli_session_id"},
      {"model with space", fx::requested(), [](Record& r) { r.extraction_config.model = " m"; },
       "invalid journal protocol: invalid bounded extraction model"},
      {"requested with summary", fx::requested(), [](Record& r) { r.summary = "s"; },
       "invalid journal record: invalid phase payload"},
      {"posting without summary", fx::requested(), [](Record& r) { r.phase = JournalPhase::posting_summary; },
       "invalid journal record: invalid phase payload"},
      {"trailing line feed", fx::running(), [](Record& r) { r.summary = "s\n"; },
       "invalid journal record: summary is not canonical"},
      {"blank summary", fx::running(), [](Record& r) { r.summary = "  "; },
       "invalid journal protocol: summary must not be blank"},
      {"20001 characters", fx::running(), [&](Record& r) { r.summary = long_summary; },
       "invalid journal protocol: summary exceeds 20000 characters"},
      {"result outside its phase", fx::running(),
       [](Record& r) { r.extraction_result = ck::PendingExtractionResult{ec::ExtractionOutcome::failed, {}}; },
       "invalid journal record: invalid phase payload"},
      {"succeeded with error", fx::running(),
       [](Record& r) {
         r.phase = JournalPhase::posting_extraction_result;
         r.extraction_result = ck::PendingExtractionResult{ec::ExtractionOutcome::succeeded, "e"};
       },
       "invalid journal record: invalid extraction result"},
      {"failed with 2000", fx::running(),
       [](Record& r) {
         r.phase = JournalPhase::posting_extraction_result;
         r.extraction_result = ck::PendingExtractionResult{ec::ExtractionOutcome::failed, std::string(2000, 'e')};
       },
       "ok"},
      {"failed with 2001", fx::running(),
       [&](Record& r) {
         r.phase = JournalPhase::posting_extraction_result;
         r.extraction_result = ck::PendingExtractionResult{ec::ExtractionOutcome::failed, two_thousand_one};
       },
       "invalid journal record: invalid extraction result"},
      {"upper-case digest", fx::running(), [](Record& r) { r.close.summary_digest = std::string(64, 'A'); },
       "invalid journal record: invalid summary digest"},
      {"digest 65", fx::running(), [](Record& r) { r.close.summary_digest = std::string(65, 'a'); },
       "invalid journal record: invalid summary digest"},
      {"4 attempts", fx::running(), [](Record& r) { r.close.extraction_attempt_count = 4; },
       "invalid journal record: invalid extraction attempts"},
      {"failed with 2", fx::running(),
       [](Record& r) { r.close.extraction_status = ec::ExtractionStatus::failed; r.close.extraction_attempt_count = 2; },
       "invalid journal record: inconsistent extraction attempt state"},
      {"pending with 3", fx::awaiting_extraction(), [](Record& r) { r.close.extraction_attempt_count = 3; },
       "invalid journal record: inconsistent extraction attempt state"},
      {"attempts without status", fx::requested(), [](Record& r) { r.close.extraction_attempt_count = 1; r.close.status = ec::CloseStatus::finalized; },
       "invalid journal record: extraction attempts without status"},
      {"lease attempt differs", fx::running(), [](Record& r) { r.lease->attempt = 2; },
       "invalid journal record: invalid extraction lease"},
      {"lease other close", fx::running(), [](Record& r) { r.lease->close_id = fx::uuid(1); },
       "invalid journal record: invalid extraction lease"},
      {"lease expiry a word", fx::running(), [](Record& r) { r.lease->expires_at = "later"; },
       "invalid journal record: invalid extraction lease"},
      {"lease while pending", fx::awaiting_extraction(),
       [](Record& r) { r.lease = ck::LeaseMetadata{fx::uuid(7), fx::uuid(9), 0, "2026-12-17T10:00:00Z"}; },
       "invalid journal record: invalid extraction lease"},
      {"entry without digest", fx::running(), [](Record& r) { r.close.summary_digest.reset(); },
       "invalid journal record: contradictory close metadata"},
      {"complete while pending", fx::awaiting_extraction(),
       [](Record& r) { r.phase = JournalPhase::complete; r.summary.reset(); }, mismatch},
      {"complete after failed extraction", fx::awaiting_extraction(),
       [](Record& r) {
         r.phase = JournalPhase::complete;
         r.summary.reset();
         r.close.extraction_status = ec::ExtractionStatus::failed;
         r.close.extraction_attempt_count = 3;
       },
       "ok"},
      {"terminal failure without code", fx::requested(),
       [](Record& r) {
         r.phase = JournalPhase::terminal_failure;
         r.close.status = ec::CloseStatus::failed;
         r.close.close_id = fx::uuid(7);
         r.close.extraction_status = ec::ExtractionStatus::not_requested;
       },
       mismatch},
      {"superseded", fx::requested(), [](Record& r) { r.close.status = ec::CloseStatus::superseded; }, mismatch},
  };
  for (const auto& c : cases) {
    Record record = c.base;
    c.edit(record);
    EXPECT_EQ(journal_check_text(record), c.expected) << c.name;
  }
}

TEST(JournalRecord, StoredFailureTextsLoseTheirNulsAndStayInBounds) {
  EXPECT_EQ(ck::stored_failure_text(std::string("a\0b\0", 4)), "ab");
  std::string long_text;
  for (int i = 0; i < 2500; ++i) long_text += "\xC3\xA9";
  const std::string stored = ck::stored_failure_text(long_text);
  EXPECT_EQ(ec::char_count(stored), 2000u);
  EXPECT_EQ(ck::stored_failure_text("bad \xFF byte"), "bad \xEF\xBF\xBD byte");

  Record record = fx::running();
  record.phase = JournalPhase::posting_extraction_result;
  record.extraction_result = ck::failed_extraction_result(std::string("agent\0 crashed", 14) + long_text);
  EXPECT_EQ(journal_check_text(record), "ok");
  EXPECT_FALSE(ck::failed_extraction_result(std::string(3, '\0')).error.has_value());
}

}  // namespace
