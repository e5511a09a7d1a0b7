#include "app_lib/companion_core/exact_close/records.hpp"

#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app_lib/companion_core/cli_runner/exact_close_summary.hpp"
#include "app_lib/companion_core/exact_close/in_flight.hpp"
#include "exact_close_fixtures.hpp"

namespace {

namespace ec = app_lib::companion_core::exact_close;
namespace ck = app_lib::companion_core::cli_runner::checkpoint;
namespace fx = exact_close_fixtures;
using Value = nlohmann::json;

std::string records_uuid_error(std::string_view text) {
  ec::ExactCloseValidationError error;
  if (ck::parse_canonical_uuid(text, &error)) return "ok";
  return error.text();
}

TEST(ExactCloseRecords, CanonicalUuidTextIsTheOnlyAcceptedForm) {
  const std::string canonical = "67e55044-10b1-426f-9247-bb680e5fe0c8";
  const struct {
    std::string text;
    std::string expected;
  } cases[] = {
      {canonical, "ok"},
      {"00000000-0000-0000-0000-000000000000", "ok"},
      {"67E55044-10B1-426F-9247-BB680E5FE0C8", "UUID is not canonical"},
      {"67e5504410b1426f9247bb680e5fe0c8", "UUID is not canonical"},
      {"{" + canonical + "}", "UUID is not canonical"},
      {"urn:uuid:" + canonical, "UUID is not canonical"},
      {"67e5504-410b1-426f-9247-bb680e5fe0c8", "invalid UUID"},
      {"67e55044-10b1-426f-9247-bb680e5fe0cg", "invalid UUID"},
      {" " + canonical, "invalid UUID"},
      {canonical + " ", "invalid UUID"},
  };
  for (const auto& c : cases) EXPECT_EQ(records_uuid_error(c.text), c.expected) << c.text;
}

TEST(ExactCloseRecords, TupleRoundTripsAndRefusesWhatIsOff) {
  const ec::ExactCloseTuple tuple = fx::tuple();
  const std::string text = tuple.serialize();
  EXPECT_EQ(text, R"({"conversation_id":"00000001-0000-4000-8000-000000000001","runtime_session_id":)"
                  R"("00000002-0000-4000-8000-000000000002","cli_session_id":"session-1","execution_id":)"
                  R"("00000003-0000-4000-8000-000000000003","runtime_generation":7,"close_generation":3,)"
                  R"("project_id":"00000004-0000-4000-8000-000000000004","space_id":)"
                  R"("00000005-0000-4000-8000-000000000005","project_agent_id":)"
                  R"("00000006-0000-4000-8000-000000000006"})");
  ASSERT_EQ(ec::ExactCloseTuple::deserialize(text), tuple);

  Value array = Value::array();
  for (const char* key : {"conversation_id", "runtime_session_id", "cli_session_id", "execution_id",
                          "runtime_generation", "close_generation", "project_id", "space_id", "project_agent_id"})
    array.push_back(Value::parse(text)[key]);
  EXPECT_EQ(ec::ExactCloseTuple::deserialize(array.dump()), tuple);

  auto refused = [&](std::string bad) {
    auto read = ec::ExactCloseTuple::deserialize(bad);
    return read ? std::string("read") : read.error();
  };
  Value zero = Value::parse(text);
  zero["runtime_generation"] = 0;
  EXPECT_TRUE(ec::ExactCloseTuple::deserialize(zero.dump()).has_value());
  zero["close_generation"] = 0;
  EXPECT_NE(refused(zero.dump()).find("close_generation must be nonzero"), std::string::npos);
  Value extra = Value::parse(text);
  extra["extra"] = 1;
  EXPECT_NE(refused(extra.dump()).find("unknown field `extra`"), std::string::npos);
  std::string twice = text;
  twice.insert(1, R"("space_id":"00000005-0000-4000-8000-000000000005",)");
  EXPECT_NE(refused(twice).find("duplicate field `space_id`"), std::string::npos);
  for (Value generation : {Value(-1), Value(1.5), Value("3"), Value(nullptr)}) {
    Value bad = Value::parse(text);
    bad["close_generation"] = generation;
    EXPECT_EQ(refused(bad.dump()).rfind("invalid", 0), 0u) << generation;
  }
  Value upper = Value::parse(text);
  upper["project_id"] = "00000004-0000-4000-8000-00000000000A";
  EXPECT_NE(refused(upper.dump()).find("UUID is not canonical"), std::string::npos);
}

TEST(ExactCloseRecords, RequestValidationReportsTheFirstFailureInOrder) {
  auto check = [](Value grant) {
    auto request = ec::ExactCloseRequest::deserialize(grant);
    return request ? std::string("ok") : request.error();
  };
  auto with = [](std::initializer_list<std::pair<const char*, Value>> changes) {
    Value grant = fx::grant_json();
    for (const auto& [key, value] : changes) grant[key] = value;
    return grant;
  };
  const struct {
    Value grant;
    std::string expected;
  } cases[] = {
      {fx::grant_json(), "ok"},
      {with({{"protocol_version", 1}}), "unsupported exact-close protocol version"},
      {with({{"protocol_version", 3}, {"close_generation", 0}}), "unsupported exact-close protocol version"},
      {with({{"close_generation", 0}, {"cli_session_id", ""}}), "close_generation must be nonzero"},
      {with({{"cli_session_id", ""}}), "invalid bounded cli_session_id"},
      {with({{"cli_session_id", std::string(201, 'a')}}), "invalid bounded cli_session_id"},
      {with({{"cli_session_id", "   "}}), "ok"},
      {with({{"execution_id", "00000003-0000-4000-8000-00000000000A"}}), "UUID is not canonical"},
      {with({{"execution_id", 5}}), "invalid type: integer `5`, expected a string"},
      {with({{"protocol_version", 256}}), "invalid value: integer `256`, expected u8"},
      {with({{"extra", 1}}), "unknown field `extra`, expected one of `protocol_version`, `conversation_id`, "
                              "`runtime_session_id`, `cli_session_id`, `execution_id`, `runtime_generation`, "
                              "`close_generation`, `project_id`, `space_id`, `project_agent_id`"},
  };
  for (const auto& c : cases) EXPECT_EQ(check(c.grant), c.expected) << c.grant.dump();

  // 200 four-byte characters are 200 characters.
  std::string wide;
  for (int i = 0; i < 200; ++i) wide += "\xF0\x9F\x98\x80";
  EXPECT_EQ(check(with({{"cli_session_id", wide}})), "ok");
  Value missing = fx::grant_json();
  missing.erase("space_id");
  EXPECT_EQ(check(missing), "missing field `space_id`");

  auto request = ec::ExactCloseRequest::deserialize(fx::grant_json());
  ASSERT_TRUE(request);
  EXPECT_EQ(request->tuple, fx::tuple());
  EXPECT_EQ(request->to_json_value(), fx::grant_json());
}

TEST(ExactCloseRecords, ExtractionConfigFormsAndRefusals) {
  auto read = [](std::string_view text) { return ec::ExtractionConfig::deserialize(text); };
  const struct {
    std::string text;
    std::string written;  // "" when refused
  } cases[] = {
      {"{}", "{}"},
      {R"({"runner":null,"model":null,"reasoning_effort":null})", "{}"},
      {R"({"reasoning_effort":"high","model":"","runner":"codex"})",
       R"({"runner":"codex","model":"","reasoning_effort":"high"})"},
      {R"({"model":"m"})", R"({"model":"m"})"},
      {R"({"runner":{"codex":null}})", R"({"runner":"codex"})"},
      {R"(["codex"])", R"({"runner":"codex"})"},
      {"[]", "{}"},
      {R"({"runner":"Claude"})", ""},
      {R"({"runner":"claude","other":1})", ""},
      {R"({"model":"a","model":"b"})", ""},
      {R"(["codex",null,null,null])", ""},
      {R"({"reasoning_effort":"max"})", ""},
      {"null", ""},
  };
  for (const auto& c : cases) {
    auto config = read(c.text);
    if (c.written.empty()) {
      EXPECT_FALSE(config) << c.text;
    } else {
      ASSERT_TRUE(config) << c.text << ": " << config.error();
      EXPECT_EQ(config->serialize(), c.written) << c.text;
    }
  }
  EXPECT_NE(read(R"({"runner":"Claude"})").error().find("unknown variant `Claude`, expected one of `claude`, `codex`, `opencode`"),
            std::string::npos);
}

TEST(ExactCloseRecords, CanonicalSummaryTrimsOnlyItsSetAndBoundsTheRest) {
  namespace summary = app_lib::companion_core::cli_runner::exact_close_summary;
  auto canon = [](std::string text) {
    auto out = summary::canonical_summary(text);
    return out ? *out : "error: " + out.error().text();
  };
  EXPECT_EQ(canon("  hello\n"), "hello");
  EXPECT_EQ(canon("\x1C" "a  b\r\n" "\x1F"), "a  b");
  EXPECT_EQ(canon("\xE3\x80\x80" "x" "\xE2\x80\xAF"), "x");            // U+3000, U+202F
  EXPECT_EQ(canon("\xE2\x80\x8B" "x" "\xEF\xBB\xBF"), "\xE2\x80\x8B" "x" "\xEF\xBB\xBF");  // U+200B, U+FEFF stay
  EXPECT_EQ(canon(" \t\n"), "error: summary must not be blank");
  EXPECT_EQ(canon(std::string(" a\0b ", 5)), "error: summary contains a NUL character");
  std::string two_byte;
  for (int i = 0; i < 20000; ++i) two_byte += "\xC3\xA9";
  EXPECT_EQ(canon(two_byte), two_byte);
  EXPECT_EQ(canon(two_byte + "x"), "error: summary exceeds 20000 characters");
}

TEST(ExactCloseRecords, Rfc3339DateTimes) {
  for (const char* good : {"2026-12-17T10:00:00Z", "2026-12-17t10:00:00.123+01:00", "2024-02-29 23:59:60z",
                           "2026-01-01T00:00:00-23:59"})
    EXPECT_TRUE(ec::is_rfc3339_date_time(good)) << good;
  for (const char* bad : {"soon", "2026-13-01T00:00:00Z", "2025-02-29T00:00:00Z", "2026-12-17T10:00:00",
                          "2026-12-17T24:00:00Z", "2026-12-17T10:00:00.Z", "2026-12-17T10:00:00+0100",
                          "2026-12-17X10:00:00Z", "2026-12-17T10:00:00Z "})
    EXPECT_FALSE(ec::is_rfc3339_date_time(bad)) << bad;
}

TEST(ExactCloseInFlight, OneClaimPerKeyUntilDropped) {
  auto set = std::make_shared<ec::InFlightSet>();
  auto first = ec::claim_in_flight_close(set, "k1");
  ASSERT_TRUE(first);
  EXPECT_FALSE(ec::claim_in_flight_close(set, "k1"));
  auto other = ec::claim_in_flight_close(set, "k2");
  EXPECT_TRUE(other);
  first.reset();
  EXPECT_FALSE(set->contains("k1"));
  EXPECT_TRUE(ec::claim_in_flight_close(set, "k1"));
  EXPECT_TRUE(set->contains("k2"));
}

TEST(ExactCloseInFlight, ConcurrentClaimsOfOneKeyAdmitOneAtATime) {
  auto set = std::make_shared<ec::InFlightSet>();
  std::atomic<int> holders{0};
  std::atomic<int> overlaps{0};
  std::atomic<int> wins{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        auto claim = ec::claim_in_flight_close(set, "same");
        if (!claim) continue;
        ++wins;
        if (holders.fetch_add(1) != 0) ++overlaps;
        holders.fetch_sub(1);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_GT(wins.load(), 0);
  EXPECT_EQ(set->size(), 0u);
}

}  // namespace
