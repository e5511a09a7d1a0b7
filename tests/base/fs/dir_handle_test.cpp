#include "base/fs/dir_handle.hpp"

#include <cerrno>
#include <fstream>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "peers/temp_dir.hpp"

namespace {

namespace stdfs = std::filesystem;
using base::fs::DirHandle;
using base::fs::EntryRead;

TEST(DirHandle, WorksByNameInsideTheOpenedFolder) {
  peers::TempDir temp{"korvel-dir-handle"};
  auto dir = DirHandle::open(temp.path());
  ASSERT_TRUE(dir);
  auto file = dir->create_new_file("a");
  ASSERT_TRUE(file);
  ASSERT_TRUE(base::fs::write_and_sync(file->get(), "hello"));
  file->reset();
  EXPECT_EQ(dir->create_new_file("a").error(), EEXIST);
  struct stat st{};
  ASSERT_EQ(::stat((temp / "a").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  ASSERT_TRUE(dir->rename("a", "b"));
  EntryRead read = dir->read_entry("b", 5);
  EXPECT_EQ(read.kind, EntryRead::Kind::ok);
  EXPECT_EQ(read.bytes, "hello");
  EXPECT_EQ(dir->read_entry("b", 4).kind, EntryRead::Kind::too_large);
  EXPECT_EQ(dir->read_entry("missing", 4).kind, EntryRead::Kind::not_found);
  EXPECT_EQ(dir->list().value(), std::vector<std::string>{"b"});

  auto sub = dir->open_subdir("sub", /*create=*/true);
  ASSERT_TRUE(sub);
  ASSERT_TRUE(dir->rename_into("b", *sub, "c"));
  EXPECT_TRUE(stdfs::exists(temp / "sub" / "c"));
  EXPECT_EQ(dir->remove_file("b").error(), ENOENT);
  EXPECT_TRUE(dir->same_as(temp.path()).value());
  EXPECT_FALSE(dir->same_as(temp / "sub").value());
}

TEST(DirHandle, FollowsNoLink) {
  peers::TempDir temp{"korvel-dir-handle"};
  stdfs::create_directory(temp / "real");
  std::ofstream(temp / "real" / "secret") << "x";
  stdfs::create_directory_symlink(temp / "real", temp / "link");
  auto linked = DirHandle::open(temp / "link");
  ASSERT_FALSE(linked);
  EXPECT_TRUE(linked.error() == ELOOP || linked.error() == ENOTDIR) << linked.error();

  auto dir = DirHandle::open(temp.path());
  ASSERT_TRUE(dir);
  stdfs::create_symlink(temp / "real" / "secret", temp / "file-link");
  EXPECT_EQ(dir->read_entry("file-link", 100).kind, EntryRead::Kind::not_regular);
  EXPECT_EQ(dir->entry_info("file-link")->type, base::fs::EntryInfo::Type::symlink);
  EXPECT_FALSE(dir->create_new_file("file-link"));
  EXPECT_FALSE(dir->open_subdir("link", /*create=*/true));
  EXPECT_EQ(dir->read_entry("real", 100).kind, EntryRead::Kind::not_regular);
  ASSERT_EQ(::mkfifo((temp / "fifo").c_str(), 0600), 0);
  EXPECT_EQ(dir->read_entry("fifo", 100).kind, EntryRead::Kind::not_regular);  // and does not hang
}

}  // namespace
