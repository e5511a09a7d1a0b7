#include "app_lib/desktop_consent/permission_entries.hpp"

#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

namespace {

namespace consent = app_lib::desktop_consent;

TEST(PermissionEntries, ConsentEntriesFollowTheSwitch) {
  const auto granted = consent::InputConsent{true, 1, 3};
  const auto denied = consent::InputConsent{false, 1, 3};
  EXPECT_EQ(consent::control_status_of(granted)["status"], "granted");
  EXPECT_EQ(consent::control_status_of(denied)["status"], "denied");
  EXPECT_EQ(consent::control_status_of(std::nullopt)["status"], "denied");
  EXPECT_EQ(consent::screen_status_of(std::nullopt)["status"], "denied");
  EXPECT_EQ(consent::screen_status_of(granted).dump(),
            R"({"reason":"The user has allowed Korvel to see this computer's screen.",)"
            R"("required_for":["agent-initiated screenshots"],"retryable":true,"status":"granted"})");
  EXPECT_EQ(consent::control_status_of(granted)["required_for"],
            (nlohmann::json{"focused text inspection", "synthetic click, paste, and copy", "browser tab listing"}));
  EXPECT_TRUE(consent::control_status_of(denied)["reason"].get<std::string>().find(
                  "with the switch called \"Let agents control this PC\" - the same switch that governs screen "
                  "capture.") != std::string::npos);
}

TEST(PermissionEntries, PathAccess) {
  EXPECT_EQ(consent::check_path_access(std::nullopt).dump(),
            R"({"reason":"pass test_path to check explicit file access","status":"unknown"})");
  EXPECT_EQ(consent::check_path_access("docs/a.txt").dump(),
            R"({"reason":"test_path must be absolute","retryable":false,"status":"denied"})");
  const auto dir = std::filesystem::temp_directory_path().string();
  EXPECT_EQ(consent::check_path_access(dir).dump(),
            R"({"is_directory":true,"path":")" + dir + R"(","retryable":false,"status":"granted"})");
  EXPECT_EQ(consent::check_path_access("/no/such/entry").dump(),
            R"j({"path":"/no/such/entry","reason":"No such file or directory (os error 2)","retryable":true,)j"
            R"j("status":"denied"})j");
  // A share is not touched, even to learn whether it is there.
  const std::vector<app_lib::desktop_paths::MountEntry> mounts = {{"/", "ext4"}, {"/mnt/team", "nfs4"}};
  EXPECT_EQ(consent::check_path_access("/mnt/team/no-such/plan.ods", mounts).dump(),
            R"({"path":"/mnt/team/no-such/plan.ods","reason":"plan.ods is a file on a network share, which Korvel )"
            R"(does not probe; open or reveal it to find out","retryable":false,"status":"unknown"})");
  EXPECT_EQ(consent::check_path_access(dir, mounts)["status"], "granted");
}

}  // namespace
