#include "platform/credential_store.hpp"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "peers/temp_dir.hpp"
#include "platform/data_protection.hpp"

namespace {

namespace stdfs = std::filesystem;
using platform::CredentialPersist;
using platform::GenericCredential;
using Read = std::expected<std::optional<GenericCredential>, std::string>;

std::string slurp(const stdfs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

using peers::mode_of;

class FileCredentialStoreTest : public testing::Test {
 protected:
  peers::TempDir dir_;
  std::shared_ptr<const platform::DataProtection> protection_ =
      std::make_shared<const platform::DataProtection>(dir_ / "user.key");
  platform::KnownFolders folders_{{{"HOME", (dir_ / "home").string()}}};
  stdfs::path file_ = dir_ / "home" / ".local" / "share" / "korvel-platform" / "credentials";
  GenericCredential credential_{"auth.example", "auth", "top-secret-blob", CredentialPersist::LocalMachine};
};

TEST_F(FileCredentialStoreTest, KeepsCredentialsSealedInAPrivateFile) {
  platform::FileCredentialStore store(folders_, protection_);
  EXPECT_EQ(store.read("auth.example"), Read(std::nullopt));
  ASSERT_TRUE(store.write(credential_));
  GenericCredential other{"email-recovery.example", "email-recovery", std::string("\0\1", 2),
                          CredentialPersist::Enterprise};
  ASSERT_TRUE(store.write(other));

  EXPECT_EQ(mode_of(file_), 0600u);
  EXPECT_EQ(mode_of(file_.parent_path()), 0700u);
  EXPECT_EQ(slurp(file_).find("top-secret"), std::string::npos);

  // Another instance over the same file (a later run) reads what this one wrote.
  platform::FileCredentialStore later(file_, protection_);
  EXPECT_EQ(later.read("auth.example"), Read(credential_));
  EXPECT_EQ(later.read("email-recovery.example"), Read(other));

  credential_.blob = "replaced";
  ASSERT_TRUE(later.write(credential_));
  EXPECT_EQ(store.read("auth.example"), Read(credential_));

  EXPECT_EQ(store.remove("auth.example"), true);
  EXPECT_EQ(store.remove("auth.example"), false);
  EXPECT_EQ(later.read("auth.example"), Read(std::nullopt));
  EXPECT_EQ(later.read("email-recovery.example"), Read(other));
}

TEST_F(FileCredentialStoreTest, RefusesWhatTheCredentialManagerRefuses) {
  platform::FileCredentialStore file_store(file_, protection_);
  platform::MemoryCredentialStore memory_store;
  for (platform::CredentialStore* store : {static_cast<platform::CredentialStore*>(&file_store),
                                           static_cast<platform::CredentialStore*>(&memory_store)}) {
    GenericCredential c = credential_;
    c.blob.assign(platform::kMaxCredentialBlobSize, 'x');
    EXPECT_TRUE(store->write(c));
    c.blob.push_back('x');
    EXPECT_EQ(store->write(c), std::unexpected(std::string("credential store: the secret is larger than 2560 bytes")));
    c.blob = "x";
    c.target_name.clear();
    EXPECT_FALSE(store->write(c));
    c.target_name = "t";
    c.user_name.assign(514, 'u');
    EXPECT_FALSE(store->write(c));
    c.user_name = "u";
    c.persist = static_cast<CredentialPersist>(4);
    EXPECT_FALSE(store->write(c));
  }
}

TEST_F(FileCredentialStoreTest, DamagedOrForeignFileIsAnErrorAndIsNotOverwritten) {
  platform::FileCredentialStore store(file_, protection_);
  ASSERT_TRUE(store.write(credential_));
  const std::string sealed = slurp(file_);

  // Sealed by another user's key: the store does not open.
  platform::FileCredentialStore foreign(file_, std::make_shared<const platform::DataProtection>(dir_ / "other.key"));
  auto read = foreign.read("auth.example");
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error(), "credential store: the store file does not open: " + std::string(platform::kInvalidData));
  EXPECT_FALSE(foreign.write(credential_));
  EXPECT_FALSE(foreign.remove("auth.example"));
  EXPECT_EQ(slurp(file_), sealed);

  // Sealed properly, but not a table of credentials.
  std::ofstream(file_, std::ios::binary | std::ios::trunc) << *protection_->protect("[1,2]", "korvel credential store v1");
  EXPECT_EQ(store.read("auth.example"), std::unexpected(std::string("credential store: the store file is damaged")));

  platform::FileCredentialStore nowhere(platform::KnownFolders(platform::KnownFolders::Env{}), protection_);
  EXPECT_EQ(nowhere.read("x"), std::unexpected(std::string("credential store: unknown path")));
}

}  // namespace
