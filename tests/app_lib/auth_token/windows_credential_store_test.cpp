// The secret texts of the credential store (shared by the account token and the e-mail recovery).
#include "app_lib/windows_credential_store.hpp"

#include <gtest/gtest.h>

#include "platform/credential_store.hpp"

namespace {

namespace wcs = app_lib::windows_credential_store;
using platform::CredentialPersist;
using platform::GenericCredential;
using Read = std::expected<std::optional<wcs::StoredSecret>, std::string>;

TEST(WindowsCredentialStore, WritesOneCredentialPerKeyAndService) {
  platform::MemoryCredentialStore store;
  EXPECT_EQ(wcs::read_secret(store, "svc", "email-recovery"), Read(std::nullopt));
  ASSERT_TRUE(wcs::write_secret(store, "svc", "email-recovery", "a\xF0\x9F\x98\x80"));
  const GenericCredential written = store.all().at("email-recovery.svc");
  EXPECT_EQ(written.user_name, "email-recovery");
  EXPECT_EQ(written.persist, CredentialPersist::LocalMachine);
  EXPECT_EQ(written.blob, std::string("a\0\x3D\xD8\x00\xDE", 6));  // UTF-16LE, no terminating zero
  EXPECT_EQ(wcs::read_secret(store, "svc", "email-recovery"), Read(wcs::StoredSecret{"a\xF0\x9F\x98\x80", true}));

  EXPECT_TRUE(wcs::delete_secret(store, "svc", "email-recovery"));
  EXPECT_TRUE(wcs::delete_secret(store, "svc", "email-recovery"));  // already gone counts as deleted
  EXPECT_TRUE(store.all().empty());
}

TEST(WindowsCredentialStore, ReadsWhatOthersLeft) {
  platform::MemoryCredentialStore store;
  const struct {
    std::string blob;
    CredentialPersist persist;
    Read expected;
  } cases[] = {
      {"", CredentialPersist::LocalMachine, wcs::StoredSecret{"", true}},
      {std::string("x\0", 2), CredentialPersist::Enterprise, wcs::StoredSecret{"x", false}},
      {std::string("x\0y", 3), CredentialPersist::LocalMachine, std::unexpected(std::string("stored credential is not UTF-16"))},
      {std::string("\x3D\xD8", 2), CredentialPersist::LocalMachine,
       std::unexpected(std::string("stored credential is not UTF-16"))},  // an unpaired surrogate
  };
  for (const auto& c : cases) {
    store.put({"auth.svc", "auth", c.blob, c.persist});
    EXPECT_EQ(wcs::read_secret(store, "svc", "auth"), c.expected) << c.blob.size();
  }
}

TEST(WindowsCredentialStore, SecretsOverTheStoreLimitAreRefusedByTheStore) {
  platform::MemoryCredentialStore store;
  EXPECT_TRUE(wcs::write_secret(store, "svc", "auth", std::string(1280, 't')));
  auto refused = wcs::write_secret(store, "svc", "auth", std::string(1281, 't'));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "credential store: the secret is larger than 2560 bytes");
}

}  // namespace
