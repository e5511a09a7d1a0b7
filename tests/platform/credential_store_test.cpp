#include "platform/credential_store.hpp"

#include <fstream>
#include <functional>
#include <vector>
#include <sstream>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "peers/log_capture.hpp"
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

// A store that can never open again (damaged, or sealed under a key that is gone) is moved aside
// with its bytes intact and the store starts over, so later sign-ins can be saved.
TEST_F(FileCredentialStoreTest, UnreadableStoreIsMovedAsideAndTheStoreStartsOver) {
  platform::FileCredentialStore store(file_, protection_);
  stdfs::create_directories(file_.parent_path());
  const auto set_aside = [&] {
    std::vector<stdfs::path> found;
    for (const auto& e : stdfs::directory_iterator(file_.parent_path()))
      if (e.path().filename().string().rfind("credentials.unreadable-", 0) == 0) found.push_back(e.path());
    return found;
  };
  struct Case {
    std::string name;
    std::function<void()> spoil;
  };
  const std::vector<Case> cases = {
      {"sealed under another key",
       [&] {
         platform::FileCredentialStore foreign(file_, std::make_shared<const platform::DataProtection>(dir_ / "other.key"));
         stdfs::remove(file_);
         ASSERT_TRUE(foreign.write(credential_));
       }},
      {"the key is lost", [&] { stdfs::remove(dir_ / "user.key"); }},
      {"sealed, but not a table",
       [&] {
         std::ofstream(file_, std::ios::binary | std::ios::trunc)
             << *protection_->protect("[1,2]", "korvel credential store v1");
       }},
      {"damaged bytes", [&] { std::ofstream(file_, std::ios::binary | std::ios::trunc) << "KDP1 not sealed at all"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& old : set_aside()) stdfs::remove(old);
    ASSERT_TRUE(store.write(credential_));
    c.spoil();
    const std::string unreadable = slurp(file_);

    peers::LogCapture logs;
    EXPECT_EQ(store.read("auth.example"), Read(std::nullopt));
    const auto aside = set_aside();
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(slurp(aside[0]), unreadable);
    bool warned = false;
    for (const auto& l : logs.records())
      warned = warned || (l.level == base::log::Level::Warn && l.message.find(aside[0].string()) != std::string::npos);
    EXPECT_TRUE(warned);

    ASSERT_TRUE(store.write(credential_));
    EXPECT_EQ(store.read("auth.example"), Read(credential_));
  }

  platform::FileCredentialStore nowhere(platform::KnownFolders(platform::KnownFolders::Env{}), protection_);
  EXPECT_EQ(nowhere.read("x"), std::unexpected(std::string("credential store: unknown path")));
}

// Files and folders someone else prepared: an open folder and file are made private; a linked
// folder, a FIFO or a file of another user is refused without hanging and left as it is.
TEST_F(FileCredentialStoreTest, FolderAndFileAreHardenedOrRefused) {
  platform::FileCredentialStore store(file_, protection_);
  stdfs::create_directories(file_.parent_path());
  ::chmod(file_.parent_path().c_str(), 0755);
  ASSERT_TRUE(store.write(credential_));
  ::chmod(file_.c_str(), 0644);
  credential_.blob = "second";
  ASSERT_TRUE(store.write(credential_));
  EXPECT_EQ(mode_of(file_.parent_path()), 0700u);
  EXPECT_EQ(mode_of(file_), 0600u);

  const stdfs::path elsewhere = dir_ / "elsewhere";
  stdfs::create_directories(elsewhere);
  ::chmod(elsewhere.c_str(), 0755);
  stdfs::create_directory_symlink(elsewhere, dir_ / "linked");
  platform::FileCredentialStore linked(dir_ / "linked" / "credentials", protection_);
  EXPECT_EQ(linked.write(credential_),
            std::unexpected("credential store: " + (dir_ / "linked").string() + " is a link"));
  EXPECT_TRUE(stdfs::is_empty(elsewhere));
  EXPECT_EQ(mode_of(elsewhere), 0755u);

  stdfs::remove(file_);
  ASSERT_EQ(::mkfifo(file_.c_str(), 0600), 0);
  EXPECT_EQ(store.read("auth.example"), std::unexpected(std::string("credential store: not a regular file")));
  EXPECT_FALSE(store.write(credential_));
  stdfs::remove(file_);

  if (::geteuid() != 0) GTEST_SKIP() << "handing a file to another user needs the super-user";
  ASSERT_TRUE(store.write(credential_));
  ASSERT_EQ(::chown(file_.c_str(), 4242, 4242), 0);
  EXPECT_EQ(store.read("auth.example"),
            std::unexpected(std::string("credential store: the file belongs to another user")));
}

}  // namespace
