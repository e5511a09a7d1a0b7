// The account token commands through the program's dispatcher.
#include <atomic>
#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include "app_lib/auth_token/signed_in.hpp"
#include "app_lib/lib/commands/command_test_app.hpp"
#include "peers/temp_dir.hpp"
#include "platform/credential_store.hpp"
#include "platform/data_protection.hpp"

namespace {

namespace stdfs = std::filesystem;
using command_test::text;
using nlohmann::json;

class FailingWrites : public platform::MemoryCredentialStore {
 public:
  bool fail = false;
  std::expected<void, std::string> write(const platform::GenericCredential& c) override {
    if (fail) return std::unexpected(std::string("vault offline"));
    return MemoryCredentialStore::write(c);
  }
};

class CountingReset : public app_lib::auth_token::AccountReset {
 public:
  std::atomic<int> calls{0};
  boost::asio::awaitable<void> reset_for_account() override {
    ++calls;
    co_return;
  }
};

class AuthTokenCommands : public testing::Test {
 protected:
  void SetUp() override {
    ::setenv("XDG_DATA_HOME", (dir_ / "data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (dir_ / "config").c_str(), 1);
    platform::set_credential_store(store_);
    platform::set_data_protection(std::make_shared<const platform::DataProtection>(dir_ / "user.key"));
    app_.manage<app_lib::auth_token::AccountReset>(reset_);
  }
  void TearDown() override {
    platform::set_credential_store(nullptr);
    platform::set_data_protection(nullptr);
    ::unsetenv("XDG_DATA_HOME");
    ::unsetenv("XDG_CONFIG_HOME");
  }
  std::string answer(std::string command, json args = json::object()) {
    auto f = app_.invoke("main", std::move(command), std::move(args));
    if (f.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return "no answer";
    return text(f.get());
  }

  peers::TempDir dir_;
  std::shared_ptr<FailingWrites> store_ = std::make_shared<FailingWrites>();
  std::shared_ptr<CountingReset> reset_ = std::make_shared<CountingReset>();
  shell::App app_ = command_test::make_app();
};

TEST_F(AuthTokenCommands, StoreReadAndClear) {
  EXPECT_EQ(answer("get_auth_token"), "null");
  EXPECT_EQ(answer("clear_auth_token"), "null");  // nothing stored: still fine
  EXPECT_EQ(reset_->calls, 1);

  EXPECT_EQ(answer("store_auth_token", {{"token", "abc"}}), "null");
  EXPECT_EQ(reset_->calls, 2);
  EXPECT_EQ(answer("get_auth_token"), "\"abc\"");
  EXPECT_EQ(store_->all().size(), 1u);

  EXPECT_EQ(answer("clear_auth_token"), "null");
  EXPECT_EQ(reset_->calls, 3);
  EXPECT_EQ(answer("get_auth_token"), "null");
  EXPECT_TRUE(store_->all().empty());
}

TEST_F(AuthTokenCommands, FailedStoreAnswersItsErrorAndResetsNothing) {
  store_->fail = true;
  std::ofstream(dir_ / "blocked") << "a file";
  ::setenv("XDG_DATA_HOME", (dir_ / "blocked").c_str(), 1);
  EXPECT_EQ(answer("store_auth_token", {{"token", "abc"}}), "error: Not a directory");
  EXPECT_EQ(reset_->calls, 0);
}

// A registered e-mail recovery guard is what stores and removals pass through.
class RecordingGuard : public app_lib::auth_token::AccountChangeGuard {
 public:
  std::vector<std::string> stored;
  std::expected<void, std::string> finish_and_store_token(const shell::App&, std::string_view token) override {
    stored.emplace_back(token);
    return std::unexpected(std::string("Sign out before recovering another account."));
  }
  std::expected<void, std::string> forget_for_sign_out(const shell::App&) override {
    return std::unexpected(std::string("Could not securely update email recovery. Please try again."));
  }
};

TEST_F(AuthTokenCommands, RegisteredGuardDecides) {
  auto guard = std::make_shared<RecordingGuard>();
  app_.manage<app_lib::auth_token::AccountChangeGuard>(guard);
  EXPECT_EQ(answer("store_auth_token", {{"token", "abc"}}), "error: Sign out before recovering another account.");
  EXPECT_EQ(guard->stored, std::vector<std::string>{"abc"});
  EXPECT_EQ(reset_->calls, 0);
  // Sign-out resets the projects cache even when the clean-up failed.
  EXPECT_EQ(answer("clear_auth_token"), "error: Could not securely update email recovery. Please try again.");
  EXPECT_EQ(reset_->calls, 1);
}

}  // namespace
