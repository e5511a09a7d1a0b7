#include "app_lib/companion_core/direct_session_claude_app_brief.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include <sys/stat.h>

#include "base/async/test_loop.hpp"
#include "base/process/capture.hpp"
#include "peers/temp_dir.hpp"

namespace app_lib::companion_core::direct_session_claude_app_brief {
namespace {

namespace fs = std::filesystem;

const std::string kRef = "6f1c2a10-8d0e-4a8b-9a57-0c1d2e3f4a5b";

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class WriteBrief : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(repo);
    auto init = base::process::run_and_capture({"git", "init", "-q", repo.string()});
    ASSERT_TRUE(init && init->status.success());
  }
  std::expected<void, std::string> write(const std::string& message, std::string git = "git",
                                         std::optional<fs::path> cwd = std::nullopt) {
    return loop.run(write_brief((cwd ? *cwd : repo).string(), kRef, message, loop.clock(), std::move(git)));
  }
  base::async::TestLoop loop;
  peers::TempDir tmp{"app-brief"};
  fs::path repo = tmp / "repo";
};

TEST_F(WriteBrief, WritesTheBriefAndKeepsItOutOfTheRepository) {
  const std::string message = "Do the thing.\n\u00e9";
  ASSERT_TRUE(write(message));
  EXPECT_EQ(read(brief_path(repo.string(), kRef)), message);
  EXPECT_EQ(read(repo / ".git" / "info" / "exclude").ends_with("\n.korvel/\n"), true);
  auto status = base::process::run_and_capture({"git", "-C", repo.string(), "status", "--porcelain"});
  ASSERT_TRUE(status);
  EXPECT_EQ(status->out, "") << "the brief is not a change";

  ASSERT_TRUE(write("second"));
  EXPECT_EQ(read(brief_path(repo.string(), kRef)), "second") << "a reused session ref replaces the brief";
  const auto exclude = read(repo / ".git" / "info" / "exclude");
  EXPECT_EQ(exclude.find(".korvel/"), exclude.rfind(".korvel/")) << "the exclude line is added once";
}

TEST_F(WriteBrief, Refusals) {
  const auto plain = tmp / "plain";
  fs::create_directories(plain);
  EXPECT_EQ(write("x", "git", plain), std::unexpected(std::string("That folder is not a git checkout.")));
  EXPECT_FALSE(fs::exists(plain / ".korvel"));

  EXPECT_EQ(write("x", (tmp / "no-git-here").string()), std::unexpected(std::string("Git is not available for that folder.")));

  fs::create_directories(tmp / "elsewhere");
  fs::create_directory_symlink(tmp / "elsewhere", repo / ".korvel");
  EXPECT_EQ(write("x"), std::unexpected(std::string("The folder's .korvel is a link, so no task brief was written.")));
  EXPECT_TRUE(fs::is_empty(tmp / "elsewhere"));
  EXPECT_TRUE(read(repo / ".git" / "info" / "exclude").ends_with(".korvel/\n")) << "the exclude line stays";
}

// A cloned checkout may hold links below .korvel: nothing is ever written through one, and the
// brief is not writable by the group or others, whatever the umask.
TEST_F(WriteBrief, LinksBelowKorvelAreNeverFollowed) {
  fs::create_directories(tmp / "elsewhere");
  std::ofstream(tmp / "elsewhere" / "keep") << "keep";
  const fs::path briefs = repo / ".korvel" / "briefs";

  fs::create_directories(repo / ".korvel");
  fs::create_directory_symlink(tmp / "elsewhere", briefs);
  auto linked_folder = write("x");
  ASSERT_FALSE(linked_folder);
  EXPECT_EQ(linked_folder.error(), "Could not write the task brief: Too many levels of symbolic links");
  EXPECT_EQ(fs::directory_iterator(tmp / "elsewhere")->path().filename(), "keep");
  EXPECT_FALSE(fs::exists(tmp / "elsewhere" / (kRef + ".md")));
  fs::remove(briefs);

  fs::create_directories(briefs);
  fs::create_symlink(tmp / "elsewhere" / "keep", briefs / (kRef + ".md"));
  const mode_t before = ::umask(0);
  auto written = write("brief");
  ::umask(before);
  ASSERT_TRUE(written) << written.error();
  EXPECT_EQ(read(tmp / "elsewhere" / "keep"), "keep");
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(briefs / (kRef + ".md"))));
  EXPECT_EQ(read(briefs / (kRef + ".md")), "brief");
  EXPECT_EQ(fs::status(briefs / (kRef + ".md")).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  EXPECT_EQ(std::distance(fs::directory_iterator(briefs), fs::directory_iterator()), 1) << "no temporary file left";

  // A session ref that is not one plain name never leaves the briefs folder.
  auto escaped = loop.run(write_brief(repo.string(), "../../escape", "x", loop.clock(), "git"));
  EXPECT_EQ(escaped, std::unexpected(std::string("Could not write the task brief: Invalid argument")));
  EXPECT_FALSE(fs::exists(repo / "escape.md"));
}

// The exclude file and its "info" folder may be links planted in the checkout: neither is read or
// written through; the brief is then not written.
TEST_F(WriteBrief, LinksAtTheExcludeFileAreNeverFollowed) {
  const fs::path info = repo / ".git" / "info";
  fs::create_directories(tmp / "elsewhere");
  std::ofstream(tmp / "elsewhere" / "keep") << "keep";

  fs::remove_all(info);
  fs::create_directory_symlink(tmp / "elsewhere", info);
  EXPECT_EQ(write("x"), std::unexpected(std::string("Could not write the task brief: Too many levels of symbolic links")));
  EXPECT_EQ(std::distance(fs::directory_iterator(tmp / "elsewhere"), fs::directory_iterator()), 1);
  EXPECT_EQ(read(tmp / "elsewhere" / "keep"), "keep");
  fs::remove(info);

  fs::create_directories(info);
  fs::create_symlink(tmp / "elsewhere" / "keep", info / "exclude");
  EXPECT_EQ(write("x"), std::unexpected(std::string("Could not write the task brief: Too many levels of symbolic links")));
  EXPECT_EQ(read(tmp / "elsewhere" / "keep"), "keep");
  EXPECT_TRUE(fs::is_symlink(info / "exclude"));
  EXPECT_FALSE(fs::exists(brief_path(repo.string(), kRef)));

  // A missing "info" folder is created as before.
  fs::remove_all(info);
  ASSERT_TRUE(write("x"));
  EXPECT_EQ(read(info / "exclude"), ".korvel/\n");
}

}  // namespace
}  // namespace app_lib::companion_core::direct_session_claude_app_brief
