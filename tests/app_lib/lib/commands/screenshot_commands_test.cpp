// The screenshot and screen-recording commands through the program's command table, on the
// simulated desktop.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>

#include "app_lib/lib/commands/command_test_app.hpp"
#include "app_lib/screen_recording.hpp"
#include "app_lib/screenshot.hpp"
#include "peers/temp_dir.hpp"
#include "platform/desktop/simulated.hpp"

namespace {

using nlohmann::json;

class ScreenshotCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::desktop::Monitor m;
    m.id = 5;
    m.device_name = "sim";
    m.frame = {0, 0, 320, 200};
    desktop->set_monitors({m});
    desktop->set_cursor(platform::desktop::Point{10, 10});
    previous = platform::desktop::set_system_desktop(desktop);
    ASSERT_TRUE(app.manage<app_lib::screenshot::Screenshot>(std::make_shared<app_lib::screenshot::Screenshot>()));
    ::setenv("XDG_CONFIG_HOME", config.path().c_str(), 1);
    app_lib::screen_recording::reset_for_tests();
  }
  void TearDown() override {
    platform::desktop::set_system_desktop(previous);
    ::unsetenv("XDG_CONFIG_HOME");
  }
  std::string answer(const std::string& command, json args = json::object()) {
    auto f = app.invoke("main", command, std::move(args));
    if (f.wait_for(std::chrono::seconds(30)) != std::future_status::ready) return "no answer";
    return command_test::text(f.get());
  }
  json value(const std::string& command, json args) {
    auto f = app.invoke("main", command, std::move(args));
    EXPECT_EQ(f.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    auto r = f.get();
    EXPECT_TRUE(r) << r.error();
    return r ? json::parse(base::json::dump(*r)) : json();
  }
  std::shared_ptr<platform::desktop::Simulated> desktop = std::make_shared<platform::desktop::Simulated>();
  std::shared_ptr<platform::desktop::Desktop> previous;
  peers::TempDir config{"korvel-screenshot-commands"};
  shell::App app = command_test::make_app();
};

TEST_F(ScreenshotCommands, AreaRoundsItsArgumentsAndTheOthersPassTheirRefusals) {
  auto area = value("screenshot_capture_area", json{{"area", {{"display_id", 5}, {"x", 10.4}, {"y", 0}, {"width", 99.6}, {"height", 50}}}});
  EXPECT_EQ(area["x"], 10);
  EXPECT_EQ(area["width"], 100);
  EXPECT_EQ(desktop->grabs().back(), (platform::desktop::Rect{10, 0, 110, 50}));
  EXPECT_EQ(answer("screenshot_capture_area", json{{"area", {{"display_id", 5}, {"x", 1}, {"y", 1}, {"width", 5}}}}),
            "error: invalid args `area` for command `screenshot_capture_area`: missing field `height`");
  EXPECT_EQ(answer("screenshot_capture_display", json{{"displayId", 42}}), "error: no display with id 42");
  auto display = value("screenshot_capture_display", json{{"displayId", 5}});
  EXPECT_EQ(display["screens"][0]["displayId"], 5);
  auto all = value("screenshot_capture_all", json{{"precision", true}});
  EXPECT_EQ(all["screens"].size(), 1u);
  EXPECT_EQ(answer("screenshot_capture_face_ocr"),
            "error: 'capture_face_and_ocr' analyses a capture with the macOS Vision framework and has no Windows "
            "equivalent in Korvel yet");
  // Every page saw the mark before the capture and its removal after it.
  const auto scripts = app.window("setup")->evaluated_scripts;
  ASSERT_GE(scripts.size(), 2u);
  EXPECT_EQ(scripts.front(), app_lib::screenshot::kMarkScript);
  EXPECT_EQ(scripts.back(), app_lib::screenshot::kUnmarkScript);
}

TEST_F(ScreenshotCommands, PermissionAnswersGrantedAndWritesTheSentinel) {
  desktop->set_monitors({});
  const auto before = app.window("main")->evaluated_scripts.size();
  EXPECT_EQ(answer("permissions_verify_screen_recording_capture"), R"({"screenRecording":"granted"})");
  EXPECT_EQ(app.window("main")->evaluated_scripts.size(), before);  // no page is marked
  EXPECT_TRUE(std::filesystem::exists(config.path() / "ai.korvel.desktop" / "screen-rec-sidecar-ok") ||
              std::filesystem::exists(config.path() / "example.test.desktop" / "screen-rec-sidecar-ok"));
}

TEST_F(ScreenshotCommands, RecordingCommandsLimitsAndEmptyAnswers) {
  EXPECT_EQ(answer("finish_screen_recordings", json{{"attentionSessionIds", json::array()}}), "[]");
  EXPECT_EQ(answer("finish_screen_recordings", json{{"attentionSessionIds", std::vector<std::string>(65, "a")}}),
            "error: Too many screen recording sessions");
  EXPECT_EQ(answer("finish_screen_recordings", json{{"attentionSessionIds", std::vector<std::string>(64, "a")}}), "[]");
  EXPECT_EQ(answer("discard_screen_recordings", json{{"clipIds", std::vector<std::string>(65, "c")}}),
            "error: Too many screen recordings to discard");
  EXPECT_EQ(answer("discard_screen_recordings", json{{"clipIds", {"unknown"}}}), "null");
  EXPECT_EQ(answer("read_saved_screen_recording", json{{"clipId", "from-an-earlier-run"}}),
            "error: The saved recording is unavailable. Attach its MP4 file again.");
}

}  // namespace
