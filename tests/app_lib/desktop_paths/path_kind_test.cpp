#include "app_lib/desktop_paths/path_kind.hpp"

#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/async/clock.hpp"

namespace {

namespace paths = app_lib::desktop_paths;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(PathKind, ExtensionTable) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"/d/invoice.pdf.exe", "a program"},     {"/d/run.bat. ", "a script"},
      {"/d/Setup.MSI", "an installer"},        {"/d/page.HTM", "a web page"},
      {"/d/book.xlsm", "a macro-enabled Office document"},
      {"/d/app.desktop", "a shortcut"},        {"/d/install.sh", "a script"},
      {"/d/pkg.deb", "an installer"},          {"/d/disk.iso", "a disk image"},
      {"/d/notes.txt", std::nullopt},          {"/d/readme", std::nullopt},
      {"/d/name.", std::nullopt},
  };
  for (const auto& [path, words] : cases) EXPECT_EQ(paths::kind_by_extension(path), words) << path;
}

class PathKindOnDisk : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("korvel-path-kind-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "usr" / "bin");
    fs::create_directories(dir_ / "home" / "tools");
    for (const char* program : {"usr/bin/evince", "home/tools/evince", "usr/bin/hexedit"}) {
      std::ofstream(dir_ / program) << "";
    }
    context_.trusted_folders = {dir_ / "usr"};
    context_.default_program = [this](std::string_view extension) -> std::optional<fs::path> {
      if (extension == ".pdf") return dir_ / "usr/bin/evince";
      if (extension == ".txt") return dir_ / "home/tools/evince";  // a viewer's name, not a trusted place
      if (extension == ".bin2") return dir_ / "usr/bin/hexedit";
      return std::nullopt;
    };
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path file(const std::string& name, const std::string& text = "x") {
    std::ofstream(dir_ / name) << text;
    return dir_ / name;
  }
  static bool set_mark(const fs::path& path, const std::string& url) {
    return ::setxattr(path.c_str(), "user.xdg.origin.url", url.data(), url.size(), 0) == 0;
  }

  fs::path dir_;
  paths::KindContext context_;
};

TEST_F(PathKindOnDisk, FileKindByAssociationAndMode) {
  EXPECT_EQ(paths::file_kind(file("a.pdf"), false, context_), std::nullopt);
  EXPECT_EQ(paths::file_kind(file("a.txt"), false, context_), "an unclassified file");
  EXPECT_EQ(paths::file_kind(file("a.bin2"), false, context_), "an unclassified file");
  EXPECT_EQ(paths::file_kind(file("a.odd"), false, context_), "an unclassified file");
  EXPECT_EQ(paths::file_kind(file("readme"), false, context_), "an unclassified file");
  EXPECT_EQ(paths::file_kind(dir_ / "usr", true, context_), std::nullopt);
  const auto tool = file("tool.pdf");
  fs::permissions(tool, fs::perms::owner_exec, fs::perm_options::add);
  EXPECT_EQ(paths::file_kind(tool, false, context_), "a program");
  context_.mounts = {{"/", "ext4"}, {dir_, "nfs4"}};
  EXPECT_EQ(paths::file_kind(dir_ / "usr", true, context_), "a file on a network share");
}

TEST_F(PathKindOnDisk, DownloadMarkCountsForRiskButNotWhenAskedNot) {
  const auto pdf = file("paper.pdf");
  if (!set_mark(pdf, "https://example.org/paper.pdf")) GTEST_SKIP() << "no user extended attributes here";
  EXPECT_TRUE(paths::read_download_mark(pdf));
  EXPECT_EQ(paths::describe_risk(pdf, pdf, context_), "paper.pdf is a downloaded file");
  EXPECT_EQ(paths::risk_kind(pdf, pdf, false, context_), std::nullopt);
  ASSERT_TRUE(set_mark(pdf, "file:///home/u/paper.pdf"));
  EXPECT_FALSE(paths::read_download_mark(pdf));
  EXPECT_FALSE(paths::read_download_mark(file("plain.pdf")));
  // The table's words come first, the mark does not hide them.
  const auto sh = file("get.sh");
  ASSERT_TRUE(set_mark(sh, "https://example.org/get.sh"));
  EXPECT_EQ(paths::describe_risk(sh, sh, context_), "get.sh is a script");
}

TEST_F(PathKindOnDisk, DesktopEntryNamesItsProgram) {
  const auto entry = file("Report.desktop", "[Desktop Action x]\nExec=/bin/false\n[Desktop Entry]\nName=R\nExec=\"/opt/tools/run tool\" %f\n");
  EXPECT_EQ(paths::describe_risk(entry, entry, context_), "Report.desktop is a shortcut to run tool");
  const auto bare = file("Bare.desktop", "[Desktop Entry]\nType=Link\nURL=https://x\n");
  EXPECT_EQ(paths::describe_risk(bare, bare, context_), "Bare.desktop is a shortcut");
}

TEST_F(PathKindOnDisk, ItemRiskCandidatesAndErrors) {
  fs::create_directory(dir_ / "f");
  std::ofstream(dir_ / "f" / "report.exe") << "";
  std::ofstream(dir_ / "f" / "report.final.sh") << "";
  std::ofstream(dir_ / "f" / "Report.sh") << "";
  std::ofstream(dir_ / "f" / "letter.pdf") << "";
  EXPECT_EQ(paths::item_risk(dir_ / "f", " report ", context_).value(), "report.exe is a program");
  EXPECT_EQ(paths::item_risk(dir_ / "f", "letter", context_).value(), std::nullopt);
  for (const char* bad : {"", "..", ".", "a/b", "a\\b"})
    EXPECT_EQ(paths::item_risk(dir_ / "f", bad, context_).error(), "not an item name") << bad;
  EXPECT_EQ(paths::item_risk(dir_ / "f", "nothing", context_).error(), "no item by that name");
  EXPECT_EQ(paths::item_risk(dir_ / "none", "x", context_).error(), "the folder cannot be read");
}

class OpenApproval : public PathKindOnDisk {
 protected:
  std::expected<fs::path, std::string> open(const fs::path& path, std::optional<std::string> token = {},
                                            std::string_view owner = "exec-1") {
    return paths::authorize_open(approvals_, path, owner, token, context_);
  }
  // The token an approval_required answer announced, allowed by the user right away unless
  // `user_allows` is false.
  std::string token_of(const std::expected<fs::path, std::string>& outcome, std::string* reason = nullptr,
                       bool user_allows = true) {
    EXPECT_FALSE(outcome.has_value());
    if (outcome) return {};
    constexpr std::string_view prefix = "approval_required: ";
    EXPECT_TRUE(outcome.error().starts_with(prefix)) << outcome.error();
    const auto json = nlohmann::json::parse(outcome.error().substr(prefix.size()));
    if (reason) *reason = json["reason"];
    const std::string token = json["approval_token"];
    if (user_allows) EXPECT_TRUE(approvals_.allow(token));
    return token;
  }
  base::async::ManualClock clock_;
  paths::PendingPathApprovals approvals_{clock_};
};

TEST_F(OpenApproval, OrdinaryOpensAtOnceRiskyNeedsOneMatchingToken) {
  const auto pdf = file("a.pdf");
  EXPECT_EQ(open(pdf).value(), fs::canonical(pdf));
  const auto setup = file("setup.exe");
  std::string reason;
  const auto token = token_of(open(setup), &reason);
  EXPECT_EQ(reason, "setup.exe is a program");
  EXPECT_EQ(open(setup, token).value(), fs::canonical(setup));
  const auto again = token_of(open(setup, token));
  EXPECT_NE(again, token);
  EXPECT_EQ(open(dir_ / "missing.exe").error(), "path does not exist");
}

TEST_F(OpenApproval, TokenOpensOnlyAfterTheUserAllowedIt) {
  const auto setup = file("setup.exe");
  const auto token = token_of(open(setup), nullptr, false);
  for (int attempt = 0; attempt < 2; ++attempt) {
    const auto waiting = open(setup, token);
    ASSERT_FALSE(waiting.has_value());
    EXPECT_TRUE(waiting.error().starts_with(R"(approval_pending: {"approval_token":")" + token +
                                            R"(","reason":"setup.exe is a program",)"))
        << waiting.error();
    EXPECT_TRUE(approvals_.contains(token));
  }
  EXPECT_EQ(approvals_.size(), 1u);  // waiting issues nothing new
  ASSERT_TRUE(approvals_.allow(token));
  EXPECT_EQ(open(setup, token).value(), fs::canonical(setup));
  EXPECT_NE(token_of(open(setup, token), nullptr, false), token);
}

TEST_F(OpenApproval, TokenRefusedForAnotherRequestOrAChangedFileOrLate) {
  const auto setup = file("setup.exe");
  auto token = token_of(open(setup));
  EXPECT_FALSE(open(setup, token, "exec-2").has_value());  // another execution
  EXPECT_FALSE(approvals_.contains(token));
  token = token_of(open(setup));
  EXPECT_FALSE(open(file("other.exe"), token).has_value());  // another path
  token = token_of(open(setup));
  std::ofstream(setup, std::ios::app) << "more";  // rewritten
  EXPECT_FALSE(open(setup, token).has_value());
  token = token_of(open(setup));
  clock_.advance(1200s);
  EXPECT_FALSE(open(setup, token).has_value());
  token = token_of(open(setup));
  clock_.advance(1199s);
  EXPECT_TRUE(open(setup, token).has_value());
}

TEST_F(OpenApproval, ShareNeedsApprovalBeforeTheShareIsTouched) {
  context_.mounts = {{"/", "ext4"}, {dir_ / "share", "cifs"}};
  fs::create_directory(dir_ / "share");
  const auto plan = dir_ / "share" / "plan.pdf";
  std::ofstream(plan) << "";
  std::string reason;
  const auto token = token_of(open(plan), &reason);
  EXPECT_EQ(reason, "plan.pdf is a file on a network share");
  EXPECT_EQ(open(plan, token).value(), fs::canonical(plan));
  // A program on the share needs its own approval after the share's.
  const auto tool = dir_ / "share" / "tool.exe";
  std::ofstream(tool) << "";
  const auto first = token_of(open(tool));
  std::string second_reason;
  const auto second = token_of(open(tool, first), &second_reason);
  EXPECT_EQ(second_reason, "tool.exe is a program");
  EXPECT_EQ(open(tool, second).value(), fs::canonical(tool));
  EXPECT_FALSE(open(tool, second).has_value());
}

TEST_F(OpenApproval, ALocalLinkOntoAShareIsJudgedBeforeItIsFollowed) {
  // The share's folder does not even exist: nothing under its mount point is looked at.
  context_.mounts = {{"/", "ext4"}, {dir_ / "dead", "nfs4"}};
  fs::create_symlink(dir_ / "dead" / "plan.pdf", dir_ / "absolute.pdf");
  fs::create_symlink("dead/plan.pdf", dir_ / "relative.pdf");
  fs::create_symlink("relative.pdf", dir_ / "chain.pdf");
  fs::create_symlink("loop-b", dir_ / "loop-a");
  fs::create_symlink("loop-a", dir_ / "loop-b");
  const auto local = file("local.pdf");
  fs::create_symlink(local, dir_ / "to-local.pdf");
  for (const char* name : {"absolute.pdf", "relative.pdf", "chain.pdf"})
    EXPECT_TRUE(paths::leads_to_network_share(dir_ / name, context_.mounts)) << name;
  for (const char* name : {"local.pdf", "to-local.pdf", "loop-a", "missing.pdf"})
    EXPECT_FALSE(paths::leads_to_network_share(dir_ / name, context_.mounts)) << name;

  std::string reason;
  const auto token = token_of(open(dir_ / "chain.pdf"), &reason);
  EXPECT_EQ(reason, "chain.pdf is a file on a network share");
  // Approved, the link is followed; its target is gone, which is what the open then says.
  EXPECT_EQ(open(dir_ / "chain.pdf", token).error(), "path does not exist");
}

}  // namespace
