// The web UI's browser commands: the lane, the pop-up choice, turning an extension off, and the
// extension setup's state, and the application and browser icons.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "app_lib/companion_core/korvel_browser/launch.hpp"
#include "app_lib/companion_core/korvel_browser/hub.hpp"
#include "app_lib/lib/commands/command_test_app.hpp"
#include "base/fs/file.hpp"

namespace browser_commands_test {

namespace fs = std::filesystem;
using command_test::call;
using command_test::text;
using nlohmann::json;

class BrowserCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    root = fs::temp_directory_path() / ("korvel-browser-commands-" + std::to_string(::getpid()));
    fs::remove_all(root);
    fs::create_directories(root);
    ::setenv("XDG_DATA_HOME", root.c_str(), 1);
  }
  void TearDown() override { fs::remove_all(root); }
  fs::path data() const { return root / "example.test.desktop"; }
  fs::path root;
  shell::App app = command_test::make_app();
};

TEST_F(BrowserCommands, TheLaneIsReadAndSetThroughItsFile) {
  EXPECT_EQ(text(call(app, "browser_lane")), "\"yours\"");
  EXPECT_EQ(text(call(app, "set_browser_lane", json{{"lane", "korvel"}})), "null");
  EXPECT_EQ(*base::fs::read_file(data() / "korvel-browser.json", 4096), "{\n  \"lane\": \"korvel\",\n  \"version\": 2\n}");
  EXPECT_EQ(text(call(app, "browser_lane")), "\"korvel\"");
  for (const json& lane : {json("Korvel"), json(""), json(1), json(nullptr)}) {
    EXPECT_TRUE(text(call(app, "set_browser_lane", json{{"lane", lane}})).starts_with("error: invalid args `lane` for command `set_browser_lane`"))
        << lane;
  }
  EXPECT_EQ(text(call(app, "browser_lane")), "\"korvel\"");
}

TEST_F(BrowserCommands, ThePopupChoiceAndItsHint) {
  EXPECT_EQ(text(call(app, "browser_close_popups")), "false");
  EXPECT_EQ(text(call(app, "set_browser_close_popups", json{{"close", true}})), "null");
  EXPECT_EQ(text(call(app, "browser_close_popups")), "true");
  EXPECT_TRUE(text(call(app, "set_browser_close_popups", json{{"close", "yes"}})).starts_with("error: invalid args `close`"));
  EXPECT_EQ(text(call(app, "browser_popup_hint_shown")), "null");
  EXPECT_TRUE(fs::exists(data() / "korvel-browser-popups-hint.json"));
}

TEST_F(BrowserCommands, TurningAnExtensionOffSavesItAndTellsTheHub) {
  namespace kb = app_lib::companion_core::korvel_browser;
  EXPECT_EQ(text(call(app, "disconnect_browser_extension", json{{"browserId", "safari"}})),
            "error: The Korvel extension does not serve this browser.");
  EXPECT_TRUE(text(call(app, "disconnect_browser_extension", json{{"browserId", "netscape"}})).starts_with("error: invalid args `browserId`"));
  EXPECT_EQ(text(call(app, "disconnect_browser_extension", json{{"browserId", "chrome"}})), "null");
  EXPECT_TRUE(kb::hub::BrowserHub::instance()->is_browser_disconnected("Google Chrome"));
  EXPECT_EQ(*base::fs::read_file(data() / "korvel-browser-disconnected.json", 4096),
            "{\n  \"browsers\": [\n    \"chrome\"\n  ],\n  \"version\": 2\n}");
}

TEST_F(BrowserCommands, TheExtensionSetupState) {
  namespace kb = app_lib::companion_core::korvel_browser;
  // The Korvel browser runs on Chromium here.
  kb::launch::set_setting({kb::launch::LaunchedBrowser{"/usr/lib/chromium/chromium", "Chromium", kb::BrowserId::chromium}, {}, {}});
  EXPECT_EQ(text(call(app, "current_extension_setup")), "null");
  EXPECT_EQ(text(call(app, "cancel_extension_setup", json{{"setupId", "not-a-uuid"}})),
            "error: Invalid browser extension setup.");
  EXPECT_EQ(text(call(app, "cancel_extension_setup", json{{"setupId", "6f1c3c2e-8a55-4b1e-9d7e-2a2f5c1d0b9a"}})), "null");
  // The setup itself is awaited on the runtime: a refusal before it starts answers at once.
  for (auto [args, answer] : std::vector<std::pair<json, std::string>>{
           {{{"browserId", "chrome"}, {"setupId", "nope"}}, "error: Invalid browser extension setup."},
           {{{"browserId", "safari"}, {"setupId", "6f1c3c2e-8a55-4b1e-9d7e-2a2f5c1d0b9a"}},
            "error: This browser cannot take the Korvel extension here."},
           {{{"browserId", "chrome"}, {"setupId", "6f1c3c2e-8a55-4b1e-9d7e-2a2f5c1d0b9a"}, {"korvelBrowser", true}},
            "error: The Korvel browser runs another browser now. Try again."}}) {
    auto started = app.invoke("main", "start_extension_setup", args);
    ASSERT_EQ(started.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(text(started.get()), answer) << args;
  }
  EXPECT_EQ(text(call(app, "current_extension_setup")), "null");
  kb::launch::set_setting({});
}

TEST_F(BrowserCommands, TheDefaultBrowserIsLookedUpOffTheCallingThread) {
  fs::create_directories(root / "config");
  ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
  std::ofstream(root / "config" / "mimeapps.list") << "[Default Applications]\nx-scheme-handler/https=google-chrome.desktop\n";
  auto answer = app.invoke("main", "default_browser_id", json::object());
  ASSERT_EQ(answer.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(text(answer.get()), "\"chrome\"");
}

TEST_F(BrowserCommands, AppAndBrowserIconsAnswerWithTheirRefusals) {
  // With no desktop entries (an empty data folder) nothing is installed, and a hint that looks
  // like a path is never followed.
  ::setenv("XDG_DATA_DIRS", (root / "none").c_str(), 1);
  auto wait = [&](const char* command, json args) {
    auto answer = app.invoke("main", command, std::move(args));
    EXPECT_EQ(answer.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    return text(answer.get());
  };
  EXPECT_EQ(wait("get_native_app_preview", json{{"appHint", "/usr/bin/xterm"}}),
            "error: application icon could not be resolved");
  EXPECT_EQ(wait("get_browser_icon", json{{"browserId", "safari"}}), "error: Safari is not installed");
  EXPECT_TRUE(wait("get_browser_icon", json{{"browserId", "netscape"}}).starts_with("error: invalid args `browserId`"));
  ::unsetenv("XDG_DATA_DIRS");
}

}  // namespace browser_commands_test
