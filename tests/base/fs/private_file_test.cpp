#include "base/fs/private_file.hpp"

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "peers/temp_dir.hpp"

namespace {

namespace stdfs = std::filesystem;

mode_t private_mode_of(const stdfs::path& path) {
  struct stat st{};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

void put_private(const stdfs::path& path, const std::string& bytes, mode_t mode = 0600) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
  ::chmod(path.c_str(), mode);
}

std::string private_contents(const stdfs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<std::string> private_entries(const stdfs::path& folder) {
  std::vector<std::string> names;
  for (const auto& e : stdfs::directory_iterator(folder)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

class PrivateFile : public testing::Test {
 protected:
  peers::TempDir dir_{"korvel-private"};
  stdfs::path outside() {
    stdfs::create_directories(dir_ / "outside");
    put_private(dir_ / "outside" / "keep", "keep", 0644);
    return dir_ / "outside";
  }
};

TEST_F(PrivateFile, FolderIsMadePrivateWhoeverCreatedIt) {
  const stdfs::path fresh = dir_ / "a" / "b" / "secrets";
  ASSERT_TRUE(base::fs::ensure_private_folder(fresh));
  EXPECT_EQ(private_mode_of(fresh), 0700u);

  const stdfs::path open_folder = dir_ / "open";
  stdfs::create_directory(open_folder);
  ::chmod(open_folder.c_str(), 0755);
  ASSERT_TRUE(base::fs::ensure_private_folder(open_folder));
  EXPECT_EQ(private_mode_of(open_folder), 0700u);
}

TEST_F(PrivateFile, FolderThatIsALinkAFileOrAnotherUsersIsRefused) {
  const stdfs::path target = outside();
  ::chmod(target.c_str(), 0755);
  stdfs::create_directory_symlink(target, dir_ / "linked");
  put_private(dir_ / "file", "x");
  const struct {
    stdfs::path folder;
    std::string error;
  } cases[] = {
      {dir_ / "linked", (dir_ / "linked").string() + " is a link"},
      {dir_ / "file", (dir_ / "file").string() + " is not a folder"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder);
    EXPECT_EQ(base::fs::ensure_private_folder(c.folder), std::unexpected(c.error));
  }
  EXPECT_EQ(private_mode_of(target), 0755u);  // the link's target is not touched

  if (::geteuid() != 0) GTEST_SKIP() << "handing a folder to another user needs the super-user";
  stdfs::create_directory(dir_ / "theirs");
  ASSERT_EQ(::chown((dir_ / "theirs").c_str(), 4242, 4242), 0);
  EXPECT_EQ(base::fs::ensure_private_folder(dir_ / "theirs"),
            std::unexpected((dir_ / "theirs").string() + " belongs to another user"));
}

TEST_F(PrivateFile, ReadAcceptsOnlyThisUsersRegularFile) {
  put_private(dir_ / "open", "secret", 0644);
  EXPECT_EQ(base::fs::read_private_file(dir_ / "open", 100).value(), "secret");
  EXPECT_EQ(private_mode_of(dir_ / "open"), 0600u);  // tightened

  stdfs::create_symlink(outside() / "keep", dir_ / "link");
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  const struct {
    stdfs::path path;
    base::fs::ReadFailure::Kind kind;
    std::string message;
  } cases[] = {
      {dir_ / "missing", base::fs::ReadFailure::Kind::NotFound, "No such file or directory"},
      {dir_ / "link", base::fs::ReadFailure::Kind::Io, "Too many levels of symbolic links"},
      // Opened without blocking: no writer on the FIFO is needed for the refusal.
      {dir_ / "fifo", base::fs::ReadFailure::Kind::Io, "not a regular file"},
      {dir_.path(), base::fs::ReadFailure::Kind::Io, "not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto read = base::fs::read_private_file(c.path, 100);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().kind, c.kind);
    EXPECT_EQ(read.error().message, c.message);
  }
  EXPECT_EQ(private_mode_of(outside() / "keep"), 0644u);

  put_private(dir_ / "big", std::string(101, 'x'));
  EXPECT_EQ(base::fs::read_private_file(dir_ / "big", 100).error().kind, base::fs::ReadFailure::Kind::TooLarge);

  if (::geteuid() != 0) GTEST_SKIP() << "handing a file to another user needs the super-user";
  put_private(dir_ / "theirs", "planted");
  ASSERT_EQ(::chown((dir_ / "theirs").c_str(), 4242, 4242), 0);
  EXPECT_EQ(base::fs::read_private_file(dir_ / "theirs", 100).error().message, "the file belongs to another user");
}

TEST_F(PrivateFile, WriteReplacesWithAPrivateFileAndNeverWritesThroughWhatLiesInItsWay) {
  // An old file open to others becomes private.
  put_private(dir_ / "token", "old", 0644);
  ASSERT_TRUE(base::fs::write_private_file_atomically(dir_ / "token", "new"));
  EXPECT_EQ(private_contents(dir_ / "token"), "new");
  EXPECT_EQ(private_mode_of(dir_ / "token"), 0600u);
  EXPECT_EQ(private_entries(dir_.path()), std::vector<std::string>{"token"});

  // A fixed temporary name held by a hard link or a symbolic link to someone else's file: the
  // entry is replaced, the file it names keeps its bytes.
  const stdfs::path kept = outside() / "keep";
  for (bool hard : {true, false}) {
    SCOPED_TRACE(hard ? "hard link" : "symbolic link");
    stdfs::remove(dir_ / "token.tmp");
    if (hard) stdfs::create_hard_link(kept, dir_ / "token.tmp");
    else stdfs::create_symlink(kept, dir_ / "token.tmp");
    ASSERT_TRUE(base::fs::write_private_file_atomically(dir_ / "token", "sealed", "token.tmp"));
    EXPECT_EQ(private_contents(kept), "keep");
    EXPECT_EQ(private_contents(dir_ / "token"), "sealed");
    EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(dir_ / "token.tmp")));
  }

  // A link in place of the target is replaced, not followed.
  stdfs::create_symlink(kept, dir_ / "linked-token");
  ASSERT_TRUE(base::fs::write_private_file_atomically(dir_ / "linked-token", "mine"));
  EXPECT_EQ(private_contents(kept), "keep");
  EXPECT_TRUE(stdfs::is_regular_file(stdfs::symlink_status(dir_ / "linked-token")));
}

TEST_F(PrivateFile, FoldersBelowAnOpenFolderAreNeverLinks) {
  const int root = ::open(dir_.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(root, 0);
  stdfs::create_directory_symlink(outside(), dir_ / "linked");
  EXPECT_EQ(base::fs::open_folder_at(root, "linked", 0755), std::unexpected(ELOOP));
  for (std::string_view bad : {"", ".", "..", "a/b"}) EXPECT_EQ(base::fs::open_folder_at(root, bad, 0755), std::unexpected(EINVAL));
  auto made = base::fs::open_folder_at(root, "made", 0755);
  ASSERT_TRUE(made);
  EXPECT_TRUE(stdfs::is_directory(dir_ / "made"));
  ::close(*made);
  ::close(root);
}

TEST_F(PrivateFile, MoveAsideKeepsTheBytesUnderANewName) {
  put_private(dir_ / "store", "damaged bytes");
  auto aside = base::fs::move_aside(dir_ / "store");
  ASSERT_TRUE(aside) << aside.error();
  EXPECT_FALSE(stdfs::exists(dir_ / "store"));
  EXPECT_EQ(aside->parent_path(), dir_.path());
  EXPECT_EQ(aside->filename().string().rfind("store.unreadable-", 0), 0u);
  EXPECT_EQ(private_contents(*aside), "damaged bytes");
  EXPECT_FALSE(base::fs::move_aside(dir_ / "store"));
}

}  // namespace
