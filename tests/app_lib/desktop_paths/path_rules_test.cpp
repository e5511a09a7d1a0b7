#include "app_lib/desktop_paths/path_rules.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include <gtest/gtest.h>

namespace {

namespace paths = app_lib::desktop_paths;
namespace fs = std::filesystem;

const std::vector<paths::MountEntry>& sample_mounts() {
  static const auto mounts = paths::parse_mountinfo(
      "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
      "30 22 0:40 / /mnt/team rw,relatime shared:9 - nfs4 fs:/team rw\n"
      "31 30 8:2 / /mnt/team/local rw - ext4 /dev/sdb1 rw\n"
      "32 22 0:41 / /media/my\\040share rw - cifs //srv/s rw\n"
      "33 22 0:42 / /run/user/1000/gvfs rw,nosuid - fuse.gvfsd-fuse gvfsd-fuse rw\n"
      "garbage line\n");
  return mounts;
}

TEST(PathRules, MountTableParsesTypesAndEscapes) {
  const auto& mounts = sample_mounts();
  ASSERT_EQ(mounts.size(), 5u);
  EXPECT_EQ(mounts[1].mount_point, "/mnt/team");
  EXPECT_EQ(mounts[1].fs_type, "nfs4");
  EXPECT_EQ(mounts[3].mount_point, "/media/my share");
}

TEST(PathRules, OpenableTable) {
  struct Case {
    const char* path;
    std::optional<std::string> note;  // on success
    std::optional<std::string> error;
  };
  const std::string share = "a file on a network share";
  const Case cases[] = {
      {"/home/u/report.docx", std::nullopt, std::nullopt},
      {"/home/u/report.docx:hidden", std::nullopt, "alternate data streams cannot be opened"},
      {"/home/a:b/c.txt", std::nullopt, "alternate data streams cannot be opened"},
      {"docs/report.docx", std::nullopt, "path must be absolute"},
      {"", std::nullopt, "path must be absolute"},
      {"/dev/sda", std::nullopt, "only paths on a drive or a network share can be opened"},
      {"/proc/self/mem", std::nullopt, "only paths on a drive or a network share can be opened"},
      {"/home/../sys/kernel", std::nullopt, "only paths on a drive or a network share can be opened"},
      {"/device/x", std::nullopt, std::nullopt},
      {"/mnt/team/plan.xlsx", share, std::nullopt},
      {"/mnt/team", share, std::nullopt},
      {"/mnt/teamwork/plan.xlsx", std::nullopt, std::nullopt},
      {"/mnt/team/local/plan.xlsx", std::nullopt, std::nullopt},  // a local disk mounted inside the share
      {"/media/my share/x.txt", share, std::nullopt},
      {"/run/user/1000/gvfs/smb-share:server=s,share=t/x", std::nullopt, "alternate data streams cannot be opened"},
      {"/run/user/1000/gvfs/x", share, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const auto result = paths::check_openable(c.path, sample_mounts());
    if (c.error) {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error(), *c.error);
    } else {
      ASSERT_TRUE(result.has_value()) << result.error();
      EXPECT_EQ(*result, c.note);
    }
  }
}

TEST(PathRules, DescribeKindNamesTheItemOnAShare) {
  EXPECT_EQ(paths::describe_path_kind("/mnt/team/plan.xlsx", sample_mounts()).value(),
            std::optional<std::string>("plan.xlsx is a file on a network share"));
  EXPECT_EQ(paths::describe_path_kind("/mnt/team/", sample_mounts()).value(),
            std::optional<std::string>("team is a file on a network share"));
  EXPECT_EQ(paths::describe_path_kind("/home/u/plan.xlsx", sample_mounts()).value(), std::nullopt);
  EXPECT_EQ(paths::describe_path_kind("plan.xlsx", sample_mounts()).error(), "path must be absolute");
}

class PathRulesOnDisk : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("korvel-path-rules-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    std::ofstream(dir_ / "a.txt") << "x";
  }
  void TearDown() override {
    std::error_code ignored;
    fs::permissions(dir_ / "closed", fs::perms::owner_all, ignored);
    fs::remove_all(dir_);
  }
  fs::path dir_;
};

TEST_F(PathRulesOnDisk, ResolveFollowsLinksAndRefusesMissing) {
  const fs::path real = fs::canonical(dir_ / "a.txt");
  EXPECT_EQ(paths::resolve_path(dir_ / "." / "a.txt").value(), real);
  fs::create_symlink(dir_ / "a.txt", dir_ / "link");
  EXPECT_EQ(paths::resolve_path(dir_ / "link").value(), real);
  EXPECT_EQ(paths::resolve_path(dir_ / "none.txt").error(), "path does not exist");
  fs::create_symlink(dir_ / "gone", dir_ / "dangling");
  EXPECT_EQ(paths::resolve_path(dir_ / "dangling").error(), "path does not exist");
  // A link whose target's name holds a colon resolves to a refused form.
  std::ofstream(dir_ / "x:y") << "";
  fs::create_symlink(dir_ / "x:y", dir_ / "plain");
  EXPECT_EQ(paths::resolve_path(dir_ / "plain").error(), "alternate data streams cannot be opened");
}

TEST_F(PathRulesOnDisk, PathProblemKinds) {
  EXPECT_EQ(paths::path_problem(dir_ / "a.txt"), std::nullopt);
  fs::create_symlink(dir_ / "gone", dir_ / "dangling");
  EXPECT_EQ(paths::path_problem(dir_ / "dangling"), std::nullopt);
  EXPECT_EQ(paths::path_problem(dir_ / "no" / "a.txt"), "missing");
  fs::create_directory(dir_ / "closed");
  std::ofstream(dir_ / "closed" / "f") << "";
  fs::permissions(dir_ / "closed", fs::perms::none);
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every folder";
  EXPECT_EQ(paths::path_problem(dir_ / "closed" / "f"), "denied");
}

}  // namespace
