#include "app_lib/lib/system_services.hpp"

#include <fstream>
#include <latch>
#include <thread>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/fs/file.hpp"
#include "platform/known_folders.hpp"
#include "platform/registry.hpp"

namespace {

namespace stdfs = std::filesystem;
namespace lib = app_lib::lib;
using platform::KnownFolders;
using platform::registry::Hive;
using platform::registry::Registry;

class TempFolderTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (stdfs::temp_directory_path() / "korvel-sysserv-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
  }
  void TearDown() override {
    std::error_code ec;
    stdfs::permissions(root_, stdfs::perms::owner_all, stdfs::perm_options::add, ec);
    stdfs::remove_all(root_, ec);
  }
  static std::string read(const stdfs::path& path) {
    auto text = base::fs::read_file(path, 1024);
    return text ? *text : "<" + (text.error().kind == base::fs::ReadFailure::Kind::NotFound
                                     ? std::string("missing")
                                     : text.error().message) +
                              ">";
  }
  stdfs::path root_;
};

// ---- Resources folder ----

TEST_F(TempFolderTest, ResourcesFolderBesideTheExecutable) {
  const stdfs::path exe = root_ / "bin" / "korvel-desktop";
  stdfs::create_directories(exe.parent_path());
  std::ofstream(exe) << "";
  EXPECT_EQ(lib::resources_dir_beside(exe), std::nullopt);

  // Any kind of entry counts, a plain file too.
  std::ofstream(root_ / "bin" / "resources") << "";
  EXPECT_EQ(lib::resources_dir_beside(exe), root_ / "bin" / "resources");
  stdfs::remove(root_ / "bin" / "resources");
  stdfs::create_directory(root_ / "bin" / "resources");
  EXPECT_EQ(lib::resources_dir_beside(exe), root_ / "bin" / "resources");

  // A link whose target is missing has no details to read.
  stdfs::remove(root_ / "bin" / "resources");
  stdfs::create_symlink(root_ / "nowhere", root_ / "bin" / "resources");
  EXPECT_EQ(lib::resources_dir_beside(exe), std::nullopt);

  EXPECT_EQ(lib::resources_dir_beside(std::nullopt), std::nullopt);
  EXPECT_EQ(lib::resources_dir_beside(stdfs::path("korvel-desktop")), std::nullopt);
}

TEST(SystemServices, CurrentExecutableIsTheTestBinary) {
  const auto exe = lib::current_executable_path();
  ASSERT_TRUE(exe.has_value());
  EXPECT_TRUE(exe->is_absolute());
  EXPECT_TRUE(stdfs::exists(*exe));
}

// ---- Account name ----

TEST(SystemServices, AccountNameFromUserThenUsername) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {{{"USER", "ada"}, {"USERNAME", "grace"}}, "ada"},
      {{{"USERNAME", "grace"}}, "grace"},
      {{{"USER", ""}, {"USERNAME", "grace"}}, ""},           // set but empty: USER wins
      {{{"USER", "\xff\xfe"}, {"USERNAME", "grace"}}, "grace"},  // not valid UTF-8
      {{{"USER", "\xff"}, {"USERNAME", "\xc3"}}, ""},
      {{}, ""},
      {{{"USER", "J\xC3\xBCrgen"}}, "J\xC3\xBCrgen"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lib::os_account_name(c.env), c.expected);
  }
}

// ---- Install source ----

TEST(SystemServices, InstallSourceFromTheRegistry) {
  const std::string key = "Software\\Korvel Labs\\Korvel";
  const lib::InstallSourceConfig config{"Korvel Labs", "Korvel"};
  struct Case {
    const char* name;
    std::optional<std::variant<std::u16string, std::uint32_t>> value;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"plain", u"microsoft_store", "microsoft_store"},
      {"blanks around", u" \t microsoft_store\u00A0\n", "microsoft_store"},
      {"letter case", u"Microsoft_Store", "direct"},
      {"other text", u"direct", "direct"},
      {"empty", u"", "direct"},
      {"missing", std::nullopt, "direct"},
      {"dword", std::uint32_t{1}, "direct"},
      {"unpaired surrogate", std::u16string(u"microsoft_store") + char16_t(0xD800), "direct"},
      // 31 units fit the 64-byte buffer with the terminating zero; 32 do not.
      {"31 units", u"microsoft_store" + std::u16string(16, u' '), "microsoft_store"},
      {"32 units", u"microsoft_store" + std::u16string(17, u' '), "direct"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Registry registry;
    if (c.value) {
      if (const auto* text = std::get_if<std::u16string>(&*c.value)) {
        registry.set_string(Hive::CurrentUser, key, "InstallSource", *text);
      } else {
        registry.set_dword(Hive::CurrentUser, key, "InstallSource",
                           std::get<std::uint32_t>(*c.value));
      }
    }
    EXPECT_EQ(lib::read_install_source(config, registry), c.expected);
  }
}

TEST(SystemServices, InstallSourceWithoutPublisherIsDirect) {
  Registry registry;
  registry.set_string(Hive::CurrentUser, "Software\\Korvel", "InstallSource", "microsoft_store");
  registry.set_string(Hive::CurrentUser, "Software\\\\Korvel", "InstallSource",
                      "microsoft_store");
  // The application's own configuration names no publisher.
  EXPECT_EQ(lib::read_install_source(lib::InstallSourceConfig{}, registry), "direct");
  EXPECT_EQ(lib::read_install_source(lib::InstallSourceConfig{"Korvel Labs", std::nullopt},
                                     registry),
            "direct");
  // The value under the user's hive only.
  registry.set_string(Hive::LocalMachine, "Software\\P\\Korvel", "InstallSource",
                      "microsoft_store");
  EXPECT_EQ(lib::read_install_source(lib::InstallSourceConfig{"P", "Korvel"}, registry),
            "direct");
}

// ---- Settings pages ----

TEST(SystemServices, SettingsAddressesAreCheckedBeforeOpening) {
  std::vector<std::string> opened;
  const auto opener = [&opened](std::string_view address) {
    opened.emplace_back(address);
    return true;
  };
  EXPECT_TRUE(lib::open_settings_url("ms-settings:privacy-microphone", opener).has_value());
  EXPECT_TRUE(lib::open_settings_url("ms-settings:", opener).has_value());
  for (const char* refused : {"MS-SETTINGS:privacy", "https://example.com/ms-settings:",
                              "ms-settings", " ms-settings:privacy", "", "file:///etc/passwd"}) {
    const auto result = lib::open_settings_url(refused, opener);
    ASSERT_FALSE(result.has_value()) << refused;
    EXPECT_EQ(result.error(), std::string("refusing to open non-settings URL: ") + refused);
  }
  EXPECT_EQ(opened, (std::vector<std::string>{"ms-settings:privacy-microphone", "ms-settings:"}));

  const auto refused_by_system =
      lib::open_settings_url("ms-settings:sound", [](std::string_view) { return false; });
  ASSERT_FALSE(refused_by_system.has_value());
  EXPECT_EQ(refused_by_system.error(), "failed to open settings page ms-settings:sound");
}

TEST(SystemServices, SettingsPagesHaveNoTargetHere) {
  const auto result = lib::open_settings_url("ms-settings:privacy-microphone");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "failed to open settings page ms-settings:privacy-microphone");
  EXPECT_EQ(lib::open_settings_url("http://x").error(), "refusing to open non-settings URL: http://x");
}

// ---- Marker files ----

class MarkerFilesTest : public TempFolderTest {
 protected:
  void SetUp() override {
    TempFolderTest::SetUp();
    config_ = root_ / "home" / "cfg";
    folders_.emplace(KnownFolders::Env{{"HOME", (root_ / "home").string()},
                                       {"XDG_CONFIG_HOME", config_.string()}});
    app_dir_ = config_ / "ai.korvel.desktop";
  }
  stdfs::path config_;
  stdfs::path app_dir_;
  std::optional<KnownFolders> folders_;
};

TEST_F(MarkerFilesTest, ScreenRecordingMarkerIsWrittenAndRemoved) {
  const stdfs::path marker = app_dir_ / "screen-rec-sidecar-ok";
  lib::write_screen_rec_sidecar_sentinel(*folders_);
  EXPECT_EQ(read(marker), "1");
  // Missing folders were made private.
  struct stat st{};
  ASSERT_EQ(::stat(app_dir_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(config_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // Any earlier content is replaced whole.
  std::ofstream(marker) << "stale content\n";
  lib::write_screen_rec_sidecar_sentinel(*folders_);
  EXPECT_EQ(read(marker), "1");
  EXPECT_EQ(std::distance(stdfs::directory_iterator(app_dir_), stdfs::directory_iterator()), 1);

  lib::remove_screen_rec_sidecar_sentinel(*folders_);
  EXPECT_EQ(read(marker), "<missing>");
  lib::remove_screen_rec_sidecar_sentinel(*folders_);  // missing file: no error
}

TEST_F(MarkerFilesTest, ClearingBothWhenNeitherExistsCreatesTheDataFolder) {
  ASSERT_FALSE(stdfs::exists(app_dir_));
  lib::remove_voice_sidecar_sentinel(*folders_);
  lib::remove_screen_rec_sidecar_sentinel(*folders_);
  EXPECT_TRUE(stdfs::is_directory(app_dir_));
  EXPECT_TRUE(stdfs::is_empty(app_dir_));
}

TEST_F(MarkerFilesTest, VoiceMarkerIsOnlyRemoved) {
  stdfs::create_directories(app_dir_);
  std::ofstream(app_dir_ / "voice-sidecar-ok") << "1";
  std::ofstream(app_dir_ / "screen-rec-sidecar-ok") << "1";
  lib::remove_voice_sidecar_sentinel(*folders_);
  EXPECT_FALSE(stdfs::exists(app_dir_ / "voice-sidecar-ok"));
  EXPECT_TRUE(stdfs::exists(app_dir_ / "screen-rec-sidecar-ok"));
}

TEST_F(MarkerFilesTest, PathsAndTheirErrors) {
  EXPECT_EQ(lib::voice_sidecar_sentinel_path(*folders_), app_dir_ / "voice-sidecar-ok");
  EXPECT_EQ(lib::screen_rec_sidecar_sentinel_path(*folders_), app_dir_ / "screen-rec-sidecar-ok");

  const KnownFolders homeless(KnownFolders::Env{});
  EXPECT_EQ(lib::voice_sidecar_sentinel_path(homeless).error(), "unknown path");
  lib::write_screen_rec_sidecar_sentinel(homeless);  // gives up silently

  // A file where the data folder's parent should be.
  std::ofstream(root_ / "blocked") << "";
  const KnownFolders blocked({{"HOME", (root_ / "home").string()},
                              {"XDG_CONFIG_HOME", (root_ / "blocked").string()}});
  EXPECT_EQ(lib::screen_rec_sidecar_sentinel_path(blocked).error(), "Not a directory");
  lib::write_screen_rec_sidecar_sentinel(blocked);
  lib::remove_screen_rec_sidecar_sentinel(blocked);
  EXPECT_EQ(read(root_ / "blocked"), "");
}

// ---- Register of model downloads ----

TEST(SystemServices, DownloadRegisterFollowsTheDownloads) {
  EXPECT_FALSE(lib::global_name_list_contains("base.en"));
  {
    lib::ModelDownloadRegistration download("base.en");
    EXPECT_TRUE(lib::global_name_list_contains("base.en"));
    EXPECT_FALSE(lib::global_name_list_contains("Base.en"));
    EXPECT_FALSE(lib::global_name_list_contains("base"));
    {
      // A second registration of the same id keeps it listed until both have ended.
      lib::ModelDownloadRegistration again("base.en");
    }
    EXPECT_TRUE(lib::global_name_list_contains("base.en"));

    lib::ModelDownloadRegistration moved(std::move(download));
    EXPECT_TRUE(lib::global_name_list_contains("base.en"));
  }
  EXPECT_FALSE(lib::global_name_list_contains("base.en"));

  // A download that ends with an exception leaves the register too.
  try {
    lib::ModelDownloadRegistration failing("small");
    EXPECT_TRUE(lib::global_name_list_contains("small"));
    throw std::runtime_error("network");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(lib::global_name_list_contains("small"));
}

TEST(SystemServices, DownloadRegisterIsSharedAcrossThreads) {
  std::latch registered(1);
  std::latch checked(1);
  std::thread download([&] {
    lib::ModelDownloadRegistration registration("tiny");
    registered.count_down();
    checked.wait();
  });
  registered.wait();
  EXPECT_TRUE(lib::global_name_list_contains("tiny"));
  checked.count_down();
  download.join();
  EXPECT_FALSE(lib::global_name_list_contains("tiny"));
}

}  // namespace
