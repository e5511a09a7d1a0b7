// Adding, renaming and removing extra Claude logins, with a fake `claude` on the agents' PATH
// that records its sign-out (or hangs until it is ended at its limit, on a fake clock).
#include <filesystem>
#include <fstream>
#include <future>

#include <gtest/gtest.h>

#include "app_lib/cli_logins/login_commands.hpp"
#include "app_lib/cli_logins/login_status.hpp"
#include "base/async/clock.hpp"
#include "base/async/runtime.hpp"
#include "peers/temp_dir.hpp"
#include "peers/wait.hpp"

namespace login_commands_test {

namespace fs = std::filesystem;
namespace cl = app_lib::cli_logins;
using Paths = app_lib::companion_core::runtime_refresh::RuntimePaths;
using namespace std::chrono_literals;

std::string text_of(const fs::path& p) {
  std::ifstream in(p);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class LoginCommands : public testing::Test {
 protected:
  // A fake claude: records its arguments and configuration folder, then does what `body` says.
  void fake_claude(const std::string& body) {
    fs::create_directories(bin_);
    const fs::path program = bin_ / "claude";
    std::ofstream(program) << "#!/bin/sh\nprintf '%s %s|%s\\n' \"$1\" \"$2\" \"$CLAUDE_CONFIG_DIR\" >> '"
                           << (dir_ / "calls.txt").string() << "'\n" << body << "\n";
    fs::permissions(program, fs::perms::owner_all);
  }
  std::expected<void, std::string> remove(const std::string& id, base::async::Clock* clock = nullptr) {
    cl::SignOutSettings settings;
    settings.clock = clock;
    return base::async::default_runtime().block_on(
        cl::remove_command("main", data_, id, Paths{bin_.string() + ":/usr/bin:/bin", ""}, settings));
  }

  peers::TempDir dir_;
  fs::path data_ = dir_ / "data";
  fs::path bin_ = dir_ / "bin";
};

TEST_F(LoginCommands, AddRenameAndRemoveKeepTheListAndTheFoldersTogether) {
  EXPECT_TRUE(cl::list_command("main", data_)->empty());
  auto work = cl::add_command("display-", data_, "claude_cli", "  Work  ");
  ASSERT_TRUE(work) << work.error();
  EXPECT_EQ(work->name, "Work");
  EXPECT_EQ(work->id.size(), 36u);
  EXPECT_TRUE(work->created_at.ends_with("+00:00"));
  EXPECT_TRUE(fs::is_directory(data_ / "cli-logins" / work->id));
  auto home = cl::add_command("main", data_, "claude_cli", std::string(80, 'h'));
  ASSERT_TRUE(home);
  const std::string text = text_of(data_ / "cli-logins.json");
  EXPECT_TRUE(text.starts_with("[\n  {\n    \"id\": \"" + work->id + "\",\n    \"cli\": \"claude_cli\""));

  auto renamed = cl::rename_command("main", data_, work->id, " Office ");
  ASSERT_TRUE(renamed);
  EXPECT_EQ(renamed->name, "Office");
  EXPECT_EQ(renamed->created_at, work->created_at);
  auto listed = cl::list_command("display-1", data_);
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].name, "Office");  // the position stays

  fake_claude("exit 0");
  ASSERT_TRUE(remove(work->id));
  EXPECT_EQ(text_of(dir_ / "calls.txt"), "auth logout|" + (data_ / "cli-logins" / work->id).string() + "\n");
  EXPECT_FALSE(fs::exists(data_ / "cli-logins" / work->id));
  EXPECT_EQ(cl::list_command("main", data_)->size(), 1u);
  EXPECT_EQ(remove(work->id).error(), cl::kNoSuchLogin);
  EXPECT_EQ(cl::rename_command("main", data_, work->id, "x").error(), cl::kNoSuchLogin);

  // The last one removed leaves an empty list.
  fs::remove_all(data_ / "cli-logins" / home->id);  // its folder deleted by hand: no sign-out runs
  ASSERT_TRUE(remove(home->id));
  EXPECT_EQ(text_of(data_ / "cli-logins.json"), "[]");
  const std::string calls = text_of(dir_ / "calls.txt");
  EXPECT_EQ(std::count(calls.begin(), calls.end(), '\n'), 1);
}

TEST_F(LoginCommands, RefusalsChangeNothing) {
  struct Case {
    std::string window, cli, name;
    std::string_view error;
  };
  const std::vector<Case> cases = {
      {"pin-ab12", "claude_cli", "Work", cl::kSettingsOnly},
      {"setup", "claude_cli", "Work", cl::kSettingsOnly},
      {"main", "codex_cli", "Work", cl::kOnlyClaude},
      {"main", "claude_cli", "   ", cl::kInvalidName},
      {"main", "claude_cli", std::string(81, 'n'), cl::kInvalidName},
      {"main", "claude_cli", "tab\tinside", cl::kInvalidName},
  };
  for (const auto& c : cases) {
    auto added = cl::add_command(c.window, data_, c.cli, c.name);
    EXPECT_EQ(added ? "added" : added.error(), c.error) << c.window << " " << c.name;
  }
  EXPECT_FALSE(fs::exists(data_));
  // 80 characters of a script of three bytes each.
  std::string kana;
  for (int i = 0; i < 80; ++i) kana += "\xE3\x81\x82";
  EXPECT_TRUE(cl::add_command("main", data_, "claude_cli", kana));
  EXPECT_FALSE(cl::add_command("main", data_, "claude_cli", kana + "\xE3\x81\x82"));

  // A damaged list stops every change and stays as it is.
  std::ofstream(data_ / "cli-logins.json") << R"([{"id":"67E55044-10B1-426F-9247-BB680E5FE0C8","cli":"claude_cli","name":"W","created_at":"2026-01-02T03:04:05+00:00"}])";
  EXPECT_EQ(cl::add_command("main", data_, "claude_cli", "Work").error(), cl::kDamaged);
  EXPECT_EQ(cl::list_command("main", data_).error(), cl::kDamaged);
  EXPECT_EQ(std::distance(fs::directory_iterator(data_ / "cli-logins"), fs::directory_iterator()), 1);
}

TEST_F(LoginCommands, ASignOutThatHangsIsEndedAtItsLimitAndTheLoginStillGoes) {
  auto work = cl::add_command("main", data_, "claude_cli", "Work");
  ASSERT_TRUE(work);
  fake_claude("exec sleep 600");
  base::async::ManualClock clock;
  auto removing = std::async(std::launch::async, [&] { return remove(work->id, &clock); });
  peers::wait_until([&] { return fs::exists(dir_ / "calls.txt") && clock.sleepers() > 0; }, "the sign-out");
  clock.advance(14s);
  EXPECT_EQ(removing.wait_for(50ms), std::future_status::timeout);
  clock.advance(1s);
  ASSERT_EQ(removing.wait_for(peers::kWaitTimeout), std::future_status::ready);
  EXPECT_TRUE(removing.get());
  EXPECT_TRUE(cl::list_command("main", data_)->empty());
}

TEST_F(LoginCommands, WithoutClaudeOnThePathOnlyTheFolderIsRemoved) {
  auto work = cl::add_command("main", data_, "claude_cli", "Work");
  ASSERT_TRUE(work);
  fs::create_directories(bin_);
  ASSERT_TRUE(remove(work->id));
  EXPECT_FALSE(fs::exists(data_ / "cli-logins" / work->id));
  EXPECT_TRUE(cl::list_command("main", data_)->empty());
}

}  // namespace login_commands_test
