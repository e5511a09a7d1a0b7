#include "platform/known_folders.hpp"

#include <fstream>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

namespace stdfs = std::filesystem;
using platform::KnownFolder;
using platform::KnownFolders;

class KnownFoldersTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (stdfs::temp_directory_path() / "korvel-folders-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    home_ = root_ / "home";
    stdfs::create_directories(home_);
  }
  void TearDown() override {
    std::error_code ec;
    stdfs::remove_all(root_, ec);
  }
  static mode_t mode_of(const stdfs::path& path) {
    struct stat st{};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0);
    return st.st_mode & 07777;
  }

  stdfs::path root_;
  stdfs::path home_;
};

TEST_F(KnownFoldersTest, MapsToXdgFoldersWithHomeFallbacks) {
  const KnownFolders defaults({{"HOME", home_.string()}});
  EXPECT_EQ(defaults.get(KnownFolder::Profile), home_);
  EXPECT_EQ(defaults.get(KnownFolder::RoamingAppData), home_ / ".config");
  EXPECT_EQ(defaults.get(KnownFolder::LocalAppData), home_ / ".local" / "share");
  EXPECT_EQ(defaults.get(KnownFolder::Downloads), home_ / "Downloads");

  const KnownFolders xdg({{"HOME", home_.string()},
                          {"XDG_CONFIG_HOME", (root_ / "cfg").string()},
                          {"XDG_DATA_HOME", (root_ / "data").string()}});
  EXPECT_EQ(xdg.get(KnownFolder::RoamingAppData), root_ / "cfg");
  EXPECT_EQ(xdg.get(KnownFolder::LocalAppData), root_ / "data");

  // Relative and empty values are ignored.
  const KnownFolders relative({{"HOME", home_.string()},
                               {"XDG_CONFIG_HOME", "cfg"},
                               {"XDG_DATA_HOME", ""}});
  EXPECT_EQ(relative.get(KnownFolder::RoamingAppData), home_ / ".config");
  EXPECT_EQ(relative.get(KnownFolder::LocalAppData), home_ / ".local" / "share");

  const KnownFolders homeless(KnownFolders::Env{{"HOME", "relative/home"}});
  EXPECT_EQ(homeless.get(KnownFolder::Profile), std::nullopt);
  EXPECT_EQ(homeless.get(KnownFolder::RoamingAppData), std::nullopt);
  EXPECT_EQ(homeless.get(KnownFolder::Downloads), std::nullopt);
}

TEST_F(KnownFoldersTest, DownloadsComesFromUserDirs) {
  const auto config = root_ / "cfg";
  stdfs::create_directories(config);
  std::ofstream(config / "user-dirs.dirs")
      << "# written by xdg-user-dirs-update\n"
         "XDG_DESKTOP_DIR=\"$HOME/Desktop\"\n"
         "XDG_DOWNLOAD_DIR=\"$HOME/T\xC3\xA9l\xC3\xA9" "chargements\"\n"
         "XDG_MUSIC_DIR=\"$HOME/Music\"\n";
  const KnownFolders folders({{"HOME", home_.string()}, {"XDG_CONFIG_HOME", config.string()}});
  EXPECT_EQ(folders.get(KnownFolder::Downloads), home_ / "T\xC3\xA9l\xC3\xA9" "chargements");
}

TEST_F(KnownFoldersTest, UserDirsLines) {
  const stdfs::path home = "/home/u";
  struct Case {
    std::string text;
    std::optional<stdfs::path> expected;
  };
  const Case cases[] = {
      {"XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n", home / "Downloads"},
      {"  XDG_DOWNLOAD_DIR = \"/srv/dl\"", stdfs::path("/srv/dl")},
      {"XDG_DOWNLOAD_DIR=\"$HOME/\"", home},
      {"XDG_DOWNLOAD_DIR=\"$HOME\"", home},
      {"XDG_DOWNLOAD_DIR=\"$HOME/with \\\"quote\\\"\"", home / "with \"quote\""},
      {"XDG_DOWNLOAD_DIR=\"/a\"\nXDG_DOWNLOAD_DIR=\"/b\"", stdfs::path("/b")},
      {"#XDG_DOWNLOAD_DIR=\"/a\"", std::nullopt},
      {"XDG_DOWNLOAD_DIR=\"relative/dl\"", std::nullopt},
      {"XDG_DOWNLOAD_DIR=\"$HOMEBOY/x\"", std::nullopt},
      {"XDG_DOWNLOAD_DIRS=\"/a\"", std::nullopt},
      {"XDG_DOWNLOAD_DIR=/unquoted", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(platform::parse_user_dirs(c.text, "XDG_DOWNLOAD_DIR", home), c.expected) << c.text;
  }
}

TEST_F(KnownFoldersTest, RuntimeFolderIsPrivate) {
  const auto tmp = root_ / "tmp";
  stdfs::create_directories(tmp);
  const auto fallback = home_ / ".cache" / "korvel-runtime";

  // No XDG_RUNTIME_DIR: the fallback under the home folder is created 0700; TMPDIR, shared
  // with other users, is never used.
  const KnownFolders plain({{"HOME", home_.string()}, {"TMPDIR", tmp.string()}});
  ASSERT_EQ(plain.get(KnownFolder::RuntimeDir), fallback);
  EXPECT_EQ(mode_of(fallback), 0700u);

  // A fallback of ours with loose bits is tightened.
  ASSERT_EQ(::chmod(fallback.c_str(), 0755), 0);
  ASSERT_EQ(plain.get(KnownFolder::RuntimeDir), fallback);
  EXPECT_EQ(mode_of(fallback), 0700u);

  // A private XDG_RUNTIME_DIR is used as it is; a shared one is not.
  const auto xdg = root_ / "run";
  stdfs::create_directories(xdg);
  ASSERT_EQ(::chmod(xdg.c_str(), 0700), 0);
  const KnownFolders with_xdg({{"XDG_RUNTIME_DIR", xdg.string()}, {"HOME", home_.string()}, {"TMPDIR", tmp.string()}});
  EXPECT_EQ(with_xdg.get(KnownFolder::RuntimeDir), xdg);
  ASSERT_EQ(::chmod(xdg.c_str(), 0755), 0);
  EXPECT_EQ(with_xdg.get(KnownFolder::RuntimeDir), fallback);
  EXPECT_EQ(mode_of(xdg), 0755u);

  // A link in the fallback's place is refused.
  stdfs::remove(fallback);
  stdfs::create_directory_symlink(xdg, fallback);
  EXPECT_EQ(plain.get(KnownFolder::RuntimeDir), std::nullopt);
  EXPECT_TRUE(stdfs::is_empty(tmp));
}

TEST_F(KnownFoldersTest, ApplicationFolders) {
  const KnownFolders folders({{"HOME", home_.string()},
                              {"XDG_CONFIG_HOME", (root_ / "cfg").string()},
                              {"XDG_DATA_HOME", (root_ / "data").string()}});
  EXPECT_EQ(folders.app_data_dir("ai.korvel.desktop").value(), root_ / "cfg" / "ai.korvel.desktop");
  EXPECT_EQ(folders.app_local_data_dir("ai.korvel.desktop").value(),
            root_ / "data" / "ai.korvel.desktop");
  EXPECT_EQ(folders.app_log_dir("ai.korvel.desktop").value(),
            root_ / "data" / "ai.korvel.desktop" / "logs");
  EXPECT_FALSE(stdfs::exists(root_ / "cfg"));  // nothing is created

  for (const char* bad : {"", ".", "..", "a/b", "../x"}) {
    auto result = folders.app_data_dir(bad);
    ASSERT_FALSE(result) << bad;
    EXPECT_EQ(result.error(), "unknown path") << bad;
  }
  const KnownFolders homeless(KnownFolders::Env{});
  auto missing = homeless.app_local_data_dir("ai.korvel.desktop");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "unknown path");
}

}  // namespace
