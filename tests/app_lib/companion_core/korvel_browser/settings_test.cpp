// The bridge's settings files: the lane, the disconnected browsers, the pop-up choice and hint,
// and the one-piece write behind them.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "app_lib/companion_core/korvel_browser/popups.hpp"
#include "app_lib/companion_core/korvel_browser/settings.hpp"
#include "base/fs/file.hpp"
#include "peers/log_capture.hpp"

namespace korvel_browser_settings_test {

namespace kb = app_lib::companion_core::korvel_browser;
namespace settings = kb::settings;
namespace popups = kb::popups;
namespace fs = std::filesystem;
using kb::BrowserId;
using settings::Lane;
using nlohmann::json;

class BrowserSettings : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("korvel-settings-" + std::to_string(::getpid())) / "data";
    fs::remove_all(dir.parent_path());
  }
  void TearDown() override { fs::remove_all(dir.parent_path()); }
  void know_dir() { ASSERT_TRUE(settings::remember_app_data_dir_path(dir)); }
  void put(const char* name, const std::string& text) {
    fs::create_directories(dir);
    std::ofstream(dir / name) << text;
  }
  std::string read(const char* name) { return *base::fs::read_file(dir / name, 1 << 20); }
  std::vector<std::string> leftovers() {
    std::vector<std::string> names;
    for (auto& entry : fs::directory_iterator(dir))
      if (entry.path().filename().string().ends_with(".tmp")) names.push_back(entry.path().filename().string());
    return names;
  }
  fs::path dir;
};

TEST_F(BrowserSettings, BeforeTheFolderIsKnownReadsGiveDefaultsAndWritesFail) {
  EXPECT_EQ(settings::read_lane_settings(), Lane::yours);
  EXPECT_TRUE(settings::read_disconnected_extensions().empty());
  EXPECT_FALSE(popups::read_close_popups());
  EXPECT_EQ(settings::write_lane_settings(Lane::korvel).error(), "the local app data directory is not known yet");
  EXPECT_EQ(settings::write_disconnected_extensions(BrowserId::chrome, true).error(),
            "the local app data directory is not known yet");
  EXPECT_EQ(popups::write_close_popups(true).error(), "the local app data directory is not known yet");
  EXPECT_EQ(popups::mark_popup_hint_shown().error(), "the local app data directory is not known yet");
  know_dir();
  EXPECT_FALSE(settings::remember_app_data_dir_path("/elsewhere"));  // the first stays
  EXPECT_EQ(settings::app_data_dir(), dir);
}

TEST_F(BrowserSettings, TheLaneReadsOnlyWholeRecordsOfTheRightVersion) {
  know_dir();
  struct Case {
    const char* text;
    Lane lane;
  };
  for (const Case& c : {Case{R"({"lane":"korvel","version":2})", Lane::korvel},
                        Case{R"({"enabled":true,"version":1})", Lane::korvel},
                        Case{R"({"enabled":false,"version":1})", Lane::yours},
                        Case{R"({"enabled":true,"version":2})", Lane::yours},
                        Case{R"({"lane":"korvel","version":3})", Lane::yours},
                        Case{R"({"lane":"korvel","version":2,"extra":1})", Lane::yours},
                        Case{R"({"lane":"korvel","version":2} x)", Lane::yours},
                        Case{R"({"lane":"Korvel","version":2})", Lane::yours}, Case{"not json", Lane::yours}}) {
    put(settings::kLaneFile, c.text);
    EXPECT_EQ(settings::read_lane_settings(), c.lane) << c.text;
  }
  ASSERT_TRUE(settings::write_lane_settings(Lane::korvel));
  EXPECT_EQ(read(settings::kLaneFile), "{\n  \"lane\": \"korvel\",\n  \"version\": 2\n}");
  EXPECT_EQ(settings::read_lane_settings(), Lane::korvel);
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(BrowserSettings, TheDisconnectedSetWidensOldFilesAndKeepsEveryBrowserOutOfABadOne) {
  know_dir();
  peers::LogCapture logs;
  const auto all = settings::all_browsers();
  struct Case {
    const char* text;
    std::set<BrowserId> set;
  };
  for (const Case& c :
       {Case{R"({"browsers":["chrome"],"version":1})",
             {BrowserId::chrome, BrowserId::chrome_beta, BrowserId::chrome_dev, BrowserId::chrome_canary}},
        Case{R"({"browsers":["chrome","chrome"],"version":2})", {BrowserId::chrome}},
        Case{R"({"browsers":["netscape"],"version":2})", all}, Case{R"({"browsers":[],"version":3})", all},
        Case{"[", all}}) {
    put(settings::kDisconnectedFile, c.text);
    EXPECT_EQ(settings::read_disconnected_extensions(), c.set) << c.text;
  }
  EXPECT_EQ(logs.count("korvel browser: disconnected extensions malformed, all kept out"), 3);

  // Reconnecting one browser from a malformed file keeps the fourteen others out, as version 2.
  auto set = settings::write_disconnected_extensions(BrowserId::edge, false);
  ASSERT_TRUE(set);
  EXPECT_EQ(set->size(), 14u);
  EXPECT_FALSE(set->contains(BrowserId::edge));
  EXPECT_EQ(settings::read_disconnected_extensions(), *set);
  EXPECT_TRUE(read(settings::kDisconnectedFile).ends_with("],\n  \"version\": 2\n}"));

  fs::remove(dir / settings::kDisconnectedFile);
  EXPECT_TRUE(settings::read_disconnected_extensions().empty());
  ASSERT_TRUE(settings::write_disconnected_extensions(BrowserId::brave, true));
  EXPECT_EQ(read(settings::kDisconnectedFile), "{\n  \"browsers\": [\n    \"brave\"\n  ],\n  \"version\": 2\n}");
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(BrowserSettings, AnUnreadableDisconnectedFileKeepsEveryBrowserOut) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads any file";
  know_dir();
  put(settings::kDisconnectedFile, R"({"browsers":[],"version":2})");
  ::chmod((dir / settings::kDisconnectedFile).c_str(), 0);
  EXPECT_EQ(settings::read_disconnected_extensions(), settings::all_browsers());
}

TEST_F(BrowserSettings, AFailedWriteLeavesTheOldFileAndNoTemporaryFile) {
  know_dir();
  ASSERT_TRUE(settings::write_lane_settings(Lane::korvel));
  // A folder standing where the file goes: the rename fails.
  fs::remove(dir / settings::kLaneFile);
  fs::create_directories(dir / settings::kLaneFile / "x");
  auto failed = settings::write_lane_settings(Lane::yours);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("save korvel browser setting: ")) << failed.error();
  EXPECT_TRUE(leftovers().empty());
  // Writers in parallel each use a name of their own and leave one whole file.
  fs::remove_all(dir / settings::kLaneFile);
  std::vector<std::thread> writers;
  for (int i = 0; i < 8; ++i)
    writers.emplace_back([i] { EXPECT_TRUE(settings::write_lane_settings(i % 2 ? Lane::korvel : Lane::yours)); });
  for (auto& w : writers) w.join();
  const std::string text = read(settings::kLaneFile);
  EXPECT_TRUE(text == "{\n  \"lane\": \"korvel\",\n  \"version\": 2\n}" ||
              text == "{\n  \"lane\": \"yours\",\n  \"version\": 2\n}")
      << text;
  EXPECT_TRUE(leftovers().empty());
}

std::uint64_t fake_now = 1'000'000;
std::uint64_t fake_clock() { return fake_now; }

TEST_F(BrowserSettings, ThePopupChoiceAndHowOftenTheHintIsDue) {
  know_dir();
  popups::set_clock_for_tests(&fake_clock);
  EXPECT_FALSE(popups::read_close_popups());
  ASSERT_TRUE(popups::write_close_popups(true));
  EXPECT_EQ(read(popups::kPopupsFile), "{\n  \"close\": true,\n  \"version\": 1\n}");
  EXPECT_TRUE(popups::read_close_popups());
  put(popups::kPopupsFile, R"({"close":true,"version":2})");
  EXPECT_FALSE(popups::read_close_popups());

  EXPECT_TRUE(popups::popups_hint_due(fake_now));
  // What a steps or navigate request asks of the extension.
  EXPECT_EQ(popups::popup_policy(json::object()), (json{{"spot_popups", true}}));
  EXPECT_EQ(popups::popup_policy(json::array()), json::array());
  ASSERT_TRUE(popups::write_close_popups(true));
  EXPECT_EQ(popups::popup_policy({{"url", "u"}}), (json{{"popups", true}, {"url", "u"}}));
  ASSERT_TRUE(popups::write_close_popups(false));
  for (std::uint32_t shown = 1; shown <= 3; ++shown) {
    ASSERT_TRUE(popups::mark_popup_hint_shown());
    auto hint = popups::read_popups_hint(dir / popups::kHintFile);
    ASSERT_TRUE(hint);
    EXPECT_EQ(hint->shown, shown);
    EXPECT_EQ(hint->hinted_at, fake_now);
    EXPECT_FALSE(popups::popups_hint_due(fake_now + 259'199));
    EXPECT_EQ(popups::popups_hint_due(fake_now + 259'200), shown < 3);
  }
  EXPECT_EQ(popups::popup_policy(json::object()), json::object());  // shown three times, just now
}

TEST_F(BrowserSettings, SitesOfPopupReports) {
  for (const nlohmann::json& site : {nlohmann::json(""), nlohmann::json(std::string(254, 'a')), nlohmann::json("a/b"),
                                     nlohmann::json("a:b"), nlohmann::json("a b"), nlohmann::json(5)})
    EXPECT_FALSE(popups::valid_site(site)) << site;
  EXPECT_TRUE(popups::valid_site(std::string(253, 'a')));
  EXPECT_TRUE(popups::valid_site("Example-1.COM"));
}

}  // namespace korvel_browser_settings_test
