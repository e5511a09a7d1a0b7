#include "app_lib/companion_core/direct_session_claude_app_brief.hpp"

#include <gtest/gtest.h>

#include <fstream>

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

}  // namespace
}  // namespace app_lib::companion_core::direct_session_claude_app_brief
