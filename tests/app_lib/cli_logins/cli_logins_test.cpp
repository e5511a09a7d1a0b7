// The saved extra Claude logins as the agent runs read them: the list file's checks and the
// configuration folder of a login, in a temp folder.
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "app_lib/cli_logins/cli_logins.hpp"
#include "app_lib/companion_core/cli_runner/cli_login_env.hpp"
#include "peers/temp_dir.hpp"

namespace cli_logins_test {

using nlohmann::json;
namespace fs = std::filesystem;
namespace cl = app_lib::cli_logins;

const std::string kId = "67e55044-10b1-426f-9247-bb680e5fe0c8";

json login(json changes = json::object()) {
  json out = {{"id", kId}, {"cli", "claude_cli"}, {"name", "Work"}, {"created_at", "2026-01-02T03:04:05.123+00:00"}};
  out.update(changes);
  return out;
}
void write_list(const fs::path& dir, const std::string& text) { std::ofstream(dir / "cli-logins.json") << text; }

TEST(CliLogins, ConfigFolderOfASavedLogin) {
  peers::TempDir dir;
  const std::string missing(app_lib::companion_core::cli_runner::cli_login_env::kLoginMissingText);
  EXPECT_TRUE(cl::read_logins(dir.path())->empty());  // no file: no logins
  EXPECT_EQ(cl::login_config_dir(dir.path(), "claude_cli", kId).error(), missing);

  write_list(dir.path(), json::array({login()}).dump(2) + "\n");
  EXPECT_EQ(cl::login_config_dir(dir.path(), "claude_cli", kId).error(), missing);  // no folder yet
  fs::create_directories(dir / "cli-logins" / kId);
  EXPECT_EQ(*cl::login_config_dir(dir.path(), "claude_cli", kId), dir / "cli-logins" / kId);
  EXPECT_EQ(cl::login_config_dir(dir.path(), "codex_cli", kId).error(), missing);
  EXPECT_EQ(cl::find_login(dir.path(), "other").error(), cl::kNoSuchLogin);
  EXPECT_EQ(cl::find_login(dir.path(), kId)->name, "Work");
}

TEST(CliLogins, DamagedAndUnreadableLists) {
  peers::TempDir dir;
  const std::vector<std::string> damaged = {
      "{}",
      "[1]",
      json::array({login({{"id", "67E55044-10B1-426F-9247-BB680E5FE0C8"}})}).dump(),
      json::array({login({{"id", "{" + kId + "}"}})}).dump(),
      json::array({login({{"cli", "claude2"}})}).dump(),
      json::array({login({{"name", " Work"}})}).dump(),
      json::array({login({{"name", std::string(81, 'n')}})}).dump(),
      json::array({login({{"name", "a\u0085b"}})}).dump(),
      json::array({login({{"created_at", "2026-02-30T00:00:00Z"}})}).dump(),
      json::array({json{{"id", kId}, {"cli", "claude_cli"}, {"name", "Work"}}}).dump(),
  };
  for (const auto& text : damaged) {
    write_list(dir.path(), text);
    EXPECT_EQ(cl::read_logins(dir.path()).error(), cl::kDamaged) << text;
  }
  write_list(dir.path(), json::array({login({{"name", std::string(80, 'n')}, {"extra", 1}})}).dump());
  EXPECT_TRUE(cl::read_logins(dir.path()));

  fs::remove(dir / "cli-logins.json");
  fs::create_directory(dir / "cli-logins.json");
  const auto unreadable = cl::read_logins(dir.path());
  ASSERT_FALSE(unreadable);
  EXPECT_TRUE(unreadable.error().starts_with(cl::kCannotRead)) << unreadable.error();
}

TEST(CliLogins, NamesAreTrimmedAndBounded) {
  EXPECT_EQ(*cl::validate_name("  Work\u3000"), "Work");
  EXPECT_EQ(*cl::validate_name(std::string(80, 'x')), std::string(80, 'x'));
  for (const std::string& bad : std::vector<std::string>{"", "   ", std::string(81, 'x'), "a\tb", "a\x7f"})
    EXPECT_EQ(cl::validate_name(bad).error(), cl::kInvalidName) << bad;
}

}  // namespace cli_logins_test
