#include "base/fs/atomic_write.hpp"

#include <fstream>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/fs/file.hpp"
#include "app_lib/claude_app_turn_off.hpp"

namespace {

namespace stdfs = std::filesystem;

class AtomicWrite : public testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (stdfs::temp_directory_path() / "korvel-atomic-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    std::error_code ec;
    stdfs::permissions(dir_, stdfs::perms::owner_all, ec);
    stdfs::remove_all(dir_, ec);
  }

  static std::string contents(const stdfs::path& path) {
    auto bytes = base::fs::read_file(path, 1 << 20);
    return bytes ? *bytes : "<unreadable>";
  }
  static void put(const stdfs::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
  }
  static mode_t mode_of(const stdfs::path& path) {
    struct stat st{};
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    return st.st_mode & 07777;
  }
  // Every entry of a folder, so a left-over temporary file shows.
  static std::vector<std::string> entries(const stdfs::path& folder) {
    std::vector<std::string> names;
    for (const auto& e : stdfs::directory_iterator(folder)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }

  stdfs::path dir_;
};

TEST_F(AtomicWrite, CreatesAPrivateFileWithExactlyTheBytes) {
  const auto target = dir_ / "out.bin";
  const std::string bytes("line\0\xFF\n", 7);
  ASSERT_TRUE(base::fs::write_file_atomically(target, bytes));
  EXPECT_EQ(contents(target), bytes);
  EXPECT_EQ(mode_of(target), 0600u);
  EXPECT_EQ(entries(dir_), std::vector<std::string>{"out.bin"});
}

TEST_F(AtomicWrite, ReplacesAnExistingFileAndKeepsItsMode) {
  const auto target = dir_ / "settings.json";
  put(target, "old content that is longer than the new one");
  ASSERT_EQ(::chmod(target.c_str(), 0640), 0);
  ASSERT_TRUE(base::fs::write_file_atomically(target, "{}"));
  EXPECT_EQ(contents(target), "{}");
  EXPECT_EQ(mode_of(target), 0640u);
  ASSERT_TRUE(base::fs::write_file_atomically(target, ""));
  EXPECT_EQ(contents(target), "");
  EXPECT_EQ(entries(dir_), std::vector<std::string>{"settings.json"});
}

TEST_F(AtomicWrite, CreatesMissingFolders) {
  const auto target = dir_ / "a" / "b" / "file";
  ASSERT_TRUE(app_lib::claude_app_turn_off::write_file_atomically(target, "x"));
  EXPECT_EQ(contents(target), "x");
}

TEST_F(AtomicWrite, FailureLeavesTheTargetAndNoTemporaryFile) {
  // The target is a folder: the temporary file is written, the rename fails.
  const auto folder_target = dir_ / "taken";
  stdfs::create_directory(folder_target);
  put(folder_target / "inside", "keep");
  auto result = base::fs::write_file_atomically(folder_target, "new");
  ASSERT_FALSE(result);
  EXPECT_FALSE(result.error().empty());
  EXPECT_EQ(contents(folder_target / "inside"), "keep");
  EXPECT_EQ(entries(dir_), std::vector<std::string>{"taken"});

  // The folder cannot exist because a file stands in its place.
  put(dir_ / "plain", "data");
  result = base::fs::write_file_atomically(dir_ / "plain" / "target", "new");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), base::fs::system_error_text(ENOTDIR));
  EXPECT_EQ(contents(dir_ / "plain"), "data");
  EXPECT_EQ((entries(dir_)), (std::vector<std::string>{"plain", "taken"}));
}

TEST_F(AtomicWrite, ReadOnlyFolderFailsWithoutChange) {
  if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind root";
  const auto target = dir_ / "file";
  put(target, "old");
  ASSERT_EQ(::chmod(dir_.c_str(), 0500), 0);
  auto result = base::fs::write_file_atomically(target, "new");
  ::chmod(dir_.c_str(), 0700);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), base::fs::system_error_text(EACCES));
  EXPECT_EQ(contents(target), "old");
  EXPECT_EQ(entries(dir_), std::vector<std::string>{"file"});
}

TEST_F(AtomicWrite, PathWithoutParentFolderFails) {
  for (const char* path : {"", "/"}) {
    auto result = base::fs::write_file_atomically(path, "x");
    ASSERT_FALSE(result) << path;
    EXPECT_EQ(result.error(), "no parent folder");
  }
}

TEST_F(AtomicWrite, ReadFileHonoursItsLimit) {
  const auto file = dir_ / "f";
  put(file, "12345");
  EXPECT_EQ(base::fs::read_file(file, 5).value_or("?"), "12345");
  auto too_large = base::fs::read_file(file, 4);
  ASSERT_FALSE(too_large);
  EXPECT_EQ(too_large.error().kind, base::fs::ReadFailure::Kind::TooLarge);

  auto missing = base::fs::read_file(dir_ / "missing" / "f", 10);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, base::fs::ReadFailure::Kind::NotFound);
  EXPECT_EQ(missing.error().message, "No such file or directory");

  auto folder = base::fs::read_file(dir_, 10);
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().kind, base::fs::ReadFailure::Kind::Io);
}

}  // namespace
