// The user's credentials in a real Secret Service (gnome-keyring-daemon on a private session bus)
// and, without one, in the sealed file store. Each test needs a process of its own (as the suite
// runs them): the session bus connection of GIO is one per process.
#include <gtest/gtest.h>

#include "app_lib/windows_credential_store.hpp"
#include "peers/log_capture.hpp"
#include "peers/scoped_env.hpp"
#include "peers/secret_service_session.hpp"
#include "peers/temp_dir.hpp"
#include "platform/credential_store.hpp"
#include "platform/data_protection.hpp"
#include "platform/secret_service.hpp"

namespace {

namespace wcs = app_lib::windows_credential_store;
constexpr std::string_view kService = "ai.korvel.test";

class SecretServiceStore : public testing::Test {
 protected:
  std::shared_ptr<platform::FileCredentialStore> file_store() {
    return std::make_shared<platform::FileCredentialStore>(
        dir_ / "credentials", std::make_shared<const platform::DataProtection>(dir_ / "user.key"));
  }
  std::shared_ptr<platform::CredentialStore> system_store(std::shared_ptr<platform::FileCredentialStore> file) {
    return std::make_shared<platform::SystemCredentialStore>(std::make_shared<platform::SecretServiceCredentialStore>(),
                                                             std::move(file),
                                                             [] { return platform::secret_service_answers(); });
  }
  void TearDown() override { platform::forget_secret_service(); }
  peers::TempDir dir_;
};

TEST_F(SecretServiceStore, TokensGoToTheKeyringUnderTheirNames) {
  peers::SecretServiceSession session;
  ASSERT_TRUE(platform::secret_service_answers());
  auto file = file_store();
  auto store = system_store(file);

  ASSERT_TRUE(wcs::write_secret(*store, kService, "auth", "tok-één-1"));
  ASSERT_TRUE(wcs::write_secret(*store, kService, "auth", "tok-één-2"));  // replaces, never adds
  auto read = wcs::read_secret(*store, kService, "auth");
  ASSERT_TRUE(read && *read);
  EXPECT_EQ((*read)->secret, "tok-één-2");
  EXPECT_TRUE((*read)->local_machine);

  // Another client of the same keyring finds it by the credential's names, as text.
  EXPECT_EQ(session.secret_tool({"lookup", "service", std::string(kService), "key", "auth"}), "tok-één-2");
  EXPECT_EQ(session.secret_tool({"lookup", "target", "auth.ai.korvel.test"}), "tok-één-2");
  // Nothing reached the sealed file.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "credentials"));

  // Two keys of one service stay apart.
  ASSERT_TRUE(wcs::write_secret(*store, kService, "email-recovery", "{}"));
  EXPECT_EQ((*wcs::read_secret(*store, kService, "auth"))->secret, "tok-één-2");

  ASSERT_TRUE(wcs::delete_secret(*store, kService, "auth"));
  EXPECT_EQ(*wcs::read_secret(*store, kService, "auth"), std::nullopt);
  ASSERT_TRUE(wcs::delete_secret(*store, kService, "auth"));  // already gone: still deleted
  int code = 0;
  (void)session.secret_tool({"lookup", "target", "auth.ai.korvel.test"}, &code);
  EXPECT_NE(code, 0);
}

TEST_F(SecretServiceStore, AKeyringThatAppearsTakesOverTheFileStoresToken) {
  auto file = file_store();
  peers::SecretServiceSession session({.keyring = false});
  {
    // No Secret Service on the bus: the sealed file holds the token, with one warning.
    peers::LogCapture logs;
    EXPECT_FALSE(platform::secret_service_answers());
    auto store = system_store(file);
    ASSERT_TRUE(wcs::write_secret(*store, kService, "auth", "tok-kept"));
    EXPECT_EQ((*wcs::read_secret(*store, kService, "auth"))->secret, "tok-kept");
    EXPECT_EQ(logs.count("credential store: no Secret Service answers on the session bus; secrets are kept in the "
                         "sealed file store instead"),
              1);
    EXPECT_TRUE(std::filesystem::exists(dir_ / "credentials"));
    auto content = std::string(std::istreambuf_iterator<char>(*std::make_unique<std::ifstream>(dir_ / "credentials")),
                               {});
    EXPECT_EQ(content.find("tok-kept"), std::string::npos);  // sealed, never in the clear
  }
  session.start_keyring();
  auto store = system_store(file);
  auto read = wcs::read_secret(*store, kService, "auth");
  ASSERT_TRUE(read && *read);
  EXPECT_EQ((*read)->secret, "tok-kept");
  EXPECT_EQ(session.secret_tool({"lookup", "service", std::string(kService), "key", "auth"}), "tok-kept");
  EXPECT_EQ(*file->read("auth.ai.korvel.test"), std::nullopt);  // moved, not copied
  EXPECT_EQ((*wcs::read_secret(*store, kService, "auth"))->secret, "tok-kept");
}

TEST_F(SecretServiceStore, NoBusAtAllMeansTheFileStore) {
  peers::ScopedEnv no_bus("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
  peers::ScopedEnv no_runtime("XDG_RUNTIME_DIR", dir_.path().string());
  EXPECT_FALSE(platform::secret_service_answers());
  auto store = system_store(file_store());
  ASSERT_TRUE(wcs::write_secret(*store, kService, "auth", "tok-file"));
  EXPECT_EQ((*wcs::read_secret(*store, kService, "auth"))->secret, "tok-file");
}

}  // namespace
