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

namespace {

namespace cl = app_lib::cli_logins;

TEST(CliLoginChanges, AddListAndRenameFromTheSettingsWindowsOnly) {
  peers::TempDir dir;
  const std::expected<std::filesystem::path, std::string> data = dir.path() / "data";
  for (const char* window : {"setup", "pin-1", "Main"}) {
    EXPECT_EQ(cl::cli_logins_list(window, data).error(), "This can only be changed in Korvel Settings.") << window;
    EXPECT_EQ(cl::add_login(window, data, "claude_cli", "Work", "2026-01-01T00:00:00Z").error(),
              "This can only be changed in Korvel Settings.");
  }
  EXPECT_EQ(cl::add_login("main", data, "codex_cli", "Work", "2026-01-01T00:00:00Z").error(),
            "Only Claude Code logins can be added.");
  EXPECT_FALSE(std::filesystem::exists(dir / "data"));
  for (const std::string& name : {std::string(81, 'n'), std::string(), std::string("   "), std::string("a\tb")})
    EXPECT_EQ(cl::add_login("main", data, "claude_cli", name, "2026-01-01T00:00:00Z").error(),
              "Give the login a name of 1 to 80 characters.");

  auto added = cl::add_login("display-2", data, "claude_cli", "  " + std::string(80, 'w') + " ", "2026-01-01T00:00:00Z");
  ASSERT_TRUE(added) << added.error();
  EXPECT_EQ(added->name, std::string(80, 'w'));
  EXPECT_EQ(added->cli, "claude_cli");
  EXPECT_TRUE(std::filesystem::is_directory(dir / "data" / "cli-logins" / added->id));
  auto listed = cl::cli_logins_list("main", data);
  ASSERT_TRUE(listed);
  EXPECT_EQ(*listed, std::vector<cl::CliLogin>{*added});

  const std::string before = [&] {
    std::ifstream in(dir / "data" / "cli-logins.json");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }();
  EXPECT_TRUE(before.starts_with("[\n  {\n    \"id\": \"" + added->id + "\",\n")) << before;
  EXPECT_EQ(cl::rename_login("main", data, "00000000-0000-4000-8000-000000000000", "Other").error(),
            "This login no longer exists.");
  std::ifstream again(dir / "data" / "cli-logins.json");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(again), {}), before);
  auto renamed = cl::rename_login("main", data, added->id, " Home ");
  ASSERT_TRUE(renamed);
  EXPECT_EQ(renamed->name, "Home");
  EXPECT_EQ(cl::cli_logins_list("main", data)->front().name, "Home");
}

TEST(CliLoginChanges, AFailedSaveRemovesTheNewFolder) {
  peers::TempDir dir;
  std::filesystem::create_directories(dir / "data" / "cli-logins.json");  // a folder where the list goes
  std::ofstream(dir / "data" / "cli-logins.json" / "x") << "";
  auto added = cl::add_login("main", dir.path() / "data", "claude_cli", "Work", "2026-01-01T00:00:00Z");
  ASSERT_FALSE(added);
  EXPECT_TRUE(added.error().starts_with("Cannot read the list of Claude logins: ") ||
              added.error().starts_with("Cannot save the list of Claude logins: "))
      << added.error();
  EXPECT_FALSE(std::filesystem::exists(dir / "data" / "cli-logins"));
}

}  // namespace
