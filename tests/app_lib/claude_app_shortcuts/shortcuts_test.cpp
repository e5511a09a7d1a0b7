#include "app_lib/claude_app_shortcuts/shortcuts.hpp"

#include <gtest/gtest.h>

#include "base/json/text.hpp"
#include "claude_app_fixture.hpp"

namespace {

namespace cs = app_lib::claude_app_shortcuts;
using claude_fixture::ClaudeWorld;
using claude_fixture::read;
using claude_fixture::write;
using Keys = std::optional<std::vector<std::string>>;
using Kind = app_lib::claude_app_process::ClaudeProcessProfile::Kind;

TEST(ClaudeAccelerator, NormalisesKeyNamesAndRefusesTheRest) {
  const std::vector<std::pair<std::string, Keys>> cases = {
      {" ctrl + SHIFT + k ", Keys{{"Control", "Shift", "KeyK"}}},
      {"CmdOrCtrl+Shift+F12", Keys{{"Control", "Shift", "F12"}}},
      {"Alt+Up", Keys{{"Alt", "ArrowUp"}}},
      {"Super+7", Keys{{"Meta", "Digit7"}}},
      {"Option+Return+F24", Keys{{"Alt", "Enter", "F24"}}},
      {"Ctrl+Plus", std::nullopt},  {"Ctrl+PageUp", std::nullopt}, {"Ctrl+F0", std::nullopt},
      {"Ctrl+F25", std::nullopt},   {"Ctrl+F05", std::nullopt},    {"Ctrl+", std::nullopt},
      {"+Space", std::nullopt},     {"Ctrl++Space", std::nullopt}, {"", std::nullopt},
  };
  for (const auto& [text, keys] : cases) EXPECT_EQ(cs::normalize_accelerator(text), keys) << text;
}

TEST(ClaudePreferences, ReadsTheShortcutUnlessQuickEntryIsOff) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {R"({"globalShortcut":"Alt+Space"})", true},
      {R"({"globalShortcut":"Alt+Space","preferences":{"legacyQuickEntryEnabled":false}})", false},
      {R"({"globalShortcut":"Alt+Space","preferences":{"legacyQuickEntryEnabled":true}})", true},
      {R"({"globalShortcut":"Alt+Space","preferences":{"legacyQuickEntryEnabled":"no"}})", true},
      {R"({"globalShortcut":""})", false},
      {R"({"globalShortcut":7})", false},
      {R"([1])", false},
      {"not json", false},
  };
  for (const auto& [text, found] : cases)
    EXPECT_EQ(cs::parse_preferences({{std::nullopt, text}}).size(), found ? 1u : 0u) << text;
}

TEST(ClaudePreferences, GroupsProfilesAndNamesThemWhenThereAreSeveral) {
  const std::string alt = R"({"globalShortcut":"Alt+Space"})";
  auto same = cs::parse_preferences({{std::nullopt, alt}, {std::filesystem::path("/p/Work"), alt}});
  ASSERT_EQ(same.size(), 1u);
  EXPECT_EQ(same[0].profiles, (std::vector<cs::ClaudeProfile>{{std::nullopt, "Claude"}, {"/p/Work", "Work"}}));

  auto different = cs::parse_preferences(
      {{std::nullopt, alt}, {std::filesystem::path("/p/Work"), R"({"globalShortcut":"Ctrl+K"})"}, {std::filesystem::path("/p/None"), std::nullopt}});
  ASSERT_EQ(different.size(), 2u);
  EXPECT_EQ(different[1].profiles, (std::vector<cs::ClaudeProfile>{{"/p/Work", "Work"}}));
}

TEST(ClaudeShortcutState, EmptyWithoutClaudeAndOneEntryForTheDefaultProfile) {
  ClaudeWorld world;
  EXPECT_EQ(base::json::dump(cs::shortcuts_json(cs::read_shortcuts_blocking(world.host, world.record()))), "[]");
  write(world.default_settings(), R"({"globalShortcut":"Alt+Space"})");
  EXPECT_EQ(base::json::dump(cs::shortcuts_json(cs::read_shortcuts_blocking(world.host, world.record()))),
            R"([{"setting":"quickEntry","keys":["Alt","Space"],"gesture":"chord","profiles":[{"dir":null,"name":null}]}])");
  EXPECT_FALSE(std::filesystem::exists(world.record()));  // nothing to remember
}

TEST(ClaudeShortcutState, OversizedSettingsAreCutAndGiveNoShortcut) {
  ClaudeWorld world;
  write(world.default_settings(), R"({"globalShortcut":"Alt+Space","pad":")" + std::string(1'048'576, 'x') + "\"}");
  EXPECT_TRUE(cs::read_shortcuts_blocking(world.host, world.record()).empty());
}

TEST(ClaudeShortcutState, RemembersARunningCustomProfileAfterItQuits) {
  ClaudeWorld world;
  const auto work = world.dir / "profiles" / "Work";
  write(work / "claude_desktop_config.json", R"({"globalShortcut":"Ctrl+K"})");
  world.run(41, {"claude.exe", "--user-data-dir=" + work.string()});
  world.run(42, {"claude.exe", "--type=renderer", "--user-data-dir=" + work.string()});
  auto first = cs::read_shortcuts_blocking(world.host, world.record());
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].profiles, (std::vector<cs::ClaudeProfile>{{work.string(), std::nullopt}}));
  EXPECT_EQ(read(world.record()), R"({"folders":[")" + work.string() + R"("],"turnedOff":[]})");

  std::filesystem::remove_all(world.host.proc_root / "41");
  EXPECT_EQ(cs::read_shortcuts_blocking(world.host, world.record()), first);
}

TEST(ClaudeProfiles, StandardFilesFromPackagesAndRoaming) {
  ClaudeWorld world;
  for (auto name : {"Claude_abc", "claude_abc", "Claude"}) std::filesystem::create_directories(world.local() / "Packages" / name);
  EXPECT_EQ(cs::standard_config_files(world.host),
            (std::vector<std::filesystem::path>{
                world.local() / "Packages/Claude_abc/LocalCache/Roaming/Claude/claude_desktop_config.json",
                world.default_settings()}));
  // The package's settings folder and the roaming folder are both missing: no default profile.
  EXPECT_TRUE(cs::list_profiles(cs::standard_config_files(world.host), {}, {}).empty());
  std::filesystem::create_directories(world.roaming() / "Claude");
  EXPECT_EQ(cs::list_profiles(cs::standard_config_files(world.host), {}, {}), std::vector<cs::Profile>{std::nullopt});
}

TEST(ClaudeProfiles, RecordReadsLeniently) {
  ClaudeWorld world;
  const auto path = world.record();
  const std::vector<std::pair<std::string, cs::ClaudeProfilesRecord>> cases = {
      {"{}", {}},
      {R"({"folders":["/b","/a","/b"],"turnedOff":[[null,"voice"],["/a","quickEntry"],[null,"quickEntry"]]})",
       {{"/a", "/b"},
        {{std::nullopt, cs::ClaudeSetting::quick_entry}, {std::nullopt, cs::ClaudeSetting::voice},
         {std::filesystem::path("/a"), cs::ClaudeSetting::quick_entry}}}},
      {R"([["/a"],[]])", {{"/a"}, {}}},
  };
  for (const auto& [text, record] : cases) {
    write(path, text);
    EXPECT_EQ(cs::read_profiles_record(path), record) << text;
  }
  ASSERT_TRUE(cs::write_profiles_record(cs::read_profiles_record(path), path));
  EXPECT_EQ(read(path), R"({"folders":["/a"],"turnedOff":[]})");
}

TEST(ClaudeProfiles, DamagedRecordIsKeptAsBad) {
  ClaudeWorld world;
  const auto path = world.record();
  for (std::string text : {"{} x", R"({"folders":"nope"})", "not json"}) {
    write(path, text);
    EXPECT_EQ(cs::read_profiles_record(path), cs::ClaudeProfilesRecord{}) << text;
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_EQ(read(path.string() + ".bad"), text);
  }
  EXPECT_EQ(cs::read_profiles_record(world.dir / "missing.json"), cs::ClaudeProfilesRecord{});
}

TEST(ClaudeProfiles, WritingAFolderThatIsNotTextFailsAndKeepsTheFile) {
  ClaudeWorld world;
  write(world.record(), "{}");
  cs::ClaudeProfilesRecord record{{std::filesystem::path("/p/\xff")}, {}};
  auto written = cs::write_profiles_record(record, world.record());
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), "path contains invalid UTF-8 characters");
  EXPECT_EQ(read(world.record()), "{}");
}

TEST(ClaudeProfiles, ADeletedRememberedFolderIsNotOfferedButStays) {
  ClaudeWorld world;
  std::filesystem::create_directories(world.dir / "kept");
  const std::set<std::filesystem::path> remembered{world.dir / "gone", world.dir / "kept"};
  EXPECT_EQ(cs::list_profiles({}, {}, remembered), std::vector<cs::Profile>{world.dir / "kept"});
}

TEST(ClaudeProcesses, ClassifiesMainProcessesByTheirSwitches) {
  ClaudeWorld world;
  std::filesystem::create_directories(world.dir / "Work");
  std::filesystem::create_directories(world.roaming() / "Claude");
  const auto folders = cs::standard_config_folders(world.host);
  struct Case {
    std::vector<std::string> args;
    std::optional<Kind> kind;  // none: a helper, not listed
    std::filesystem::path folder = {};
  };
  const std::string work = (world.dir / "Work").string();
  const std::vector<Case> cases = {
      {{"claude.exe"}, Kind::Default},
      {{"claude.exe", "--type=renderer"}, std::nullopt},
      {{"claude.exe", "/TYPE=gpu-process"}, std::nullopt},
      {{"claude.exe", "-type"}, std::nullopt},
      {{"claude.exe", "--user-data-dir=" + work + "/./"}, Kind::Custom, world.dir / "Work"},
      {{"claude.exe", "--user-data-dir=" + (world.roaming() / "Claude").string()}, Kind::Default},
      {{"claude.exe", "--user-data-dir=Profiles/Work"}, Kind::Unknown},
      {{"claude.exe", "--user-data-dir"}, Kind::Unknown},
      {{"claude.exe", "--user-data-dir=rel", "--USER-DATA-DIR=" + work}, Kind::Custom, world.dir / "Work"},
      {{"claude.exe", "--", "--user-data-dir=" + work}, Kind::Default},
      {{"claude.exe", "--Single-Argument", "--user-data-dir=" + work}, Kind::Default},
  };
  for (const auto& c : cases) {
    auto process = cs::chromium_main_user_data_dir(7, c.args, std::nullopt, folders);
    ASSERT_EQ(process.has_value(), c.kind.has_value()) << c.args.back();
    if (!process) continue;
    EXPECT_EQ(process->profile.kind, *c.kind) << c.args.back();
    EXPECT_EQ(process->profile.folder, c.folder) << c.args.back();
  }
  EXPECT_EQ(cs::chromium_main_user_data_dir(7, std::nullopt, std::nullopt, folders)->profile.kind, Kind::Unknown);
}

TEST(ClaudeProcesses, OnlyTheDesktopAppsExecutableIsListed) {
  ClaudeWorld world;
  world.run(10, {"claude.exe"});
  world.run(11, {"claude.exe"}, world.dir / "tools" / "claude.exe");
  world.run(12, {"other"}, world.dir / "tools" / "other");
  auto running = app_lib::claude_app_process::running_claude_processes(world.host);
  ASSERT_EQ(running.size(), 1u);
  EXPECT_EQ(running[0].pid, 10u);
  EXPECT_EQ(running[0].image_path, world.app_exe());
}

}  // namespace
