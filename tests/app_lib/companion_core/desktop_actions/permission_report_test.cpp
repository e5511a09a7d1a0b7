// The permission report as an agent reads it, and the privacy settings panes.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app_lib/companion_core/desktop_actions/permission_report.hpp"
#include "app_lib/desktop_consent/permission_entries.hpp"
#include "base/json/text.hpp"
#include "peers/temp_dir.hpp"

namespace {

using namespace app_lib::companion_core::desktop_actions;
namespace consent = app_lib::desktop_consent;
using Json = nlohmann::json;

Json report(bool allowed, const std::optional<std::string>& test_path, std::vector<std::string> targets = {}) {
  std::optional<consent::InputConsent> given;
  if (allowed) {
    given.emplace();
    given->granted = true;
  }
  return permission_report(AppIdentity{"Korvel", "ai.korvel.desktop", "1.2.3"}, consent::control_status_of(given),
                           consent::screen_status_of(given), consent::check_path_access(test_path), targets);
}

TEST(PermissionReport, Shape) {
  const Json r = report(true, std::nullopt, {"Mail", "Notes"});
  std::vector<std::string> keys;
  for (const auto& [key, _] : r.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"accessibility", "app_identity", "automation", "calendar", "files",
                                            "input_control", "local_api", "reminders", "screen_recording", "status"}));
  EXPECT_EQ(base::json::dump(r["app_identity"]),
            R"({"bundle_id":"ai.korvel.desktop","configured_bundle_id":"ai.korvel.desktop","name":"Korvel","version":"1.2.3"})");
  EXPECT_EQ(base::json::dump(r["local_api"]), R"({"host":"127.0.0.1","port":30680,"version":"1.2.3"})");
  EXPECT_EQ(base::json::dump(r["files"]), R"({"reason":"pass test_path to check explicit file access","status":"unknown"})");
  EXPECT_EQ(base::json::dump(r["automation"]),
            R"({"reason":"Automation permission is a macOS concept, and the Apple applications it governs are not )"
            R"(present on this platform.","required_for":[],"status":"not_applicable","targets":[]})");
  EXPECT_EQ(base::json::dump(r["calendar"]),
            R"({"reason":"Calendar is a macOS app, with no counterpart on this platform.","required_for":[],)"
            R"("retryable":false,"status":"not_applicable"})");
  EXPECT_EQ(r["reminders"]["reason"], "Reminders is a macOS app, with no counterpart on this platform.");
  EXPECT_EQ(base::json::dump(r["input_control"]),
            R"({"moves_system_cursor":true,"reason":"Windows does not provide a post-event authorization. Korvel's own )"
            R"(control consent is reported under accessibility.","required_for":[],"retryable":false,"status":"not_required"})");
  EXPECT_EQ(r["accessibility"]["status"], "granted");
  EXPECT_EQ(r["screen_recording"]["status"], "granted");
  EXPECT_EQ(r["status"], "ok");
}

TEST(PermissionReport, ConsentAndFiles) {
  const Json denied = report(false, std::string("relative/x"));
  EXPECT_EQ(denied["accessibility"]["status"], "denied");
  EXPECT_EQ(denied["accessibility"]["retryable"], true);
  EXPECT_EQ(denied["screen_recording"]["status"], "denied");
  EXPECT_EQ(base::json::dump(denied["files"]), R"({"reason":"test_path must be absolute","retryable":false,"status":"denied"})");
  peers::TempDir dir("korvel-permissions");
  const Json folder = report(true, dir.path().string());
  EXPECT_EQ(folder["files"]["status"], "granted");
  EXPECT_EQ(folder["files"]["is_directory"], true);
  const Json missing = report(true, (dir / "gone").string());
  EXPECT_EQ(missing["files"]["status"], "denied");
  EXPECT_EQ(missing["files"]["path"], (dir / "gone").string());
  EXPECT_EQ(missing["files"]["retryable"], true);
  const Json cut = report(true, dir.path().string() + std::string("\0/x", 3));
  EXPECT_EQ(cut["files"]["status"], "denied") << "a NUL does not cut the path down to the folder";
  EXPECT_EQ(cut["files"]["reason"], "Invalid argument (os error 22)");
}

TEST(PrivacyPanes, LookupAndOpening) {
  EXPECT_EQ(privacy_settings_uri("microphone"), "ms-settings:privacy-microphone");
  EXPECT_EQ(privacy_settings_uri("camera"), "ms-settings:privacy-webcam");
  EXPECT_EQ(privacy_settings_uri("speech_recognition"), "ms-settings:privacy-speech");
  EXPECT_FALSE(privacy_settings_uri("Microphone"));
  EXPECT_FALSE(privacy_settings_uri("microphone "));
  EXPECT_EQ(open_privacy_pane("Camera").error(), "unknown pane Camera; this platform has: microphone, camera, speech_recognition");
  // This host has no settings pages behind these addresses: the pane cannot be opened.
  EXPECT_EQ(open_privacy_pane("microphone").error(),
            "opening the pane stopped: failed to open settings page ms-settings:privacy-microphone");
}

}  // namespace
