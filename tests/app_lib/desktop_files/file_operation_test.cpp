#include "app_lib/desktop_files/file_operation.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace {

namespace files = app_lib::desktop_files;
namespace fs = std::filesystem;

class FileOperation : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("korvel-file-op-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path file(const fs::path& name, const std::string& text) {
    fs::create_directories((dir_ / name).parent_path());
    std::ofstream(dir_ / name) << text;
    return dir_ / name;
  }
  static std::string read(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  std::size_t entries(const fs::path& folder) {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
  }
  fs::path dir_;
};

TEST_F(FileOperation, RenameReportsWhatHappened) {
  const auto a = file("a.txt", "A");
  const auto result = files::file_operation(a, dir_ / "b.txt", false, "rename");
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(result->dump(), fmt::format(R"({{"cross_volume":false,"item_type":"file","new_path":"{}","old_path":"{}",)"
                                        R"("operation":"rename","overwritten":false,"status":"ok"}})",
                                        (dir_ / "b.txt").string(), a.string()));
  EXPECT_EQ(read(dir_ / "b.txt"), "A");
  EXPECT_FALSE(fs::exists(a));
}

TEST_F(FileOperation, Refusals) {
  const auto a = file("a.txt", "A");
  file("dest/a.txt", "old");
  fs::create_directories(dir_ / "dest" / "folder.txt");
  EXPECT_EQ(files::file_operation(a, dir_ / "." / "a.txt", false, "rename").error(),
            "source and destination must be different");
  EXPECT_EQ(files::file_operation(dir_ / "none", dir_ / "x", false, "move").error(), "source path does not exist");
  EXPECT_EQ(files::file_operation(a, dir_ / "dest" / "a.txt", false, "move").error(), "destination already exists");
  EXPECT_EQ(files::file_operation(a, dir_ / "dest" / "folder.txt", true, "move").error(),
            "overwriting directories is not supported");
  EXPECT_EQ(files::file_operation(a, dir_ / "nowhere" / "a.txt", false, "move").error(),
            "failed to move path: No such file or directory");
  // Nothing changed.
  EXPECT_EQ(read(a), "A");
  EXPECT_EQ(read(dir_ / "dest" / "a.txt"), "old");
  EXPECT_EQ(entries(dir_ / "dest"), 2u);
}

TEST_F(FileOperation, FolderReplacesAFileOnlyWhenAllowed) {
  file("work/inner.txt", "I");
  file("dest/work", "a file in the way");
  EXPECT_EQ(files::file_operation(dir_ / "work", dir_ / "dest" / "work", false, "move").error(),
            "destination already exists");
  const auto result = files::file_operation(dir_ / "work", dir_ / "dest" / "work", true, "move");
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ((*result)["item_type"], "folder");
  EXPECT_EQ((*result)["overwritten"], true);
  EXPECT_EQ(read(dir_ / "dest" / "work" / "inner.txt"), "I");
  EXPECT_EQ(entries(dir_ / "dest"), 1u);  // the replaced file is gone, nothing left aside
}

TEST_F(FileOperation, ReplacedFileIsPutBackWhenTheMoveFails) {
  file("f/sub/x", "keep me");
  // A folder cannot move into itself: the rename fails after the destination was set aside.
  const auto result = files::file_operation(dir_ / "f", dir_ / "f" / "sub" / "x", true, "move");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "failed to move path: Invalid argument");
  EXPECT_EQ(read(dir_ / "f" / "sub" / "x"), "keep me");
  EXPECT_EQ(entries(dir_ / "f" / "sub"), 1u);
}

TEST_F(FileOperation, LinksMoveAsLinks) {
  fs::create_directories(dir_ / "target");
  fs::create_directory_symlink(dir_ / "target", dir_ / "link");
  const auto result = files::file_operation(dir_ / "link", dir_ / "moved", false, "rename");
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ((*result)["item_type"], "file");
  EXPECT_TRUE(fs::is_symlink(dir_ / "moved"));
}

TEST_F(FileOperation, AnotherFileSystemIsRefusedBeforeAnythingChanges) {
  const fs::path other = "/dev/shm";
  struct stat here {}, there {};
  if (::stat(dir_.c_str(), &here) != 0 || ::stat(other.c_str(), &there) != 0 || here.st_dev == there.st_dev)
    GTEST_SKIP() << "no second file system to move to";
  const fs::path away = other / ("korvel-file-op-" + std::to_string(::getpid()));
  std::ofstream(away) << "old";
  const auto a = file("a.txt", "A");
  const auto result = files::file_operation(a, away, true, "move");
  const std::string old_text = read(away);
  fs::remove(away);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(),
            "cannot move across volumes: the source and destination are on different drives, so the file has to be "
            "copied rather than moved");
  EXPECT_EQ(read(a), "A");
  EXPECT_EQ(old_text, "old");
}

}  // namespace
