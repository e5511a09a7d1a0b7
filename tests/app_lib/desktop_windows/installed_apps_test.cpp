// The installed applications from desktop entries in temporary data folders: the entry and Exec
// parsers, which entries are listed, icons, the 5-second cache, opening by id and previews.
#include <gtest/gtest.h>

#include <fstream>

#include "app_lib/desktop_apps_windows.hpp"
#include "app_lib/windows_app_preview.hpp"
#include "app_lib/windows_desktop_windows/installed_apps.hpp"
#include "peers/temp_dir.hpp"
#include "sim_desktop.hpp"

namespace installed_apps_test {

using namespace app_lib::windows_desktop_windows;
namespace pd = platform::desktop;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(DesktopEntry, KeysOfTheEntryGroupAreRead) {
  auto e = pd::parse_desktop_entry(
      "# c\n[Other]\nName=Wrong\n[Desktop Entry]\nType=Application\nName[de]=Editor\nName = Pad\\sOne\nName=Second\n"
      "Exec=pad %U\nIcon=pad\nNoDisplay=false\nHidden=true\nOnlyShowIn=XFCE;GNOME\\;x;\nNotShowIn=KDE\n[Desktop Action x]\n"
      "Exec=other\n");
  ASSERT_TRUE(e) << e.error();
  EXPECT_EQ(e->name, "Pad One");
  EXPECT_EQ(e->exec, "pad %U");
  EXPECT_TRUE(e->hidden);
  EXPECT_EQ(e->only_show_in, (std::vector<std::string>{"XFCE", "GNOME;x"}));
  EXPECT_EQ(e->not_show_in, (std::vector<std::string>{"KDE"}));
  EXPECT_EQ(pd::parse_desktop_entry("[Other]\nName=x\n").error(), "no [Desktop Entry] group");
  EXPECT_EQ(pd::parse_desktop_entry("[Desktop Entry]\njunk\n").error(), "a line of the entry is malformed");
}

TEST(DesktopEntry, ExecBecomesArgumentsWithFieldCodesExpandedAndNoShell) {
  struct Case {
    std::string exec;
    std::expected<std::vector<std::string>, std::string> argv;
  };
  using V = std::vector<std::string>;
  const std::vector<Case> cases = {
      {"mousepad %U", V{"mousepad"}},
      {"app --name=%c -k %k %i %f", V{"app", "--name=Pad", "-k", "/a/pad.desktop", "--icon", "pad"}},
      {R"("/opt/my app/run" "a \"b\" \$x \\" 100%%)", V{"/opt/my app/run", R"(a "b" $x \)", "100%"}},
      {"sh -c 'rm -rf ~'; echo $HOME", V{"sh", "-c", "'rm", "-rf", "~';", "echo", "$HOME"}},
      {"app \"%u\"", V{"app", ""}},
      {"app \"open", std::unexpected(std::string("the Exec value has an unterminated quote"))},
      {"app %z", std::unexpected(std::string("the Exec value has an unknown field code %z"))},
      {"%U", std::unexpected(std::string("the Exec value is empty"))},
  };
  for (const auto& c : cases) EXPECT_EQ(pd::exec_arguments(c.exec, "Pad", "pad", "/a/pad.desktop"), c.argv) << c.exec;
}

struct InstalledApps : ::testing::Test {
  peers::TempDir tmp;
  fs::path home_data = tmp.path() / "home/.local/share";
  fs::path system_data = tmp.path() / "usr/share";
  std::vector<std::string> desktops{"XFCE"};
  int scans = 0;
  std::chrono::steady_clock::time_point now{};
  std::vector<std::vector<std::string>> launched;
  std::expected<std::optional<int>, std::string> launch_answer = std::optional<int>(0);

  void SetUp() override { clear_installed_apps_cache(); }
  void TearDown() override { clear_installed_apps_cache(); }

  void entry(const fs::path& data, const std::string& rel, const std::string& body) {
    fs::create_directories((data / "applications" / rel).parent_path());
    std::ofstream(data / "applications" / rel) << "[Desktop Entry]\nType=Application\n" << body;
  }
  void png(const fs::path& path, std::uint32_t size) {
    fs::create_directories(path.parent_path());
    std::string bytes("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR", 16);
    for (std::uint32_t v : {size, size}) {
      for (int shift : {24, 16, 8, 0}) bytes.push_back(static_cast<char>((v >> shift) & 0xff));
    }
    bytes += std::string("\x08\x06\0\0\0", 5);
    std::ofstream(path, std::ios::binary) << bytes;
  }
  AppServices services() {
    AppServices s;
    s.folders = [this] {
      ++scans;
      pd::XdgFolders f;
      f.data_dirs = {home_data, system_data};
      f.home = tmp.path() / "home";
      f.current_desktops = desktops;
      return f;
    };
    s.launcher = [this](const std::vector<std::string>& argv) {
      launched.push_back(argv);
      return launch_answer;
    };
    s.now = [this] { return now; };
    return s;
  }
};

TEST_F(InstalledApps, TheMenuEntriesAreListedWithTheFirstFolderWinningAnId) {
  entry(system_data, "org.xfce.mousepad.desktop", "Name=Mousepad\nExec=mousepad %U\nIcon=org.xfce.mousepad\n");
  entry(system_data, "kde/editor.desktop", "Name=KEditor\nExec=keditor\n");
  entry(system_data, "shadowed.desktop", "Name=System Copy\nExec=a\n");
  entry(home_data, "shadowed.desktop", "Name=User Copy\nExec=b\n");
  entry(home_data, "gone.desktop", "Name=Gone\nExec=g\nHidden=true\n");
  entry(system_data, "gone.desktop", "Name=Gone Too\nExec=g\n");
  entry(system_data, "quiet.desktop", "Name=Quiet\nExec=q\nNoDisplay=true\n");
  entry(system_data, "gnome-only.desktop", "Name=Gnome Only\nExec=q\nOnlyShowIn=GNOME;\n");
  entry(system_data, "not-xfce.desktop", "Name=Not Here\nExec=q\nNotShowIn=XFCE;\n");
  entry(system_data, "noexec.desktop", "Name=No Exec\n");
  std::ofstream(system_data / "applications/link.desktop") << "[Desktop Entry]\nType=Link\nName=L\nExec=x\n";
  auto apps = installed_apps(services());
  ASSERT_TRUE(apps);
  EXPECT_EQ(*apps, (std::vector<InstalledApp>{{"User Copy", "shadowed.desktop"},
                                              {"KEditor", "kde-editor.desktop"},
                                              {"Mousepad", "org.xfce.mousepad.desktop"}}));
}

TEST_F(InstalledApps, TheListIsReadAgainOnlyAfterFiveSeconds) {
  entry(system_data, "a.desktop", "Name=A\nExec=a\n");
  ASSERT_TRUE(installed_apps(services()));
  now += 3s;
  ASSERT_TRUE(installed_apps(services()));
  EXPECT_EQ(scans, 1);
  now += 3s;
  ASSERT_TRUE(installed_apps(services()));
  EXPECT_EQ(scans, 2);
}

TEST_F(InstalledApps, OnlyListedIdsAreOpenedByTheirExecArguments) {
  entry(system_data, "org.xfce.mousepad.desktop", "Name=Mousepad\nExec=mousepad %U\n");
  auto opened = open_installed_app(services(), "ORG.XFCE.MOUSEPAD.DESKTOP");
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(*opened, "Mousepad");
  EXPECT_EQ(launched, (std::vector<std::vector<std::string>>{{"mousepad"}}));
  EXPECT_EQ(open_installed_app(services(), "../../bin/sh").error(), "no installed app has the id ../../bin/sh");
  launch_answer = std::optional<int>(3);
  EXPECT_EQ(open_installed_app(services(), "org.xfce.mousepad.desktop").error(), "the shell could not launch Mousepad (code 3)");
  EXPECT_EQ(launched.size(), 2u);
}

TEST_F(InstalledApps, IconsAreTheLargestThemePngUpToSixtyFourPixels) {
  png(system_data / "icons/hicolor/16x16/apps/pad.png", 16);
  png(system_data / "icons/hicolor/48x48/apps/pad.png", 48);
  png(system_data / "icons/hicolor/128x128/apps/pad.png", 128);
  png(system_data / "pixmaps/old.png", 32);
  const auto folders = services().folders();
  EXPECT_EQ(pd::find_icon(folders, "pad"), system_data / "icons/hicolor/48x48/apps/pad.png");
  EXPECT_EQ(pd::find_icon(folders, "old"), system_data / "pixmaps/old.png");
  EXPECT_EQ(pd::find_icon(folders, "../pad"), std::nullopt);
  EXPECT_EQ(pd::find_icon(folders, (system_data / "pixmaps/old.png").string()), system_data / "pixmaps/old.png");
  auto url = icon_data_url((system_data / "icons/hicolor/48x48/apps/pad.png").string());
  ASSERT_TRUE(url);
  EXPECT_TRUE(url->starts_with("data:image/png;base64,iVBORw0KGgo"));
  EXPECT_EQ(icon_data_url((system_data / "icons/hicolor/128x128/apps/pad.png").string()), std::nullopt);
}

TEST_F(InstalledApps, PreviewsNameRunningProgramsInstalledAppsAndTheAppBehindThisProgram) {
  desktop_test::SimDesktop s;
  entry(system_data, "org.xfce.mousepad.desktop", "Name=Mousepad\nExec=/usr/bin/mousepad %U\nIcon=pad\n");
  entry(system_data, "ai.korvel.desktop.desktop", "Name=Korvel\nExec=korvel\n");
  png(system_data / "icons/hicolor/48x48/apps/pad.png", 48);
  s.process(100, "mousepad");
  s.process(200, "gedit");
  s.window(100, "notes");
  auto own = s.window(static_cast<std::uint32_t>(getpid()), "Korvel panel");
  s.d.set_process(static_cast<std::uint32_t>(getpid()), {std::string("/opt/korvel/korvel-desktop"), std::string("korvel-desktop")});
  s.d.set_foreground(own);
  const auto svc = services();
  const std::string icon = (system_data / "icons/hicolor/48x48/apps/pad.png").string();

  EXPECT_EQ(app_icon_and_preview(s.d, svc, "Current App", "ai.korvel.desktop", {}),
            (PreviewCandidate{"mousepad", "mousepad", icon}));
  EXPECT_EQ(app_icon_and_preview(s.d, svc, "mousepad", "ai.korvel.desktop", {}), (PreviewCandidate{"mousepad", "mousepad", icon}));
  EXPECT_EQ(app_icon_and_preview(s.d, svc, "Mousepad", "ai.korvel.desktop", std::string("gedit")),
            (PreviewCandidate{"mousepad", "mousepad", icon}));
  for (const char* hint : {"/usr/bin/mousepad", "C:\\Windows\\notepad.exe", "..\\x", "\\x"}) {
    EXPECT_EQ(app_icon_and_preview(s.d, svc, hint, "ai.korvel.desktop", {}).error(), "application icon could not be resolved");
  }
  EXPECT_EQ(app_icon_and_preview(s.d, svc, "korvel", "ai.korvel.desktop", {}).error(),
            "Korvel is not an external application preview");
  // A recorded process whose id now runs another image is passed over for the window in front.
  EXPECT_EQ(app_icon_and_preview(s.d, svc, std::nullopt, "ai.korvel.desktop", TargetProcess{200, "/usr/bin/other"})->app_name,
            "mousepad");
  EXPECT_EQ(app_icon_and_preview(s.d, svc, std::nullopt, "ai.korvel.desktop", TargetProcess{200, "/usr/bin/gedit"})->app_name, "gedit");

  auto preview = app_lib::windows_app_preview::preview_worker(s.d, svc, "org.xfce.mousepad.desktop", "ai.korvel.desktop", {});
  ASSERT_TRUE(preview) << preview.error();
  EXPECT_EQ((*preview)["appName"], "Mousepad");
  EXPECT_EQ((*preview)["bundleId"], "org.xfce.mousepad.desktop");
  EXPECT_TRUE((*preview)["iconDataUrl"].get<std::string>().starts_with("data:image/png;base64,"));
  s.process(300, "noicon");
  s.window(300, "plain");
  EXPECT_EQ(app_lib::windows_app_preview::preview_worker(s.d, svc, "noicon", "ai.korvel.desktop", {}).error(),
            "application icon is unavailable for noicon");
}

TEST_F(InstalledApps, FindAppsRanksNamesFirstAndANameChoosesOne) {
  desktop_test::SimDesktop s;
  entry(system_data, "org.xfce.mousepad.desktop", "Name=Mousepad\nExec=/usr/bin/mousepad %U\n");
  entry(system_data, "pad-tools.desktop", "Name=Text Tools\nExec=/usr/bin/padtools\n");
  entry(system_data, "notes.desktop", "Name=Notepad Plus\nExec=/usr/bin/notes\n");
  s.d.set_process(100, {std::string("/usr/bin/mousepad"), std::string("Mousepad")});
  s.window(100, "notes");
  auto found = app_lib::desktop_apps_windows::find_apps(s.d, services(), "PAD", 20);
  ASSERT_TRUE(found) << found.error();
  ASSERT_EQ(found->size(), 3u);
  EXPECT_EQ((*found)[0].name, "Notepad Plus");
  EXPECT_EQ((*found)[1].name, "Mousepad");
  EXPECT_TRUE((*found)[1].is_running);
  EXPECT_EQ((*found)[2].name, "Text Tools");  // by its id
  EXPECT_EQ(app_lib::desktop_apps_windows::find_apps(s.d, services(), "pad", 1)->size(), 1u);
  EXPECT_EQ(app_lib::desktop_apps_windows::resolve_app_name(s.d, services(), "mousepad"), "org.xfce.mousepad.desktop");
  EXPECT_EQ(app_lib::desktop_apps_windows::resolve_app_name(s.d, services(), "nothing").error(), "no app found matching \"nothing\"");
  // No exact name: the ranked candidates are listed.
  EXPECT_TRUE(app_lib::desktop_apps_windows::resolve_app_name(s.d, services(), "pad").error().starts_with(
      R"(app_candidates: [{"name":"Notepad Plus","bundle_id":"notes.desktop","path":")"));
  EXPECT_EQ(app_lib::desktop_apps_windows::resolve_app_name(s.d, services(), "notes.desktop"), "notes.desktop");
}

TEST_F(InstalledApps, BrowserIconsComeFromTheEntryOfTheBrowsersExecutable) {
  entry(system_data, "chromium.desktop", "Name=Chromium Web Browser\nExec=/usr/bin/chromium %U\nIcon=chromium\n");
  png(system_data / "icons/hicolor/48x48/apps/chromium.png", 48);
  auto url = app_lib::windows_app_preview::browser_icon_worker(services(), "chromium");
  ASSERT_TRUE(url) << url.error();
  EXPECT_TRUE(url->starts_with("data:image/png;base64,"));
  EXPECT_EQ(app_lib::windows_app_preview::browser_icon_worker(services(), "brave").error(), "Brave is not installed");
}

}  // namespace installed_apps_test
