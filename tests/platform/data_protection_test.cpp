#include "platform/data_protection.hpp"

#include <fstream>
#include <iterator>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "peers/log_capture.hpp"
#include "peers/temp_dir.hpp"

namespace {

namespace stdfs = std::filesystem;
using platform::DataProtection;

using peers::mode_of;

TEST(DataProtection, SealsForTheSameKeyAndEntropyOnly) {
  peers::TempDir dir;
  const DataProtection user(dir / "keys" / "user.key");
  for (std::string data : {std::string(), std::string("secret"), std::string("\0\xff\x80", 3)}) {
    auto sealed = user.protect(data, "service");
    ASSERT_TRUE(sealed) << sealed.error();
    EXPECT_EQ(sealed->find("secret"), std::string::npos);
    EXPECT_EQ(user.unprotect(*sealed, "service"), data);
  }

  auto sealed = user.protect("secret", "service");
  ASSERT_TRUE(sealed);
  // The same user through another instance opens it; other entropy, another user's key or a
  // changed byte do not.
  EXPECT_EQ(DataProtection(dir / "keys" / "user.key").unprotect(*sealed, "service"), "secret");
  const std::string invalid(platform::kInvalidData);
  EXPECT_EQ(user.unprotect(*sealed, "service.channel-preview"), std::unexpected(invalid));
  EXPECT_EQ(user.unprotect(*sealed), std::unexpected(invalid));
  EXPECT_EQ(DataProtection(dir / "other.key").unprotect(*sealed, "service"), std::unexpected(invalid));
  for (std::size_t at : {std::size_t{0}, std::size_t{10}, sealed->size() - 1}) {
    std::string damaged = *sealed;
    damaged[at] = static_cast<char>(damaged[at] ^ 0x01);
    EXPECT_EQ(user.unprotect(damaged, "service"), std::unexpected(invalid)) << at;
  }
  EXPECT_EQ(user.unprotect(sealed->substr(0, 20), "service"), std::unexpected(invalid));
  EXPECT_EQ(user.unprotect("", "service"), std::unexpected(invalid));
}

TEST(DataProtection, KeyFileIsPrivateAndCreatedOnce) {
  peers::TempDir dir;
  const platform::KnownFolders folders({{"HOME", (dir / "home").string()}});
  const DataProtection user(folders);
  const stdfs::path key = dir / "home" / ".config" / "korvel-platform" / "data-protection.key";
  EXPECT_EQ(user.key_file(), key);
  EXPECT_FALSE(stdfs::exists(key));

  auto sealed = user.protect("secret", "e");
  ASSERT_TRUE(sealed) << sealed.error();
  EXPECT_EQ(stdfs::file_size(key), 32u);
  EXPECT_EQ(mode_of(key), 0600u);
  EXPECT_EQ(mode_of(key.parent_path()), 0700u);
  // Later calls read the same key instead of making a new one.
  EXPECT_EQ(user.unprotect(*sealed, "e"), "secret");

  // A key file that others may read is tightened.
  ::chmod(key.c_str(), 0644);
  EXPECT_EQ(user.unprotect(*sealed, "e"), "secret");
  EXPECT_EQ(mode_of(key), 0600u);
}

// A key file that can never be a key would fail every store for good: it is kept beside under
// another name and a new key takes its place. Data sealed with the old key no longer opens.
TEST(DataProtection, DamagedKeyFileIsMovedAsideAndReplaced) {
  for (const std::string damaged : {std::string(), std::string("short"), std::string(33, 'k')}) {
    SCOPED_TRACE(damaged.size());
    peers::TempDir dir;
    const stdfs::path key = dir / "user.key";
    std::ofstream(key, std::ios::binary) << damaged;
    peers::LogCapture logs;
    const DataProtection user(key);
    auto sealed = user.protect("secret", "e");
    ASSERT_TRUE(sealed) << sealed.error();
    EXPECT_EQ(user.unprotect(*sealed, "e"), "secret");
    EXPECT_EQ(stdfs::file_size(key), 32u);
    std::vector<stdfs::path> aside;
    for (const auto& entry : stdfs::directory_iterator(dir.path()))
      if (entry.path().filename().string().starts_with("user.key.unreadable-")) aside.push_back(entry.path());
    ASSERT_EQ(aside.size(), 1u);
    std::ifstream kept(aside[0], std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), damaged);
    bool told = false;
    for (const auto& l : logs.records()) told = told || l.message.find("is damaged") != std::string::npos;
    EXPECT_TRUE(told);
  }

  const DataProtection nowhere{platform::KnownFolders(platform::KnownFolders::Env{})};
  EXPECT_EQ(nowhere.protect("secret", "e"), std::unexpected(std::string("data protection key: unknown path")));
}

// The key's folder is made private whoever created it; a linked folder or a FIFO in place of the
// key is refused at once instead of being followed or hanging the caller.
TEST(DataProtection, KeyFolderAndFileAreHardenedOrRefused) {
  peers::TempDir dir;
  const stdfs::path folder = dir / "keys";
  stdfs::create_directories(folder);
  ::chmod(folder.c_str(), 0755);
  peers::LogCapture logs;
  ASSERT_TRUE(DataProtection(folder / "user.key").protect("secret", "e"));
  EXPECT_EQ(mode_of(folder), 0700u);
  bool told = false;
  for (const auto& l : logs.records()) told = told || l.message.find("created a new key") != std::string::npos;
  EXPECT_TRUE(told);  // a new key means earlier sealed data no longer opens: said plainly

  const stdfs::path elsewhere = dir / "elsewhere";
  stdfs::create_directories(elsewhere);
  stdfs::create_directory_symlink(elsewhere, dir / "linked");
  EXPECT_EQ(DataProtection(dir / "linked" / "user.key").protect("secret", "e"),
            std::unexpected("data protection key: " + (dir / "linked").string() + " is a link"));
  EXPECT_TRUE(stdfs::is_empty(elsewhere));

  ASSERT_EQ(::mkfifo((folder / "fifo.key").c_str(), 0600), 0);
  EXPECT_EQ(DataProtection(folder / "fifo.key").protect("secret", "e"),
            std::unexpected(std::string("data protection key: the key file is not a file of this user")));
}

}  // namespace
