// The browser catalogue's lookups, the manifest and where it is written, and the request log.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "app_lib/companion_core/korvel_browser/catalogue.hpp"
#include "app_lib/companion_core/korvel_browser/default_browser.hpp"
#include "app_lib/companion_core/korvel_browser/registration.hpp"
#include "app_lib/companion_core/korvel_browser/request_log.hpp"
#include "base/async/clock.hpp"
#include "base/fs/file.hpp"
#include "peers/log_capture.hpp"

namespace korvel_browser_catalogue_test {

namespace kb = app_lib::companion_core::korvel_browser;
namespace reg = kb::registration;
namespace log = kb::request_log;
namespace fs = std::filesystem;
using kb::BrowserId;
using nlohmann::json;

fs::path fresh_dir(const char* name) {
  auto dir = fs::temp_directory_path() / (std::string(name) + "-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

TEST(BrowserCatalogue, NamesMatchOnlyApplicationNamesOfBrowsersWithAnExecutable) {
  struct Case {
    const char* name;
    std::optional<BrowserId> row;
  };
  for (const Case& c : {Case{"google chrome", BrowserId::chrome}, Case{"GOOGLE CHROME", BrowserId::chrome},
                        Case{"Chrome", std::nullopt}, Case{"Safari", std::nullopt}, Case{"Dia", std::nullopt},
                        Case{"Arc", BrowserId::arc}, Case{"Chromium", BrowserId::chromium}, Case{"", std::nullopt},
                        Case{"Brave Browser", BrowserId::brave}}) {
    const auto* row = kb::find_browser(c.name);
    EXPECT_EQ(row ? std::optional(row->id) : std::nullopt, c.row) << c.name;
  }
  EXPECT_FALSE(kb::is_served(kb::descriptor(BrowserId::chromium)));  // no Windows publisher
  EXPECT_TRUE(kb::is_served(kb::descriptor(BrowserId::arc)));
  EXPECT_EQ(kb::browser_for_executable("/usr/lib/chromium/chromium")->id, BrowserId::chromium);
  EXPECT_EQ(kb::browser_for_executable("/somewhere/msedge")->id, BrowserId::edge);
  EXPECT_EQ(kb::browser_for_executable("/usr/bin/firefox"), nullptr);
}

TEST(BrowserCatalogue, UserDataFoldersOnWindowsAndInstalledBrowsersHere) {
  const fs::path local = fresh_dir("korvel-catalogue");
  EXPECT_FALSE(kb::user_data_folder(kb::descriptor(BrowserId::chrome), local));
  fs::create_directories(local / "Google" / "Chrome" / "User Data");
  EXPECT_EQ(kb::user_data_folder(kb::descriptor(BrowserId::chrome), local), local / "Google" / "Chrome" / "User Data");
  fs::create_directories(local / "Packages" / "thebrowsercompany.arc_abc" / "LocalCache" / "Local" / "Arc" / "User Data");
  EXPECT_TRUE(kb::user_data_folder(kb::descriptor(BrowserId::arc), local));
  EXPECT_FALSE(kb::user_data_folder(kb::descriptor(BrowserId::dia), local));

  const fs::path config = local / "config";
  fs::create_directories(config / "chromium");
  fs::create_directories(config / "BraveSoftware" / "Brave-Browser");
  fs::create_directories(config / "unknown-browser");
  std::vector<BrowserId> installed;
  for (const auto* row : kb::installed_browsers_in(config)) installed.push_back(row->id);
  EXPECT_EQ(installed, (std::vector<BrowserId>{BrowserId::chromium, BrowserId::brave}));
  fs::remove_all(local);
}

TEST(ManifestRegistration, TheManifestAndTheWindowsKeys) {
  EXPECT_EQ(reg::manifest_text("/opt/korvel/korvel-desktop", {"abc"}),
            "{\n  \"allowed_origins\": [\n    \"chrome-extension://abc/\"\n  ],\n  \"description\": \"Korvel browser "
            "bridge\",\n  \"name\": \"app.korvel.browser_bridge\",\n  \"path\": \"/opt/korvel/korvel-desktop\",\n  "
            "\"type\": \"stdio\"\n}");
  EXPECT_NE(reg::firefox_manifest_text("/x").find("\"allowed_extensions\": [\n    \"browser@korvel.app\"\n  ]"),
            std::string::npos);
  EXPECT_EQ(reg::registry_key_paths("h"),
            (std::vector<std::string>{"Software\\Google\\Chrome\\NativeMessagingHosts\\h",
                                      "Software\\Chromium\\NativeMessagingHosts\\h",
                                      "Software\\Microsoft\\Edge\\NativeMessagingHosts\\h",
                                      "Software\\BraveSoftware\\Brave-Browser\\NativeMessagingHosts\\h"}));
}

TEST(ManifestRegistration, WritesWhereEachInstalledBrowserLooksAndRewritesOnlyWhatChanged) {
  const fs::path root = fresh_dir("korvel-registration");
  const fs::path folder = root / "data" / "korvel-browser";
  reg::RegistrationOptions options;
  options.executable = "/opt/korvel/korvel-desktop";
  options.config_home = root / "config";
  options.home = root / "home";
  options.user_data_folders = {folder / "profile"};
  fs::create_directories(root / "config" / "chromium");
  fs::create_directories(root / "config" / "google-chrome");
  fs::create_directories(root / "home" / ".mozilla");

  // Under a umask that takes nothing away, the folders made for the manifests are still private.
  const mode_t umask_before = ::umask(0);
  const auto registered = reg::register_native_host(folder, options);
  ::umask(umask_before);
  ASSERT_TRUE(registered) << registered.error();
  for (const fs::path made : {root / "data", folder, root / "config/chromium/NativeMessagingHosts",
                              root / "config/google-chrome/NativeMessagingHosts", folder / "profile/NativeMessagingHosts",
                              root / "home/.mozilla/native-messaging-hosts"}) {
    struct stat st {};
    ASSERT_EQ(::stat(made.c_str(), &st), 0) << made;
    EXPECT_EQ(st.st_mode & 07777, 0700u) << made;
  }
  const std::string name = std::string(reg::kHostName) + ".json";
  const std::vector<fs::path> chromium_family = {folder / name, root / "config/chromium/NativeMessagingHosts" / name,
                                                 root / "config/google-chrome/NativeMessagingHosts" / name,
                                                 folder / "profile/NativeMessagingHosts" / name};
  for (const auto& path : chromium_family)
    EXPECT_EQ(*base::fs::read_file(path, 1 << 20), reg::manifest_text("/opt/korvel/korvel-desktop")) << path;
  EXPECT_EQ(*base::fs::read_file(root / "home/.mozilla/native-messaging-hosts" / name, 1 << 20),
            reg::firefox_manifest_text("/opt/korvel/korvel-desktop"));
  EXPECT_FALSE(fs::exists(root / "config/microsoft-edge"));  // not installed: left alone

  // A second call with nothing changed writes nothing (the files keep their inodes).
  struct stat before {};
  ::stat(chromium_family[1].c_str(), &before);
  ASSERT_TRUE(reg::register_native_host(folder, options));
  struct stat after {};
  ::stat(chromium_family[1].c_str(), &after);
  EXPECT_EQ(before.st_ino, after.st_ino);
  // A moved executable rewrites the path; no temporary file stays behind.
  options.executable = "/opt/korvel-2/korvel-desktop";
  ASSERT_TRUE(reg::register_native_host(folder, options));
  EXPECT_EQ(*base::fs::read_file(chromium_family[1], 1 << 20), reg::manifest_text("/opt/korvel-2/korvel-desktop"));
  for (auto& entry : fs::recursive_directory_iterator(root))
    EXPECT_FALSE(entry.path().filename().string().ends_with(".tmp")) << entry.path();

  // A place that cannot be written is named; the others are still written.
  fs::remove_all(root / "config/chromium/NativeMessagingHosts");
  std::ofstream(root / "config/chromium/NativeMessagingHosts") << "a file";
  options.executable = "/opt/korvel-3/korvel-desktop";
  auto failed = reg::register_native_host(folder, options);
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().find("chromium/NativeMessagingHosts"), std::string::npos) << failed.error();
  EXPECT_EQ(*base::fs::read_file(chromium_family[2], 1 << 20), reg::manifest_text("/opt/korvel-3/korvel-desktop"));
  fs::remove_all(root);
}

TEST(RequestLog, RefusalCodesAndOutcomeLabels) {
  struct Case {
    const char* error;
    const char* label;
  };
  base::async::ManualClock clock;
  for (const Case& c : {Case{"consent_required", "refused:consent_required"},
                        Case{"consent_required.", "failed"},
                        Case{"internal_page: chrome://settings", "refused:internal_page"},
                        Case{"the Korvel browser's extension has an update waiting, soon", "refused:update_waiting"},
                        Case{"oops consent_required", "failed"}}) {
    log::RequestLogEntry entry(clock, "tabs", 1, json::object());
    entry.set_outcome(std::unexpected(std::string(c.error)), 0, std::nullopt);
    EXPECT_EQ(log::outcome_label(*entry.outcome()), c.label) << c.error;
  }
}

TEST(RequestLog, StepsCountValueFieldsAndRefusalsOfUnverifiedSteps) {
  peers::LogCapture logs;
  base::async::ManualClock clock;
  {
    log::RequestLogEntry entry(clock, "steps", 7,
                               {{"steps", json::array({{{"fill", "a"}}, {{"click", 1}}, {{"fill", "b"}}, 3})}});
    EXPECT_EQ(entry.fields(), 2u);
    entry.set_sent("Google Chrome", 40);
    clock.advance(std::chrono::milliseconds(12));
    entry.set_outcome(json{{"results", json::array({{{"status", "verified"}, {"reason", "consent_required"}},
                                                    {{"status", "failed"}, {"reason", "consent_required: asked"}},
                                                    {{"reason", "internal_page"}},
                                                    {{"reason", "internal_pages"}}})}},
                      90, json{{"ms", 3}});
    EXPECT_EQ(entry.step_refusals(), (std::vector<std::pair<std::string, std::uint64_t>>{{"consent_required", 1},
                                                                                        {"internal_page", 1}}));
  }
  EXPECT_EQ(logs.count(R"(korvel browser: steps #7 12 ms ok extension {"ms":3})"), 1);
  EXPECT_EQ(logs.count("browser_ext_call op=steps browser=chrome bytes_out=40 bytes_in=90 ms=12 fields=2 status=ok "
                       "step_refusals=consent_required:1,internal_page:1"),
            1);
  {
    log::RequestLogEntry never_sent(clock, "tabs", 8, json::object());
  }
  {
    log::OperationTimer timer(clock, "open");
    clock.advance(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(logs.records().size(), 3u);
  EXPECT_EQ(logs.count("korvel browser: operation open 5 ms failed (waited 5 ms behind another operation, 0 ms to "
                       "connect)"),
            1);
}

}  // namespace korvel_browser_catalogue_test

namespace korvel_browser_default_browser_test {

namespace kb = app_lib::companion_core::korvel_browser;
namespace fs = std::filesystem;

TEST(DefaultBrowser, TheDesktopsWebLinkHandlerNamesTheBrowser) {
  const fs::path root = fs::temp_directory_path() / ("korvel-default-browser-" + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::create_directories(root / "config");
  fs::create_directories(root / "data" / "applications");
  kb::DesktopFolders folders{{root / "config"}, {root / "data"}};
  EXPECT_EQ(kb::default_browser_entry(folders), std::nullopt);

  std::ofstream(root / "data/applications/mimeapps.list") << "[Default Applications]\nx-scheme-handler/https=firefox.desktop\n";
  std::ofstream(root / "config/mimeapps.list")
      << "[Added Associations]\nx-scheme-handler/https=other.desktop\n[Default Applications]\n"
         "x-scheme-handler/https = chromium.desktop;firefox.desktop;\n";
  EXPECT_EQ(kb::default_browser_entry(folders), "chromium.desktop");  // the user's list first
  EXPECT_EQ(kb::browser_of_entry("chromium.desktop", folders), kb::BrowserId::chromium);

  std::ofstream(root / "data/applications/vivaldi.desktop") << "[Desktop Entry]\nName=Vivaldi\n";
  std::ofstream(root / "data/applications/my-edge.desktop") << "[Desktop Entry]\nName=microsoft edge\n";
  EXPECT_EQ(kb::browser_of_entry("vivaldi.desktop", folders), std::nullopt);
  EXPECT_EQ(kb::browser_of_entry("my-edge.desktop", folders), kb::BrowserId::edge);
  const std::vector<std::pair<std::string, std::optional<kb::BrowserId>>> names = {
      {"brave", kb::BrowserId::brave},  // short names too
      {"chrome", kb::BrowserId::chrome},
      {" \tGoogle Chrome\n", kb::BrowserId::chrome},
      {"GOOGLE CHROME", kb::BrowserId::chrome},
      {"Microsoft Edge", kb::BrowserId::edge},
      {"Safari", std::nullopt},  // no program on this side
      {"Dia", std::nullopt},
      {"Google  Chrome", std::nullopt},
  };
  for (const auto& [name, want] : names) EXPECT_EQ(kb::find_browser_by_name(name), want) << name;
  fs::remove_all(root);
}

}  // namespace korvel_browser_default_browser_test
