#include "app_lib/claude_app_turn_off.hpp"

#include <thread>

#include <gtest/gtest.h>

#include "app_lib/claude_app_shortcuts/shortcuts.hpp"
#include "claude_app_fixture.hpp"
#include "peers/log_capture.hpp"

namespace {

namespace cs = app_lib::claude_app_shortcuts;
namespace off = app_lib::claude_app_turn_off;
using claude_fixture::ClaudeWorld;
using claude_fixture::read;
using claude_fixture::write;
using off::TurnOffOutcome;
using Setting = app_lib::lib::ClaudeSetting;

std::string outcome(const std::expected<TurnOffOutcome, std::string>& result) {
  return result ? std::string(off::outcome_text(*result)) : "error: " + result.error();
}

std::string turn_off(ClaudeWorld& world, cs::Profile profile = std::nullopt, Setting setting = Setting::quick_entry,
                     bool automatic = false) {
  return outcome(off::turn_off_blocking(world.host, world.record(), profile, setting, automatic));
}

TEST(ClaudeSettingsRewrite, SortsMembersIndentsAndClearsTheShortcut) {
  auto out = off::settings_without_shortcut(std::string(R"({"b":[1,{}],"a":{"d":true,"c":null}})"), Setting::quick_entry);
  ASSERT_TRUE(out && *out);
  EXPECT_EQ(**out,
            "{\n  \"a\": {\n    \"c\": null,\n    \"d\": true\n  },\n  \"b\": [\n    1,\n    {}\n  ],\n"
            "  \"globalShortcut\": \"\"\n}");
  EXPECT_EQ(**off::settings_without_shortcut(std::nullopt, Setting::quick_entry), "{\n  \"globalShortcut\": \"\"\n}");
  EXPECT_EQ(off::settings_without_shortcut(std::string("[]"), Setting::quick_entry).error(),
            "Claude's settings are not a JSON object");
  EXPECT_FALSE(off::settings_without_shortcut(std::string(""), Setting::quick_entry));
  EXPECT_EQ(*off::settings_without_shortcut(std::string("[]"), Setting::voice), std::nullopt);
}

TEST(ClaudeSettingsRewrite, ReadsAtMostOneMebibyte) {
  ClaudeWorld world;
  const auto path = world.dir / "s.json";
  EXPECT_EQ(*off::read_settings_file(path), std::nullopt);
  write(path, std::string(1'048'576, ' '));
  EXPECT_TRUE(off::read_settings_file(path));
  write(path, std::string(1'048'577, ' '));
  EXPECT_EQ(off::read_settings_file(path).error(), "Claude's settings file is too large");
  write(path, "\xff");
  EXPECT_EQ(off::read_settings_file(path).error(), "stream did not contain valid UTF-8");
}

TEST(ClaudeTurnOff, RefusalsAndFailuresBeforeClaudeIsTouched) {
  ClaudeWorld world;
  world.run(5, {"claude.exe"});
  EXPECT_EQ(turn_off(world), "error: This Claude profile was not found");
  EXPECT_EQ(turn_off(world, world.dir / "nowhere"), "error: This Claude profile was not found");

  std::filesystem::create_directories(world.default_settings().parent_path());
  EXPECT_EQ(turn_off(world, std::nullopt, Setting::voice), "unsupported");
  write(world.default_settings(), "[]");
  EXPECT_EQ(turn_off(world), "error: Claude's settings are not a JSON object");
  write(world.default_settings(), std::string(1'048'577, ' '));
  EXPECT_EQ(turn_off(world), "error: Claude's settings file is too large");
  EXPECT_TRUE(world.asked_to_close.empty());
}

TEST(ClaudeTurnOff, CreatesTheFileWhenOnlyTheFolderExistsAndRemembersTheSuccess) {
  ClaudeWorld world;
  peers::LogCapture log;
  std::filesystem::create_directories(world.default_settings().parent_path());
  EXPECT_EQ(turn_off(world), "turnedOff");
  EXPECT_EQ(read(world.default_settings()), "{\n  \"globalShortcut\": \"\"\n}");
  EXPECT_EQ(read(world.record()), R"({"folders":[],"turnedOff":[[null,"quickEntry"]]})");
  EXPECT_TRUE(log.has(base::log::Level::Info, "app_lib::claude_app_turn_off",
                      "claude_app_turn_off: turned off Claude's QuickEntry shortcut in None"));

  // Automatic requests run once per profile and setting, even after the user set it again.
  write(world.default_settings(), R"({"globalShortcut":"Alt+Space"})");
  EXPECT_EQ(turn_off(world, std::nullopt, Setting::quick_entry, true), "alreadyOnce");
  EXPECT_EQ(read(world.default_settings()), R"({"globalShortcut":"Alt+Space"})");
  EXPECT_EQ(turn_off(world), "turnedOff");
}

TEST(ClaudeTurnOff, QuitsAndRestartsARunningClaude) {
  ClaudeWorld world;
  write(world.default_settings(), R"({"globalShortcut":"Alt+Space","x":1})");
  world.run(5, {"claude.exe"});
  EXPECT_EQ(turn_off(world, std::nullopt, Setting::quick_entry, true), "claudeRunning");
  EXPECT_TRUE(world.asked_to_close.empty());

  EXPECT_EQ(turn_off(world), "restarted");
  EXPECT_EQ(world.asked_to_close, std::vector<std::uint32_t>{5});
  EXPECT_EQ(world.opened_links, std::vector<std::string>{"claude://hotkey"});
  EXPECT_EQ(read(world.default_settings()), "{\n  \"globalShortcut\": \"\",\n  \"x\": 1\n}");
}

TEST(ClaudeTurnOff, RestartsACustomProfileWithItsFolder) {
  ClaudeWorld world;
  const auto work = world.dir / "Work";
  write(work / "claude_desktop_config.json", R"({"globalShortcut":"Ctrl+K"})");
  world.run(8, {"claude.exe", "--user-data-dir=" + work.string()});
  EXPECT_EQ(turn_off(world, work), "restarted");
  EXPECT_EQ(world.started, (std::vector<std::vector<std::string>>{{world.app_exe().string(), "--user-data-dir=" + work.string()}}));
  EXPECT_EQ(read(world.record()), R"({"folders":[],"turnedOff":[[")" + work.string() + R"(","quickEntry"]]})");
}

TEST(ClaudeTurnOff, ClaudeThatDoesNotQuitKeepsTheFile) {
  ClaudeWorld world;
  write(world.default_settings(), R"({"globalShortcut":"Alt+Space"})");
  world.run(5, {"claude.exe"});
  world.run(6, {"claude.exe"});
  world.refuses_to_quit = {6};
  const auto start = world.clock;
  EXPECT_EQ(turn_off(world), "claudeRunning");
  EXPECT_GE(world.clock - start, std::chrono::seconds(10));
  EXPECT_LT(world.clock - start, std::chrono::milliseconds(10'400));
  EXPECT_EQ(world.opened_links, std::vector<std::string>{"claude://hotkey"});  // only the one that quit
  EXPECT_EQ(read(world.default_settings()), R"({"globalShortcut":"Alt+Space"})");
}

TEST(ClaudeTurnOff, AnUnreadableClaudeIsNeverQuit) {
  ClaudeWorld world;
  write(world.default_settings(), R"({"globalShortcut":"Alt+Space"})");
  world.run(5, {});  // command line unreadable
  EXPECT_EQ(turn_off(world), "claudeRunning");
  EXPECT_TRUE(world.asked_to_close.empty());
}

TEST(ClaudeTurnOff, AReadingCommandWaitsForATurnOffInProgress) {
  ClaudeWorld world;
  std::filesystem::create_directories(world.default_settings().parent_path());
  std::unique_lock held(cs::profiles_lock());
  std::atomic<bool> done = false;
  std::thread reader([&] {
    (void)cs::read_shortcuts_blocking(world.host, world.record());
    done = true;
  });
  EXPECT_FALSE(done.load());
  held.unlock();
  reader.join();
  EXPECT_TRUE(done.load());
}

}  // namespace
