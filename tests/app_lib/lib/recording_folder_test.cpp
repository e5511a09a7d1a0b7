#include <gtest/gtest.h>

#include <fstream>

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "base/fs/file.hpp"
#include "base/json/text.hpp"
#include "app_lib/lib/recording_folder.hpp"
#include "platform/known_folders.hpp"
#include "shell/app.hpp"

namespace {

namespace lib = app_lib::lib;
namespace stdfs = std::filesystem;
using lib::ScreenRecordingSettings;

constexpr const char* kEvent = "screen-recording-settings-changed";

shell::Context context() {
  shell::Context ctx;
  ctx.config.identifier = "example.test.desktop";
  return ctx;
}

class RecordingFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (stdfs::temp_directory_path() / "korvel-recfolder-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    stdfs::create_directories(root_ / "home");
    folders_.emplace(platform::KnownFolders::Env{{"HOME", (root_ / "home").string()},
                                                 {"XDG_CONFIG_HOME", (root_ / "config").string()},
                                                 {"XDG_DATA_HOME", (root_ / "data").string()}});
    for (const char* label : {"main", "display-1", "setup", "pin-ab12"}) {
      shell::WindowOptions o;
      o.label = label;
      ASSERT_TRUE(app_.create_window(o));
    }
  }
  void TearDown() override {
    std::error_code ec;
    stdfs::remove_all(root_, ec);
  }

  stdfs::path settings_file() const { return root_ / "data" / "example.test.desktop" / "screen-recording-settings.json"; }
  stdfs::path default_folder() const { return root_ / "home" / "Downloads" / "Korvel" / "Recordings"; }
  void write_settings(std::string_view content) {
    stdfs::create_directories(settings_file().parent_path());
    std::ofstream(settings_file(), std::ios::binary) << content;
  }
  std::string settings_content() const { return base::fs::read_file(settings_file(), 1 << 20).value(); }
  stdfs::path make_folder(const std::string& name) {
    stdfs::create_directories(root_ / name);
    return root_ / name;
  }
  std::size_t events(const char* label = "main") const {
    std::size_t n = 0;
    for (const auto& e : app_.page_events(label)) {
      if (e.name == kEvent) {
        EXPECT_EQ(e.payload, "null");
        ++n;
      }
    }
    return n;
  }
  std::expected<stdfs::path, std::string> effective() const { return lib::read_recording_folder_setting(app_, *folders_); }

  stdfs::path root_;
  std::optional<platform::KnownFolders> folders_;
  shell::App app_{context()};
};

TEST_F(RecordingFolderTest, NoFileMeansTheDefaultFolder) {
  const auto settings = lib::recording_folder_settings(app_, *folders_);
  ASSERT_TRUE(settings) << settings.error();
  EXPECT_EQ(settings->directory, default_folder().string());
  EXPECT_EQ(settings->default_directory, default_folder().string());
  EXPECT_FALSE(stdfs::exists(default_folder()));  // not created here
  EXPECT_EQ(base::json::dump(lib::to_json(*settings)),
            fmt::format(R"({{"directory":"{0}","defaultDirectory":"{0}"}})", default_folder().string()));
}

TEST_F(RecordingFolderTest, ReadsTheStoredFileStrictly) {
  const std::string damaged(lib::kRecordingSettingDamaged);
  const std::string newer(lib::kRecordingSettingNewerVersion);
  const std::string rule(lib::kRecordingPathRuleMessage);
  const std::string dflt = default_folder().string();
  struct Case {
    std::string content;
    std::expected<std::string, std::string> result;
  };
  const std::vector<Case> cases = {
      {R"({"version":1})", dflt},
      {R"({"version":1,"directory":null})", dflt},
      {R"({"directory":"/gone/videos","version":1})", "/gone/videos"},  // need not exist
      {" \t\r\n{\"version\":1,\"directory\":\"/a\\\\b\"} \r\n\t", "/a\\b"},
      {R"([1,"/gone/videos"])", "/gone/videos"},
      {R"([1,null])", dflt},
      {R"({"version":0,"directory":"/x"})", std::unexpected(newer)},
      {R"({"version":2,"directory":"/x"})", std::unexpected(newer)},
      {R"({"version":4294967295})", std::unexpected(newer)},
      {R"({"version":1,"directory":"videos"})", std::unexpected(rule)},
      {R"({"version":1,"directory":"C:\\Videos"})", std::unexpected(rule)},
      {R"({"version":1,"directory":"/a\tb"})", std::unexpected(rule)},
      {"", std::unexpected(damaged)},
      {"   ", std::unexpected(damaged)},
      {"{}", std::unexpected(damaged)},
      {R"([1])", std::unexpected(damaged)},
      {R"([1,null,null])", std::unexpected(damaged)},
      {R"({"version":1,"directory":null,"extra":true})", std::unexpected(damaged)},
      {R"({"version":"1"})", std::unexpected(damaged)},
      {R"({"version":1.0})", std::unexpected(damaged)},
      {R"({"version":-1})", std::unexpected(damaged)},
      {R"({"version":4294967296})", std::unexpected(damaged)},
      {R"({"version":1,"version":1})", std::unexpected(damaged)},
      {R"({"version":1,"directory":5})", std::unexpected(damaged)},
      {R"({"version":1} x)", std::unexpected(damaged)},
      {R"({"version":1}{})", std::unexpected(damaged)},
      {"\xEF\xBB\xBF{\"version\":1}", std::unexpected(damaged)},
      {"null", std::unexpected(damaged)},
  };
  for (const auto& c : cases) {
    write_settings(c.content);
    const auto got = effective();
    if (c.result) {
      ASSERT_TRUE(got) << c.content << " -> " << got.error();
      EXPECT_EQ(got->string(), *c.result) << c.content;
    } else {
      ASSERT_FALSE(got) << c.content;
      EXPECT_EQ(got.error(), c.result.error()) << c.content;
      EXPECT_EQ(lib::recording_folder_settings(app_, *folders_).error(), c.result.error());
    }
  }
}

TEST_F(RecordingFolderTest, PathServiceAndReadFailures) {
  stdfs::create_directories(settings_file());  // a folder where the file should be
  EXPECT_EQ(effective().error(), "Cannot read the recording folder setting: " + base::fs::system_error_text(EISDIR));

  const platform::KnownFolders nothing(platform::KnownFolders::Env{});
  EXPECT_EQ(lib::read_recording_folder_setting(app_, nothing).error(), "unknown path");
  EXPECT_EQ(lib::default_recording_folder(nothing).error(), "Cannot find your Downloads folder: unknown path");

  // The settings file resolves, the Downloads folder does not.
  const platform::KnownFolders data_only(platform::KnownFolders::Env{{"XDG_DATA_HOME", (root_ / "other").string()}});
  EXPECT_EQ(lib::recording_folder_settings(app_, data_only).error(), "Cannot find your Downloads folder: unknown path");
}

TEST_F(RecordingFolderTest, FolderPathRule) {
  const std::string rule(lib::kRecordingPathRuleMessage);
  struct Case {
    std::string path;
    bool ok;
  };
  std::string accented = "/";
  while (accented.size() + 2 <= 4096) accented += "\xC3\xA9";
  const std::vector<Case> cases = {
      {"/home/ana/Videos", true},
      {"/", true},
      {"/" + std::string(4095, 'a'), true},
      {"/" + std::string(4096, 'a'), false},
      {accented, true},
      {accented + "\xC3\xA9", false},
      {"", false},
      {"Videos", false},
      {"C:Videos", false},
      {"C:\\Videos", false},
      {"\\Videos", false},
      {"\\\\server\\share", false},
      {"/a\tb", false},
      {"/a\nb", false},
      {"/a\x7F", false},
      {"/a\xC2\x85", false},  // U+0085
      {"/a\xC2\xA0", true},   // U+00A0 is printable
  };
  for (const auto& c : cases) {
    const auto got = lib::check_recording_folder_path(c.path);
    EXPECT_EQ(got.has_value(), c.ok) << c.path.substr(0, 40) << " (" << c.path.size() << ")";
    if (!got) {
      EXPECT_EQ(got.error(), rule);
    }
  }
}

TEST_F(RecordingFolderTest, SavingAFolderStoresItExactlyAndAnnounces) {
  const auto folder = make_folder("rec\\with backslash");
  const auto saved = lib::save_recording_folder(app_, *folders_, folder.string());
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(*saved, (ScreenRecordingSettings{folder.string(), default_folder().string()}));

  std::string escaped = folder.string();
  for (std::size_t i = 0; (i = escaped.find('\\', i)) != std::string::npos; i += 2) escaped.insert(i, "\\");
  EXPECT_EQ(settings_content(), R"({"version":1,"directory":")" + escaped + R"("})");
  EXPECT_EQ(events("main"), 1u);
  EXPECT_EQ(events("pin-ab12"), 1u);  // every window hears of it

  // The probe left nothing behind.
  EXPECT_TRUE(stdfs::is_empty(folder));
  EXPECT_EQ(effective().value(), folder);
}

TEST_F(RecordingFolderTest, SavingNoneClearsAndRepairsADamagedFile) {
  write_settings("not json");
  EXPECT_EQ(effective().error(), lib::kRecordingSettingDamaged);
  const auto saved = lib::save_recording_folder(app_, *folders_, std::nullopt);
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(settings_content(), R"({"version":1,"directory":null})");
  EXPECT_EQ(saved->directory, default_folder().string());
  EXPECT_EQ(events(), 1u);
}

TEST_F(RecordingFolderTest, RefusedFoldersLeaveTheOldSetting) {
  const auto kept = make_folder("kept");
  ASSERT_TRUE(lib::save_recording_folder(app_, *folders_, kept.string()));
  const auto before = settings_content();
  std::ofstream(root_ / "file.txt") << "x";

  struct Case {
    std::string folder;
    std::string error;
  };
  const std::vector<Case> cases = {
      {(root_ / "file.txt").string(), std::string(lib::kRecordingFolderUnavailable)},
      {(root_ / "missing").string(), std::string(lib::kRecordingFolderUnavailable)},
      {"relative/folder", std::string(lib::kRecordingPathRuleMessage)},
      {"C:\\Videos", std::string(lib::kRecordingPathRuleMessage)},
      {"", std::string(lib::kRecordingPathRuleMessage)},
      {kept.string() + "\t", std::string(lib::kRecordingPathRuleMessage)},
  };
  for (const auto& c : cases) {
    const auto got = lib::save_recording_folder(app_, *folders_, c.folder);
    ASSERT_FALSE(got) << c.folder;
    EXPECT_EQ(got.error(), c.error) << c.folder;
  }
  if (stdfs::is_directory("/proc/self")) {  // no one may create files there, not even root
    const auto got = lib::save_recording_folder(app_, *folders_, std::string("/proc/self"));
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().starts_with("Cannot save recordings in this folder: ")) << got.error();
  }
  EXPECT_EQ(settings_content(), before);
  EXPECT_EQ(events(), 1u);  // only the first save was announced
}

TEST_F(RecordingFolderTest, UnwritableFolderGivesTheSystemText) {
  if (::geteuid() == 0) GTEST_SKIP() << "root may write anywhere";
  const auto locked = make_folder("locked");
  stdfs::permissions(locked, stdfs::perms::owner_read | stdfs::perms::owner_exec);
  const auto got = lib::save_recording_folder(app_, *folders_, locked.string());
  stdfs::permissions(locked, stdfs::perms::owner_all);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "Cannot save recordings in this folder: " + base::fs::system_error_text(EACCES));
  EXPECT_FALSE(stdfs::exists(settings_file()));
}

TEST_F(RecordingFolderTest, SettingsFileThatCannotBeWritten) {
  stdfs::create_directories(root_ / "data");
  std::ofstream(root_ / "data" / "example.test.desktop") << "a file, not a folder";
  const auto got = lib::save_recording_folder(app_, *folders_, std::nullopt);
  ASSERT_FALSE(got);
  EXPECT_FALSE(got.error().empty());
  EXPECT_EQ(events(), 0u);
}

TEST_F(RecordingFolderTest, OnlyMainAndOverlaysMayChangeIt) {
  const auto folder = make_folder("videos");
  for (const char* label : {"setup", "pin-ab12", "Main", "displays"}) {
    EXPECT_EQ(lib::set_recording_folder(app_, *folders_, label, folder.string()).error(),
              lib::kRecordingSettingsWindowOnly)
        << label;
    EXPECT_EQ(lib::choose_recording_folder(app_, *folders_, label).error(), lib::kRecordingSettingsWindowOnly);
  }
  EXPECT_FALSE(stdfs::exists(settings_file()));
  const auto from_overlay = lib::set_recording_folder(app_, *folders_, "display-1", folder.string());
  ASSERT_TRUE(from_overlay) << from_overlay.error();
  EXPECT_EQ(from_overlay->directory, folder.string());
  EXPECT_TRUE(lib::set_recording_folder(app_, *folders_, "main", std::nullopt));
  EXPECT_EQ(settings_content(), R"({"version":1,"directory":null})");
}

TEST_F(RecordingFolderTest, ChoosingInTheFolderDialog) {
  std::vector<shell::DialogRequest> requests;
  std::optional<stdfs::path> answer;
  app_.set_dialog_picker([&](const shell::DialogRequest& r) {
    requests.push_back(r);
    return answer;
  });

  // Cancelled: null, nothing saved or announced.
  const auto cancelled = lib::choose_recording_folder(app_, *folders_, "main");
  ASSERT_TRUE(cancelled) << cancelled.error();
  EXPECT_FALSE(cancelled->has_value());
  EXPECT_EQ(lib::recording_folder_payload(*cancelled), nullptr);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].kind, shell::DialogRequest::Kind::PickFolder);
  EXPECT_EQ(requests[0].title, "Save Korvel recordings in");
  EXPECT_EQ(requests[0].default_path, default_folder());
  EXPECT_EQ(requests[0].parent_window, std::optional<std::string>("main"));
  EXPECT_TRUE(requests[0].filters.empty());
  EXPECT_FALSE(stdfs::exists(settings_file()));
  EXPECT_EQ(events(), 0u);

  // Chosen: saved and answered.
  answer = make_folder("chosen");
  const auto chosen = lib::choose_recording_folder(app_, *folders_, "display-1");
  ASSERT_TRUE(chosen) << chosen.error();
  ASSERT_TRUE(chosen->has_value());
  EXPECT_EQ((*chosen)->directory, answer->string());
  EXPECT_EQ(lib::recording_folder_payload(*chosen), lib::to_json(**chosen));
  EXPECT_EQ(events(), 1u);

  // The next dialog opens in the stored folder; a damaged file falls back to the default.
  answer.reset();
  ASSERT_TRUE(lib::choose_recording_folder(app_, *folders_, "main"));
  EXPECT_EQ(requests.back().default_path, root_ / "chosen");
  write_settings("{");
  ASSERT_TRUE(lib::choose_recording_folder(app_, *folders_, "main"));
  EXPECT_EQ(requests.back().default_path, default_folder());

  // A chosen folder the save refuses answers the save's error.
  answer = root_ / "vanished";
  EXPECT_EQ(lib::choose_recording_folder(app_, *folders_, "main").error(), lib::kRecordingFolderUnavailable);
}

TEST_F(RecordingFolderTest, NoStartingFolderMeansNoDialog) {
  int shown = 0;
  app_.set_dialog_picker([&](const shell::DialogRequest&) {
    ++shown;
    return std::optional<stdfs::path>();
  });
  const platform::KnownFolders nothing(platform::KnownFolders::Env{});
  EXPECT_EQ(lib::choose_recording_folder(app_, nothing, "main").error(),
            "Cannot find your Downloads folder: unknown path");
  EXPECT_EQ(shown, 0);
}

}  // namespace
