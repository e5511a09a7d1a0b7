#include "app_lib/lib/login_records.hpp"

#include <gtest/gtest.h>

#include "app_lib/lib/record_cases.hpp"

namespace {

namespace lib = app_lib::lib;
using lib::RecoveryStatus;

TEST(CliLoginRecords, WrittenWithEveryKey) {
  const lib::CliLogin login{"0b7a3c1e-5d2f-4a8b-9c6d-1e2f3a4b5c6d", "claude_cli", "Work", "2026-12-17T07:00:00+00:00"};
  const std::string text =
      R"({"id":"0b7a3c1e-5d2f-4a8b-9c6d-1e2f3a4b5c6d","cli":"claude_cli","name":"Work","created_at":"2026-12-17T07:00:00+00:00"})";
  EXPECT_EQ(lib::serialize_cli_login(login), text);
  EXPECT_EQ(lib::serialize_cli_logins({}), "[]");
  EXPECT_EQ(lib::serialize_cli_logins({login, login}), "[" + text + "," + text + "]");
  // The saved list reads back.
  auto back = base::json::read_text<std::vector<lib::CliLogin>>("[" + text + "]");
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, std::vector<lib::CliLogin>{login});
  records_test::expect_reads<lib::CliLogin>({
      {R"({"id":"i","cli":"claude_cli","name":"n"})", {}, "missing field `created_at`"},
      {R"(["i","claude_cli","n"])", {}, "invalid length 3, expected struct CliLogin with 4 elements"},
  });

  EXPECT_EQ(lib::serialize_cli_login_status({}),
            R"({"logged_in":false,"auth_verified":null,"email":null,"org_name":null,"subscription_type":null})");
  EXPECT_EQ(lib::serialize_cli_login_status({true, false, "a@example.com", "Acme", "max"}),
            R"({"logged_in":true,"auth_verified":false,"email":"a@example.com","org_name":"Acme","subscription_type":"max"})");
}

TEST(EmailRecoveryStatus, StatusWordsAndTheOptionalAddress) {
  EXPECT_EQ(lib::serialize_email_recovery_status({}), R"({"status":"idle"})");
  EXPECT_EQ(lib::serialize_email_recovery_status({RecoveryStatus::password_reset, "a@example.com"}),
            R"({"status":"password_reset","email":"a@example.com"})");

  struct Case {
    const char* name;
    lib::RecoveryFacts facts;
    RecoveryStatus status;
  };
  const std::vector<Case> cases = {
      {"nothing", {}, RecoveryStatus::idle},
      {"verification pending", {false, false, false, true, "a@x"}, RecoveryStatus::verification_required},
      {"reset phase, nothing requested", {true, false, false, true, "a@x"}, RecoveryStatus::idle},
      {"reset requested", {true, false, true, false, "a@x"}, RecoveryStatus::reset_requested},
      {"link opened", {true, true, true, false, "a@x"}, RecoveryStatus::reset_ready},
      {"link opened counts without the request flag", {true, true, false, false, {}}, RecoveryStatus::reset_ready},
      {"outside the reset phase the reset flags count for nothing", {false, true, true, false, "a@x"},
       RecoveryStatus::idle},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto status = lib::recovery_status(c.facts);
    EXPECT_EQ(status.status, c.status);
    EXPECT_EQ(status.email, c.facts.email);
  }
  EXPECT_EQ(lib::status_word(RecoveryStatus::verification_required), "verification_required");
}

TEST(EmailRecoveryStatus, ResetConfirmationReplyIsChecked) {
  auto ok = lib::confirm_reset_reply(records_test::parse(R"({"status":"password_reset","email":"Ann@Example.COM"})"),
                                     "ann@example.com");
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(lib::serialize_email_recovery_status(*ok), R"({"status":"password_reset","email":"ann@example.com"})");
  for (const char* reply : {R"({"status":"password_reset","email":"bob@example.com"})",
                            R"({"status":"Password_Reset","email":"ann@example.com"})",
                            R"({"status":"password_reset"})", R"({"email":"ann@example.com"})",
                            R"({"status":"password_reset","email":null})", R"("password_reset")"}) {
    SCOPED_TRACE(reply);
    auto refused = lib::confirm_reset_reply(records_test::parse(reply), "ann@example.com");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "The reset response was invalid. Please try again.");
  }
}

TEST(ProviderApps, NothingIsLookedFor) {
  EXPECT_EQ(lib::serialize_provider_apps(lib::onboarding_detect_provider_apps()),
            R"({"claude_desktop":false,"openai_desktop":false})");
  EXPECT_EQ(lib::serialize_provider_apps({true, true}), R"({"claude_desktop":true,"openai_desktop":true})");
}

}  // namespace
