// The pending e-mail recovery attempt: its two persisted halves, expiry and the guard of the
// account token.
#include <gtest/gtest.h>

#include "app_lib/auth_token/auth_token.hpp"
#include "app_lib/desktop_signin/email_recovery/state.hpp"
#include "app_lib/lib/commands/command_test_app.hpp"
#include "app_lib/windows_credential_store.hpp"
#include "base/fs/atomic_write.hpp"
#include "peers/scoped_env.hpp"
#include "peers/temp_dir.hpp"
#include "platform/credential_store.hpp"
#include "platform/data_protection.hpp"

namespace {

namespace er = app_lib::desktop_signin::email_recovery::state;
namespace wcs = app_lib::windows_credential_store;
using er::Pending;
using er::PendingKind;

constexpr std::string_view kApi = "https://service.example";
constexpr std::uint64_t kNow = 1'700'000'000;

class EmailRecovery : public testing::Test {
 protected:
  void SetUp() override {
    platform::set_credential_store(store_);
    platform::set_data_protection(std::make_shared<const platform::DataProtection>(dir_ / "user.key"));
  }
  void TearDown() override {
    platform::set_credential_store(nullptr);
    platform::set_data_protection(nullptr);
  }
  std::string service() { return app_lib::auth_token::credential_service(app_); }
  std::filesystem::path marker() { return *er::state_file_path(app_); }
  void persist(const Pending& p, std::string_view marker_text) {
    ASSERT_TRUE(wcs::write_secret(*store_, service(), er::kSecretKey, er::pending_text(p)));
    std::filesystem::create_directories(marker().parent_path());
    ASSERT_TRUE(base::fs::write_file_atomically(marker(), marker_text));
  }
  Pending reset_with_code(std::uint64_t expires_at) {
    return Pending{PendingKind::reset, std::string(kApi), "a@example.com", std::string(22, 's'),
                   std::string(64, 'v'), std::nullopt, "code-1", false, expires_at};
  }
  // A fresh recovery state, as after a restart.
  er::EmailRecovery restarted() {
    return er::EmailRecovery([this] { return now_; });
  }

  peers::TempDir dir_;
  peers::ScopedEnv data_{"XDG_DATA_HOME", (dir_ / "data").string()};
  peers::ScopedEnv config_{"XDG_CONFIG_HOME", (dir_ / "config").string()};
  std::shared_ptr<platform::MemoryCredentialStore> store_ = std::make_shared<platform::MemoryCredentialStore>();
  shell::App app_ = command_test::make_app();
  std::uint64_t now_ = kNow;
};

TEST_F(EmailRecovery, WhatAPersistedAttemptReadsAs) {
  struct Case {
    const char* name;
    std::function<void(Pending&, std::string& marker, std::string& secret)> change;
    std::optional<std::string> result;  // "attempt", "none" or an error
    std::optional<std::string> expired_email;
  };
  const std::string failed(er::kUpdateFailed);
  const std::vector<Case> cases = {
      {"sound", [](Pending&, std::string&, std::string&) {}, "attempt", std::nullopt},
      {"expires now", [](Pending& p, std::string&, std::string&) { p.expires_at = kNow; }, "none", "a@example.com"},
      {"expires a second later", [](Pending& p, std::string&, std::string&) { p.expires_at = kNow + 1; }, "attempt",
       std::nullopt},
      {"marker differs", [](Pending&, std::string& m, std::string&) { m[0] = 't'; }, "none", std::nullopt},
      {"marker differs by length", [](Pending&, std::string& m, std::string&) { m += "s"; }, "none", std::nullopt},
      {"marker of 129 bytes", [](Pending&, std::string& m, std::string&) { m = std::string(129, 's'); }, "none",
       std::nullopt},
      {"secret not a record", [](Pending&, std::string&, std::string& s) { s = "{\"kind\":\"reset\"}"; }, failed,
       std::nullopt},
      {"no secret", [](Pending&, std::string&, std::string& s) { s.clear(); }, "none", std::nullopt},
      {"verification without continuation", [](Pending& p, std::string&, std::string&) {
         p.kind = PendingKind::verification; p.code.reset(); }, "none", "a@example.com"},
      {"reset neither requested nor with a code", [](Pending& p, std::string&, std::string&) { p.code.reset(); },
       "none", "a@example.com"},
      {"another service's attempt", [](Pending& p, std::string&, std::string&) { p.api_url = "https://other.example"; },
       "none", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pending p = reset_with_code(kNow + 60);
    std::string marker_text = p.state, secret = "set";
    c.change(p, marker_text, secret);
    std::filesystem::remove_all(dir_ / "data");
    (void)store_->remove(wcs::target_name(service(), er::kSecretKey));
    persist(p, marker_text);
    if (secret.empty()) (void)store_->remove(wcs::target_name(service(), er::kSecretKey));
    else if (secret != "set") ASSERT_TRUE(wcs::write_secret(*store_, service(), er::kSecretKey, secret));

    auto recovery = restarted();
    auto current = recovery.current(app_, kApi);
    const std::string got = !current ? current.error() : *current ? "attempt" : "none";
    EXPECT_EQ(got, c.result);
    if (current && *current) {
      EXPECT_EQ(**current, p);
    }
    EXPECT_EQ(recovery.expired_email(), c.expired_email);
  }
}

TEST_F(EmailRecovery, BeginSavesBothHalvesAndTheRecordSizeIsCapped) {
  auto recovery = restarted();
  auto begun = recovery.begin(app_, PendingKind::verification, kApi, "  a@example.com \n");
  ASSERT_TRUE(begun) << begun.error();
  EXPECT_EQ(begun->email, "a@example.com");
  EXPECT_EQ(begun->expires_at, kNow + 900);
  EXPECT_EQ(begun->state.size(), 22u);
  EXPECT_EQ(begun->verifier.size(), 64u);
  auto secret = wcs::read_secret(*store_, service(), er::kSecretKey);
  ASSERT_TRUE(secret && *secret);
  EXPECT_EQ(er::read_pending((*secret)->secret), *begun);

  // A record just at the cap is kept; one unit over fails, after the old attempt was discarded.
  auto short_reset = recovery.begin(app_, PendingKind::reset, kApi, "a@example.com");
  ASSERT_TRUE(short_reset) << short_reset.error();
  const std::size_t base = er::utf16_length(er::pending_text(*short_reset)) - short_reset->email.size();
  const std::string fits = std::string(er::kMaxRecordUtf16 - base - 12, 'x') + "@example.com";
  auto at_cap = recovery.begin(app_, PendingKind::reset, kApi, fits);
  ASSERT_TRUE(at_cap) << at_cap.error();
  EXPECT_EQ(er::utf16_length(er::pending_text(*at_cap)), er::kMaxRecordUtf16);
  auto over = recovery.begin(app_, PendingKind::reset, kApi, "x" + fits);
  EXPECT_EQ(over ? std::string() : over.error(), er::kUpdateFailed);
  EXPECT_FALSE(std::filesystem::exists(marker()));
  EXPECT_FALSE(*wcs::read_secret(*store_, service(), er::kSecretKey));
  // A four-byte character counts two units.
  EXPECT_EQ(er::utf16_length("a\xF0\x9F\x98\x80\xC3\xA9"), 4u);
}

TEST_F(EmailRecovery, UpdateRulesAndExpiryAtNow) {
  persist(reset_with_code(kNow + 10), std::string(22, 's'));
  auto recovery = restarted();
  Pending same = reset_with_code(kNow + 10);
  EXPECT_TRUE(recovery.update(app_, same));
  Pending other_code = same;
  other_code.code = "code-2";
  EXPECT_EQ(recovery.update(app_, other_code).error(), er::kSecondLink);
  Pending no_code = same;
  no_code.code.reset();
  EXPECT_EQ(recovery.update(app_, no_code).error(), er::kSecondLink);
  Pending wrong_state = same;
  wrong_state.state[3] = 't';
  EXPECT_EQ(recovery.update(app_, wrong_state).error(), er::kChanged);

  now_ = kNow + 10;  // at expiry
  EXPECT_EQ(recovery.update(app_, same).error(), er::kChanged);
  EXPECT_EQ(recovery.expired_email(), "a@example.com");
  EXPECT_FALSE(std::filesystem::exists(marker()));
}

TEST_F(EmailRecovery, TheTokenGuardDiscardsTheAttempt) {
  persist(reset_with_code(kNow + 60), std::string(22, 's'));
  auto recovery = restarted();
  // With an expected state that does not match, nothing is stored.
  EXPECT_EQ(recovery.finish_and_store_token(app_, std::string("other"), "tok").error(), er::kChanged);
  EXPECT_FALSE(*app_lib::auth_token::load_token(app_));
  // The browser sign-in's start clears it.
  EXPECT_TRUE(recovery.clear_recovery(app_));
  EXPECT_FALSE(std::filesystem::exists(marker()));
  EXPECT_FALSE(*wcs::read_secret(*store_, service(), er::kSecretKey));
  // Removing again, with the marker already gone, succeeds.
  EXPECT_TRUE(recovery.clear(app_));

  EXPECT_TRUE(recovery.finish_and_store_token(app_, "tok"));
  EXPECT_EQ(**app_lib::auth_token::load_token(app_), "tok");
  EXPECT_EQ(recovery.begin(app_, PendingKind::reset, kApi, "a@example.com").error(), er::kSignedIn);
  EXPECT_TRUE(recovery.forget_for_sign_out(app_));
  EXPECT_FALSE(*app_lib::auth_token::load_token(app_));
}

}  // namespace
