#include "app_lib/companion_core/one_shot_cli/codex_auth.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

#include "app_lib/companion_core/one_shot_cli/isolation.hpp"
#include "peers/log_capture.hpp"
#include "peers/scoped_env.hpp"
#include "peers/temp_dir.hpp"

namespace app_lib::companion_core::one_shot_cli {
namespace {

namespace fs = std::filesystem;
using base::log::Level;

constexpr std::string_view kTarget = "app_lib::companion_core::one_shot_cli::codex_auth";
constexpr std::string_view kKept = "Codex sign-in changed outside a Korvel run; the user's own is kept";
constexpr std::string_view kHanded = "Codex refreshed its sign-in during a Korvel run; handed back";

using peers::ScopedEnv;

void write_file(const fs::path& path, std::string_view bytes) { std::ofstream(path, std::ios::binary) << bytes; }
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(CodexAuthHome, UserCodexHomeByVariable) {
  ScopedEnv codex("CODEX_HOME", "   ");
  ScopedEnv profile("USERPROFILE", "/profile");
  ScopedEnv home("HOME", "/home/u");
  EXPECT_EQ(codex_auth::user_codex_home(), fs::path("/profile/.codex"));
  {
    ScopedEnv spaced("CODEX_HOME", " /codex ");
    EXPECT_EQ(codex_auth::user_codex_home(), fs::path(" /codex "));
  }
  {
    ScopedEnv no_profile("USERPROFILE", std::nullopt);
    EXPECT_EQ(codex_auth::user_codex_home(), fs::path("/home/u/.codex"));
    ScopedEnv no_home("HOME", "");
    EXPECT_EQ(codex_auth::user_codex_home(), std::nullopt);
  }
}

class CodexSignInTest : public ::testing::Test {
 protected:
  CodexSignInTest() { fs::create_directories(temp.path()); }
  isolation::PrivateRunDir run_dir() {
    auto dir = isolation::create_private_run_dir(isolation::PrivateRunPurpose::MemoryCodex, temp.path()).value();
    fs::create_directories(dir.path() / ".codex");
    return dir;
  }
  fs::path user(std::string_view name) const { return user_home.path() / name; }

  peers::TempDir user_home{"korvel-user-codex"};
  peers::TempDir temp{"korvel-runs"};
  ScopedEnv codex_home{"CODEX_HOME", user_home.path().string()};
};

TEST_F(CodexSignInTest, PrivateRunFoldersAreFreshAndPrivate) {
  auto a = run_dir();
  auto b = run_dir();
  EXPECT_NE(a.path(), b.path());
  const std::string name = a.path().filename().string();
  ASSERT_TRUE(name.starts_with("korvel-memory-codex-"));
  EXPECT_EQ(name.size(), std::string("korvel-memory-codex-").size() + 36);
  EXPECT_EQ(peers::mode_of(a.path()) & 0777, 0700u);
  const fs::path gone = a.path();
  a.release();
  EXPECT_FALSE(fs::exists(gone));
  EXPECT_EQ(isolation::create_private_run_dir(isolation::PrivateRunPurpose::CaptureCodex, temp.path() / "no").error(),
            "create private run directory");
}

TEST_F(CodexSignInTest, CopiesWhatIsThere) {
  write_file(user("auth.json"), R"({"a":1})");
  auto dir = run_dir();
  const fs::path home = dir.path() / ".codex";
  ASSERT_TRUE(dir.copy_codex_sign_in(home).has_value());
  ASSERT_TRUE(dir.codex_sign_in());
  ASSERT_EQ(dir.codex_sign_in()->files.size(), 1u);
  EXPECT_EQ(dir.codex_sign_in()->files[0].first, "auth.json");
  EXPECT_EQ(read_file(home / "auth.json"), R"({"a":1})");
  EXPECT_EQ(peers::mode_of(home / "auth.json") & 0777, 0600u);
  // A second copy into the same home finds the name taken.
  EXPECT_EQ(dir.copy_codex_sign_in(home).error(), "copy Codex authentication");

  fs::remove(user("auth.json"));
  auto empty = run_dir();
  ASSERT_TRUE(empty.copy_codex_sign_in(empty.path() / ".codex").has_value());
  EXPECT_TRUE(empty.codex_sign_in()->files.empty());
}

TEST_F(CodexSignInTest, HandBackCases) {
  struct Case {
    std::string name;
    std::function<void(const fs::path& private_home)> during;  // what happens while the run runs
    std::string expected_user;                                // the user's auth.json afterwards ("" gone)
    std::optional<std::string_view> log;
  };
  const Case cases[] = {
      {"refreshed", [](const fs::path& h) { write_file(h / "auth.json", R"({"t":"new"})"); }, R"({"t":"new"})", kHanded},
      {"unchanged", [](const fs::path&) {}, R"({"t":"old"})", std::nullopt},
      {"user signed in again",
       [this](const fs::path& h) {
         write_file(h / "auth.json", R"({"t":"new"})");
         write_file(user("auth.json"), R"({"t":"user"})");
       },
       R"({"t":"user"})", kKept},
      {"user deleted it",
       [this](const fs::path& h) {
         write_file(h / "auth.json", R"({"t":"new"})");
         fs::remove(user("auth.json"));
       },
       "", kKept},
      {"half written", [](const fs::path& h) { write_file(h / "auth.json", R"({"t":"ne)"); }, R"({"t":"old"})",
       std::nullopt},
  };
  for (const auto& c : cases) {
    write_file(user("auth.json"), R"({"t":"old"})");
    ::chmod(user("auth.json").c_str(), 0640);
    peers::LogCapture logs;
    fs::path folder;
    {
      auto dir = run_dir();
      folder = dir.path();
      ASSERT_TRUE(dir.copy_codex_sign_in(dir.path() / ".codex").has_value());
      c.during(dir.path() / ".codex");
    }
    EXPECT_FALSE(fs::exists(folder)) << c.name;
    if (c.expected_user.empty()) {
      EXPECT_FALSE(fs::exists(user("auth.json"))) << c.name;
    } else {
      EXPECT_EQ(read_file(user("auth.json")), c.expected_user) << c.name;
      EXPECT_EQ(peers::mode_of(user("auth.json")) & 0777, 0640u) << c.name;
    }
    EXPECT_EQ(logs.records().size(), c.log ? 1u : 0u) << c.name;
    if (c.log) EXPECT_TRUE(logs.has(Level::Info, kTarget, *c.log)) << c.name;
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(user_home.path())) ++entries;
    EXPECT_EQ(entries, c.expected_user.empty() ? 0u : 1u) << c.name << ": no temporary file is left";
  }
}

TEST_F(CodexSignInTest, ALinkStaysALink) {
  peers::TempDir elsewhere;
  write_file(elsewhere.path() / "real-auth.json", R"({"t":"old"})");
  fs::create_symlink(elsewhere.path() / "real-auth.json", user("auth.json"));
  {
    auto dir = run_dir();
    ASSERT_TRUE(dir.copy_codex_sign_in(dir.path() / ".codex").has_value());
    write_file(dir.path() / ".codex" / "auth.json", R"({"t":"new"})");
  }
  EXPECT_TRUE(fs::is_symlink(user("auth.json")));
  EXPECT_EQ(read_file(elsewhere.path() / "real-auth.json"), R"({"t":"new"})");
}

TEST_F(CodexSignInTest, WithoutAUserHomeOnlyTheFolderGoes) {
  ScopedEnv codex("CODEX_HOME", std::nullopt);
  ScopedEnv profile("USERPROFILE", std::nullopt);
  ScopedEnv home("HOME", std::nullopt);
  fs::path folder;
  {
    auto dir = run_dir();
    folder = dir.path();
    ASSERT_TRUE(dir.copy_codex_sign_in(dir.path() / ".codex").has_value());
    EXPECT_FALSE(dir.codex_sign_in());
  }
  EXPECT_FALSE(fs::exists(folder));
}

}  // namespace
}  // namespace app_lib::companion_core::one_shot_cli
