#include "app_lib/companion_core/exact_close/recovery.hpp"

#include <functional>

#include <gtest/gtest.h>

#include "exact_close_fixtures.hpp"

namespace {

namespace ec = app_lib::companion_core::exact_close;
namespace api = app_lib::companion_core::exact_close::api;
namespace fx = exact_close_fixtures;
using Value = nlohmann::json;

// A consistent reply for the fixture tuple: finalized, summary stored, extraction running.
Value recovery_running_reply() {
  return {{"conversation_id", fx::uuid_text(1)},
          {"runtime_session_id", fx::uuid_text(2)},
          {"execution_id", fx::uuid_text(3)},
          {"runtime_generation", 7},
          {"close_generation", 3},
          {"close_id", fx::uuid_text(7)},
          {"close_status", "finalized"},
          {"canonical_close_finalized", true},
          {"failure_code", nullptr},
          {"failure_detail", ""},
          {"failed_at", nullptr},
          {"memory_entry_id", fx::uuid_text(8)},
          {"summary_receipt",
           {{"close_id", fx::uuid_text(7)}, {"memory_entry_id", fx::uuid_text(8)}, {"summary_digest", fx::kDigest}}},
          {"extraction_status", "running"},
          {"extraction_attempt_count", 1},
          {"extraction_lease",
           {{"lease_id", fx::uuid_text(9)},
            {"close_id", fx::uuid_text(7)},
            {"attempt", 1},
            {"expires_at", "2026-12-17T10:00:00Z"},
            {"extraction_config", {{"model", "m"}}}}},
          {"extraction_error", ""},
          {"ignored", 1}};
}

Value recovery_failed_reply() {
  Value r = recovery_running_reply();
  r["close_status"] = "failed";
  r["canonical_close_finalized"] = false;
  r["failure_code"] = "summary_timeout";
  r["failed_at"] = "2026-12-17T10:00:00Z";
  r["memory_entry_id"] = nullptr;
  r["summary_receipt"] = nullptr;
  r["extraction_status"] = "not_requested";
  r["extraction_attempt_count"] = 0;
  r["extraction_lease"] = nullptr;
  return r;
}

// "ok", "unreadable" or the check's text.
std::string recovery_verdict(const Value& reply) {
  auto data = ec::read_recovery_data(reply);
  if (!data) return "unreadable";
  auto error = api::check_recovery_reply(*data, fx::tuple());
  return error ? error->text() : "ok";
}

TEST(ExactCloseRecovery, ReplyRulesInOrder) {
  using Edit = std::function<void(Value&)>;
  const std::string lease_text = "invalid exact-close response: invalid extraction lease";
  const struct {
    const char* name;
    Edit edit;
    std::string expected;
  } cases[] = {
      {"consistent", [](Value&) {}, "ok"},
      {"tuple", [](Value& r) { r["runtime_generation"] = 8; }, "invalid exact-close response: response tuple mismatch"},
      {"tuple before graph", [](Value& r) { r["close_generation"] = 4; r["canonical_close_finalized"] = false; },
       "invalid exact-close response: response tuple mismatch"},
      {"2000 chars", [](Value& r) { r["extraction_error"] = std::string(2000, 'a'); }, "ok"},
      {"2001 multibyte chars",
       [](Value& r) {
         std::string text;
         for (int i = 0; i < 2001; ++i) text += "\xC3\xA9";
         r["failure_detail"] = text;
       },
       "invalid exact-close response: unbounded recovery metadata"},
      {"4 attempts", [](Value& r) { r["extraction_attempt_count"] = 4; },
       "invalid exact-close response: unbounded recovery metadata"},
      {"256 attempts", [](Value& r) { r["extraction_attempt_count"] = 256; }, "unreadable"},
      {"running without lease", [](Value& r) { r["extraction_lease"] = nullptr; },
       "invalid exact-close response: inconsistent extraction lease state"},
      {"pending with lease", [](Value& r) { r["extraction_status"] = "pending"; },
       "invalid exact-close response: inconsistent extraction lease state"},
      {"lease attempt 0", [](Value& r) { r["extraction_lease"]["attempt"] = 0; }, lease_text},
      {"lease attempt differs", [](Value& r) { r["extraction_lease"]["attempt"] = 2; r["extraction_attempt_count"] = 3; }, lease_text},
      {"lease other close", [](Value& r) { r["extraction_lease"]["close_id"] = fx::uuid_text(1); }, lease_text},
      {"expiry month 13", [](Value& r) { r["extraction_lease"]["expires_at"] = "2026-13-17T10:00:00Z"; },
       "invalid exact-close response: invalid timestamp"},
      {"expiry 65 bytes",
       [](Value& r) { r["extraction_lease"]["expires_at"] = "2026-12-17T10:00:00." + std::string(44, '0') + "Z"; },
       "invalid exact-close response: invalid timestamp"},
      {"model ends in space", [](Value& r) { r["extraction_lease"]["extraction_config"]["model"] = "m "; },
       "invalid exact-close payload: invalid bounded extraction model"},
      {"model holds tab", [](Value& r) { r["extraction_lease"]["extraction_config"]["model"] = "a\tb"; },
       "invalid exact-close payload: invalid bounded extraction model"},
      {"model 201", [](Value& r) { r["extraction_lease"]["extraction_config"]["model"] = std::string(201, 'm'); },
       "invalid exact-close payload: invalid bounded extraction model"},
      {"lease without config", [](Value& r) { r["extraction_lease"].erase("extraction_config"); }, "ok"},
      {"lease config null", [](Value& r) { r["extraction_lease"]["extraction_config"] = nullptr; }, "unreadable"},
      {"lease config unknown key", [](Value& r) { r["extraction_lease"]["extraction_config"]["x"] = 1; }, "unreadable"},
      {"running with 0", [](Value& r) { r["extraction_attempt_count"] = 0; r["extraction_lease"]["attempt"] = 0; },
       lease_text},
      {"pending with 3", [](Value& r) { r["extraction_status"] = "pending"; r["extraction_lease"] = nullptr; r["extraction_attempt_count"] = 3; },
       "invalid exact-close response: inconsistent extraction attempt state"},
      {"failed with 2", [](Value& r) { r["extraction_status"] = "failed"; r["extraction_lease"] = nullptr; r["extraction_attempt_count"] = 2; },
       "invalid exact-close response: inconsistent extraction attempt state"},
      {"receipt upper-case digest", [](Value& r) { r["summary_receipt"]["summary_digest"] = std::string(64, 'A'); },
       "invalid exact-close response: invalid summary receipt"},
      {"receipt 63", [](Value& r) { r["summary_receipt"]["summary_digest"] = std::string(63, 'a'); },
       "invalid exact-close response: invalid summary receipt"},
      {"receipt without entry", [](Value& r) { r["memory_entry_id"] = nullptr; },
       "invalid exact-close response: invalid summary receipt"},
      {"finalized not canonical", [](Value& r) { r["canonical_close_finalized"] = false; },
       "invalid exact-close response: inconsistent close status graph"},
      {"finalized with failure code", [](Value& r) { r["failure_code"] = "summary_invalid"; },
       "invalid exact-close response: inconsistent close status graph"},
      {"finalized without receipt", [](Value& r) { r["summary_receipt"] = nullptr; },
       "invalid exact-close response: inconsistent close status graph"},
      {"finalized as a string", [](Value& r) { r["canonical_close_finalized"] = "true"; }, "unreadable"},
      {"close generation 0", [](Value& r) { r["close_generation"] = 0; }, "unreadable"},
      {"missing error", [](Value& r) { r.erase("extraction_error"); }, "unreadable"},
      {"null detail", [](Value& r) { r["failure_detail"] = nullptr; }, "unreadable"},
  };
  for (const auto& c : cases) {
    Value reply = recovery_running_reply();
    c.edit(reply);
    EXPECT_EQ(recovery_verdict(reply), c.expected) << c.name;
  }
}

TEST(ExactCloseRecovery, StatusGraphOfFailedRequestedAndSuperseded) {
  EXPECT_EQ(recovery_verdict(recovery_failed_reply()), "ok");
  Value no_time = recovery_failed_reply();
  no_time["failed_at"] = nullptr;
  EXPECT_EQ(recovery_verdict(no_time), "invalid exact-close response: inconsistent close status graph");
  Value bad_time = recovery_failed_reply();
  bad_time["failed_at"] = "yesterday";
  EXPECT_EQ(recovery_verdict(bad_time), "invalid exact-close response: invalid timestamp");

  Value requested = recovery_failed_reply();
  requested["close_status"] = "requested";
  requested["failure_code"] = nullptr;
  requested["failed_at"] = nullptr;
  EXPECT_EQ(recovery_verdict(requested), "ok");
  requested["extraction_error"] = "boom";
  EXPECT_EQ(recovery_verdict(requested), "invalid exact-close response: inconsistent close status graph");
  Value superseded = requested;
  superseded["extraction_error"] = "";
  superseded["close_status"] = "superseded";
  superseded["memory_entry_id"] = fx::uuid_text(8);
  EXPECT_EQ(recovery_verdict(superseded), "invalid exact-close response: inconsistent close status graph");
}

TEST(ExactCloseRecovery, AcknowledgementsAreAcceptedOnlyWhenTheyProveTheStep) {
  Value close = recovery_running_reply();
  close["stored"] = true;
  close["created"] = false;
  auto ack = ec::read_close_ack(close);
  ASSERT_TRUE(ack) << ack.error();
  EXPECT_FALSE(api::check_recovery_reply(ack->recovery, fx::tuple()));
  EXPECT_FALSE(api::accept_close_ack(*ack, fx::kDigest));
  EXPECT_EQ(api::accept_close_ack(*ack, std::string(64, 'b'))->text(),
            "invalid exact-close response: close was not canonically finalized");
  ack->stored = false;
  EXPECT_TRUE(api::accept_close_ack(*ack, fx::kDigest));
  close.erase("stored");
  EXPECT_FALSE(ec::read_close_ack(close));

  Value failure = recovery_running_reply();
  failure["changed"] = true;
  auto finalized = ec::read_failure_ack(failure);
  ASSERT_TRUE(finalized);
  EXPECT_EQ(api::accept_failure_ack(*finalized)->text(),
            "invalid exact-close response: failure was not terminally recorded");
  Value failed = recovery_failed_reply();
  failed["changed"] = false;
  EXPECT_FALSE(api::accept_failure_ack(*ec::read_failure_ack(failed)));
  EXPECT_TRUE(ec::read_extraction_ack(Value{{"changed", true}, {"x", 1}}));
  EXPECT_FALSE(ec::read_extraction_ack(Value{{"changed", "yes"}}));
}

TEST(ExactCloseRecovery, ErrorTextsAndSmallHelpers) {
  api::ExactCloseApiError conflict{api::ExactCloseApiError::Kind::Conflict, "gone", {}, "close_not_found", 409};
  EXPECT_EQ(conflict.text(), "exact-close conflict Some(\"close_not_found\"): gone");
  api::ExactCloseApiError http{api::ExactCloseApiError::Kind::HttpStatus, "exact close request failed", {}, {}, 500};
  EXPECT_EQ(http.text(), "exact-close HTTP 500 None: exact close request failed");
  EXPECT_EQ(api::summary_digest("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

  EXPECT_EQ(api::canonical_failure_detail("  boom \n").value(), "boom");
  EXPECT_EQ(api::canonical_failure_detail(" \t").value(), "");
  EXPECT_EQ(api::canonical_failure_detail(std::string(2000, 'x')).value().size(), 2000u);
  EXPECT_EQ(api::canonical_failure_detail(std::string(2001, 'x')).error().text(), "invalid bounded failure detail");
  EXPECT_EQ(api::canonical_failure_detail(std::string("a\0b", 3)).error().text(), "invalid bounded failure detail");
}

}  // namespace
