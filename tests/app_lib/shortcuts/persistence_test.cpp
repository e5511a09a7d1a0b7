// The shortcut settings files: the load with its fallbacks and the recovery of overrides that
// clash with defaults, the files written together, and the unreadable state file kept aside.
#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "app_lib/hotkeys_windows/validation.hpp"
#include "app_lib/lib/shortcut_payloads.hpp"
#include "app_lib/shortcut_registry/persistence.hpp"
#include "peers/log_capture.hpp"
#include "peers/temp_dir.hpp"

namespace shortcuts_persistence_test {

using namespace app_lib;
using shortcut_registry::Binding;
using shortcut_registry::ShortcutStore;
namespace fs = std::filesystem;

constexpr std::string_view kGiveUp = "Saved shortcuts could not be loaded. Reset to defaults to recover: ";

void write(const fs::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}
std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

class ShortcutLoad : public ::testing::Test {
 protected:
  ShortcutLoad() {
    shortcut_registry::store().replace({});
    shortcut_registry::load_error().set(std::nullopt);
  }
  void load() { shortcut_registry::load_store_from(dir_.path()); }
  fs::path overrides() const { return dir_ / "shortcut-overrides.json"; }
  fs::path state() const { return dir_ / "shortcut-state.json"; }
  std::optional<std::string> error() const { return shortcut_registry::load_error().get(); }
  ShortcutStore store() const { return shortcut_registry::store().get(); }

  peers::TempDir dir_;
  peers::LogCapture log_;
};

TEST_F(ShortcutLoad, NoFilesGiveTheDefaultsSilently) {
  load();
  EXPECT_TRUE(log_.records().empty());
  EXPECT_FALSE(error());
  EXPECT_EQ(hotkeys_windows::enabled_bindings().size(), 11u);
}

TEST_F(ShortcutLoad, OverridesDisabledAndTheStateFileWinning) {
  write(overrides(), R"({"shortcut.voice.toggle":{"keys":["Control","Shift","KeyV"],"gesture":"chord"},
                        "shortcut.voice.new":{"keys":["Control","Shift","KeyN"],"gesture":"chord"}})");
  write(state(), R"({"overrides":{"shortcut.voice.new":{"keys":["Control","Shift","KeyM"],"gesture":"chord"}},
                     "disabled":["shortcut.draw","shortcut.draw"],"other":1})");
  load();
  EXPECT_FALSE(error());
  EXPECT_EQ(hotkeys_windows::describe_binding("shortcut.voice.toggle")->keys,
            (std::vector<std::string>{"Control", "Shift", "KeyV"}));
  EXPECT_EQ(hotkeys_windows::describe_binding("shortcut.voice.new")->keys.back(), "KeyM");
  EXPECT_FALSE(hotkeys_windows::describe_binding("shortcut.draw"));
  EXPECT_FALSE(hotkeys_windows::describe_binding("shortcut.unknown"));
  EXPECT_EQ(hotkeys_windows::enabled_bindings().size(), 10u);
}

TEST_F(ShortcutLoad, AnUnusableOverridesFileGivesUpWithItsReason) {
  struct Case {
    std::function<void()> make;
    std::string reason_part;
  };
  const std::vector<Case> cases = {
      {[&] { write(overrides(), ""); }, "EOF while parsing"},
      {[&] { write(overrides(), R"({"shortcut.voice.toggle":{"keys":["Alt"],"gesture":"chord","label":"x"}})"); },
       "unknown field `label`"},
      {[&] { write(overrides(), "{} x"); }, "trailing characters"},
      {[&] { write(overrides(), "{\"a\":\"\xff\"}"); }, "UTF-8"},
      {[&] { fs::create_directory(overrides()); }, "directory"},
      {[&] { write(state(), R"({"disabled":["shortcut.nope"]})"); }, "Unknown shortcut: shortcut.nope"},
      {[&] {
         write(overrides(), R"({"shortcut.voice.toggle":{"keys":["Control","KeyJ"],"gesture":"chord"},
                               "shortcut.voice.new":{"keys":["Control","KeyJ"],"gesture":"chord"}})");
       },
       "This shortcut is already used by shortcut.voice.new"},
  };
  for (const auto& c : cases) {
    fs::remove_all(overrides());
    fs::remove_all(state());
    shortcut_registry::load_error().set(std::nullopt);
    c.make();
    load();
    ASSERT_TRUE(error()) << c.reason_part;
    EXPECT_TRUE(error()->starts_with(kGiveUp)) << *error();
    EXPECT_NE(error()->find(c.reason_part), std::string::npos) << *error();
    EXPECT_EQ(store(), ShortcutStore{});
    EXPECT_TRUE(log_.has(base::log::Level::Warn, "app_lib::shortcut_registry",
                         "shortcuts: invalid saved bindings; using defaults: " + error()->substr(kGiveUp.size())));
  }
}

TEST_F(ShortcutLoad, AnUnreadableStateFileTurnsNothingOffAndIsKeptAside) {
  write(overrides(), R"({"shortcut.voice.toggle":{"keys":["Control","Shift","KeyV"],"gesture":"chord"}})");
  write(state(), "[");
  load();
  EXPECT_FALSE(error());
  const auto s = store();
  EXPECT_EQ(s.overrides.size(), 1u);
  EXPECT_TRUE(s.disabled.empty());
  EXPECT_FALSE(s.overrides.contains("shortcut.dictation.anywhere"));
  bool warned = false;
  for (const auto& r : log_.records())
    warned |= r.target == "app_lib::shortcut_registry::persistence" &&
              r.message.starts_with("shortcuts: unreadable shortcut-state.json; nothing is off: ");
  EXPECT_TRUE(warned);
  EXPECT_EQ(read(dir_ / "shortcut-state.json.bad"), "[");
  EXPECT_EQ(read(state()), "[");  // the load writes no settings file
}

TEST_F(ShortcutLoad, OverridesOnAnotherShortcutsDefaultKeysWaitForKeys) {
  write(overrides(), R"({"shortcut.input.open":{"keys":["Alt","Space"],"gesture":"chord"}})");
  load();
  EXPECT_FALSE(error());
  const auto s = store();
  EXPECT_EQ(s.disabled, std::set<std::string>{"shortcut.input.open"});
  EXPECT_EQ(s.needs_key, std::set<std::string>{"shortcut.input.open"});
  EXPECT_TRUE(s.overrides.contains("shortcut.input.open"));
  EXPECT_TRUE(log_.has(base::log::Level::Info, "app_lib::shortcut_registry::persistence",
                       "shortcuts: saved bindings use the default keys of shortcut.input.open; they wait for keys"));
}

TEST(ShortcutFiles, WrittenFormsOfBothFiles) {
  ShortcutStore s;
  s.overrides["shortcut.dictation.anywhere"] = Binding{{"Meta", "KeyD"}, "chord", {}, {}, {}};
  s.overrides["shortcut.voice.toggle"] = Binding{{"Control", "Shift", "KeyV"}, "chord", {}, {}, {}};
  s.disabled = {"shortcut.draw"};
  peers::TempDir dir;
  shortcut_registry::load_error().set(std::nullopt);
  ASSERT_TRUE(shortcut_registry::write_settings(dir / "nested" / "app", s));
  EXPECT_EQ(read(dir / "nested/app/shortcut-overrides.json"),
            "{\n  \"shortcut.voice.toggle\": {\n    \"keys\": [\n      \"Control\",\n      \"Shift\",\n      \"KeyV\"\n"
            "    ],\n    \"gesture\": \"chord\"\n  }\n}");
  EXPECT_EQ(read(dir / "nested/app/shortcut-state.json"),
            "{\n  \"overrides\": {\n    \"shortcut.dictation.anywhere\": {\n      \"keys\": [\n        \"Meta\",\n"
            "        \"KeyD\"\n      ],\n      \"gesture\": \"chord\"\n    }\n  },\n  \"disabled\": [\n"
            "    \"shortcut.draw\"\n  ]\n}");
  EXPECT_EQ(peers::mode_of(dir / "nested/app/shortcut-state.json") & 0777, 0600u);
  // What was written reads back as the same store.
  shortcut_registry::load_store_from(dir / "nested" / "app");
  EXPECT_EQ(shortcut_registry::store().get(), s);
  EXPECT_EQ(shortcut_registry::write_state_text({}), "{}");
  EXPECT_EQ(shortcut_registry::write_overrides_text({}), "{}");
}

TEST(ShortcutFiles, BothFilesChangeTogetherOrNeither) {
  peers::TempDir dir;
  ShortcutStore before;
  before.disabled = {"shortcut.draw"};
  ASSERT_TRUE(shortcut_registry::write_settings(dir.path(), before));
  const std::string state_before = read(dir / "shortcut-state.json");

  // The overrides file cannot be replaced (a folder with content stands in its place): the state
  // file keeps its earlier content and no temporary file is left.
  fs::remove(dir / "shortcut-overrides.json");
  fs::create_directories(dir / "shortcut-overrides.json" / "inside");
  ShortcutStore after;
  after.disabled = {"shortcut.voice.new"};
  after.overrides["shortcut.voice.toggle"] = Binding{{"Control", "KeyJ"}, "chord", {}, {}, {}};
  auto written = shortcut_registry::write_settings(dir.path(), after);
  ASSERT_FALSE(written);
  EXPECT_NE(written.error().find("shortcut-overrides.json"), std::string::npos) << written.error();
  EXPECT_EQ(read(dir / "shortcut-state.json"), state_before);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir.path())) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"shortcut-overrides.json", "shortcut-state.json"}));

  // A folder that refuses new files changes nothing either.
  fs::remove_all(dir / "shortcut-overrides.json");
  ASSERT_TRUE(shortcut_registry::write_settings(dir.path(), before));
  const std::string overrides_before = read(dir / "shortcut-overrides.json");
  ::chmod(dir.path().c_str(), 0500);
  if (::access((dir / "probe").c_str(), F_OK) != 0 && ::geteuid() != 0) {
    EXPECT_FALSE(shortcut_registry::write_settings(dir.path(), after));
    EXPECT_EQ(read(dir / "shortcut-state.json"), state_before);
    EXPECT_EQ(read(dir / "shortcut-overrides.json"), overrides_before);
  }
  ::chmod(dir.path().c_str(), 0700);
}

}  // namespace shortcuts_persistence_test
