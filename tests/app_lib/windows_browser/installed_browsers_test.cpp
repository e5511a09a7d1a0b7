// Installed browsers from desktop entries, the lookup of a browser by name, the default browser's
// record, and a catalogue browser's installed program.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "app_lib/companion_core/korvel_browser/catalogue.hpp"
#include "app_lib/web_browser_windows/installed.hpp"
#include "app_lib/windows_browser/browser_programs.hpp"

namespace windows_browser_installed_test {

namespace fs = std::filesystem;
namespace wbw = app_lib::web_browser_windows;
namespace wb = app_lib::windows_browser;
namespace kb = app_lib::companion_core::korvel_browser;

class TempDir {
 public:
  TempDir() : path_(fs::temp_directory_path() / ("korvel-installed-" + std::to_string(::getpid()) + "-" +
                                                  std::to_string(counter_++))) {
    fs::remove_all(path_);
    fs::create_directories(path_);
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  static inline int counter_ = 0;
  fs::path path_;
};

void write(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file) << text;
}

std::string entry(const std::string& name, const std::string& exec,
                  const std::string& mime = "text/html;x-scheme-handler/http;x-scheme-handler/https;") {
  return "[Desktop Entry]\nType=Application\nName=" + name + "\nExec=" + exec + "\nMimeType=" + mime +
         "\n\n[Desktop Action new-window]\nName=New Window\nExec=ignored\n";
}

TEST(DesktopEntryParse, ReadsTheMainGroupOnly) {
  auto e = wbw::parse_desktop_entry(
      "# comment\n[Desktop Action x]\nName=Other\n[Desktop Entry]\r\nName = Web\r\nName[de]=Netz\nExec=/usr/bin/web %U\n"
      "MimeType=x-scheme-handler/https ; text/html\nHidden=true\nName=Second\n");
  EXPECT_EQ(e.name, "Web");
  EXPECT_EQ(e.exec, "/usr/bin/web %U");
  EXPECT_TRUE(e.hidden);
  EXPECT_TRUE(e.handles_https());
  EXPECT_FALSE(wbw::parse_desktop_entry("[Desktop Entry]\nMimeType=x-scheme-handler/http;\n").handles_https());
  EXPECT_FALSE(wbw::parse_desktop_entry("Name=x\nExec=y").name.has_value());
}

TEST(ExeFromCommand, TakesTheQuotedPathOrTheFirstWord) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"\"/opt/My Browser/run\" --new %U", "/opt/My Browser/run"},
      {"  /usr/bin/chromium %U\n", "/usr/bin/chromium"},
      {"firefox", "firefox"},
      {"\"/opt/unclosed --x", std::nullopt},
      {"\"\"", std::nullopt},
      {"   ", std::nullopt},
  };
  for (const auto& [command, want] : cases) EXPECT_EQ(wb::exe_from_command(command), want) << command;
}

// Two data folders (the user's, then the system's) and a PATH folder with programs.
class InstalledBrowsers : public ::testing::Test {
 protected:
  void SetUp() override {
    folders_.data = {dir_.path() / "user", dir_.path() / "system"};
    folders_.path_list = (dir_.path() / "bin").string();
    for (const char* program : {"chromium", "vivaldi", "otter"}) {
      write(dir_.path() / "bin" / program, "#!/bin/sh\n");
      ::chmod((dir_.path() / "bin" / program).c_str(), 0755);
    }
    const auto sys = dir_.path() / "system" / "applications";
    write(sys / "chromium.desktop", entry("Chromium Web Browser", "chromium %U"));
    write(sys / "vivaldi-stable.desktop", entry("Vivaldi", "/opt/vivaldi/vivaldi-stable %U"));
    write(sys / "otter.desktop", entry("Otter Web", "otter %U"));
    write(sys / "otter-again.desktop", entry("Otter Again", "otter --private %U"));  // same program
    write(sys / "editor.desktop", entry("Text Editor", "gedit %F", "text/plain;"));
    write(sys / "gone.desktop", entry("Gone Browser", "chromium") + "[Desktop Entry]\n");
    write(sys / "removed.desktop", "[Desktop Entry]\nHidden=true\nName=Removed\nExec=chromium\n"
                                   "MimeType=x-scheme-handler/https;\n");
    write(sys / "org.example.Flat.desktop",
          entry("Flat Browser", "/usr/bin/flatpak run --branch=stable org.example.Flat @@u %U @@"));
    write(sys / "nameless.desktop", "[Desktop Entry]\nExec=/opt/nameless/run\nMimeType=x-scheme-handler/https;\n");
    // The user's entry of the same id hides the system's.
    write(dir_.path() / "user" / "applications" / "vivaldi-stable.desktop",
          entry("Vivaldi (mine)", "/home/me/vivaldi/vivaldi %U"));
  }
  TempDir dir_;
  wbw::EntryFolders folders_;
};

TEST_F(InstalledBrowsers, ListsHttpsHandlersOncePerProgramAndKeepsPackagedOnesApart) {
  const auto bin = (dir_.path() / "bin").string();
  const std::vector<wbw::RegisteredBrowser> want = {
      {"Vivaldi (mine)", "vivaldi-stable", "/home/me/vivaldi/vivaldi"},
      {"Chromium Web Browser", "chromium", bin + "/chromium"},
      {"Gone Browser", "gone", bin + "/chromium"},
      {"nameless", "nameless", "/opt/nameless/run"},
      {"Otter Again", "otter-again", bin + "/otter"},
  };
  auto got = wbw::registered_browsers_in(folders_);
  // "gone" names chromium's program again, so it is left out: the first entry of a program wins.
  std::vector<wbw::RegisteredBrowser> expected = {want[0], want[1], want[3], want[4]};
  EXPECT_EQ(got, expected);
  EXPECT_EQ(wbw::packaged_browser_names_in(folders_), std::vector<std::string>{"Flat Browser"});
}

TEST_F(InstalledBrowsers, NamesFindOneBrowserTierByTier) {
  const std::vector<wbw::RegisteredBrowser> browsers = {
      {"Chromium Web Browser", "chromium", "/usr/bin/chromium"},
      {"Otter Web", "otter", "/usr/bin/otter-browser"},
      {"Vivaldi", "vivaldi-stable", "/opt/vivaldi/vivaldi"},
      {"Falkon", "org.kde.falkon", "/usr/bin/falkon"},
  };
  const std::vector<std::string> packaged = {"Flat Browser"};
  struct Case {
    std::string query;
    std::expected<wbw::InstalledBrowser, std::string> want;
  };
  const std::vector<Case> cases = {
      // The catalogue's name of a known program, not the entry's.
      {"  CHROMIUM web browser ", wbw::InstalledBrowser{"Chromium", "/usr/bin/chromium"}},
      {"vivaldi-stable", wbw::InstalledBrowser{"Vivaldi", "/opt/vivaldi/vivaldi"}},
      {"otter-browser", wbw::InstalledBrowser{"Otter Web", "/usr/bin/otter-browser"}},
      {"falkon", wbw::InstalledBrowser{"Falkon", "/usr/bin/falkon"}},
      {"vivaldi", wbw::InstalledBrowser{"Vivaldi", "/opt/vivaldi/vivaldi"}},  // file name before words
      {"web", std::unexpected("ambiguous: web names more than one installed browser (Chromium Web Browser, "
                              "Otter Web); name one exactly")},
      {"flat browser", std::unexpected("browser_url_unsupported: flat browser is a packaged app, so a link opens "
                                       "in it only as the default browser; open:{app:'flat browser'} and type the "
                                       "address")},
      {"Netscape", std::unexpected("not_a_browser: Netscape is not an installed browser (installed: Chromium Web "
                                   "Browser, Otter Web, Vivaldi, Falkon)")},
  };
  for (const auto& c : cases) EXPECT_EQ(wbw::find_installed_browser(c.query, browsers, packaged), c.want) << c.query;
  EXPECT_EQ(wbw::find_installed_browser("x", {}, {}),
            std::unexpected(std::string("not_a_browser: x is not an installed browser (installed: )")));
}

TEST_F(InstalledBrowsers, EntryProgramsAndTheDefaultBrowsersRecord) {
  const auto bin = dir_.path() / "bin";
  EXPECT_EQ(wbw::entry_program("chromium.desktop", folders_), (bin / "chromium").string());
  EXPECT_EQ(wbw::entry_program("vivaldi-stable.desktop", folders_), "/home/me/vivaldi/vivaldi");
  EXPECT_EQ(wbw::entry_program("../system/applications/chromium.desktop", folders_), std::nullopt);
  EXPECT_EQ(wbw::entry_program("missing.desktop", folders_), std::nullopt);

  const std::vector<wbw::RegisteredBrowser> browsers = {{"Otter Web", "otter", (bin / "otter").string()}};
  EXPECT_EQ(wbw::default_browser_from((bin / "otter").string(), browsers),
            (wbw::InstalledBrowser{"Otter Web", (bin / "otter").string()}));
  EXPECT_EQ(wbw::default_browser_from((bin / "vivaldi").string(), {}),
            (wbw::InstalledBrowser{"vivaldi", (bin / "vivaldi").string()}));
  EXPECT_EQ(wbw::default_browser_from((bin / "chromium").string(), {})->name, "Chromium");
  EXPECT_EQ(wbw::default_browser_from((bin / "absent").string(), browsers), std::nullopt);
  EXPECT_EQ(wbw::default_browser_from(std::nullopt, browsers), std::nullopt);
  write(dir_.path() / "snap" / "flatpak", "");
  EXPECT_EQ(wbw::default_browser_from((dir_.path() / "snap" / "flatpak").string(), {}), std::nullopt);
}

TEST(CandidateExePaths, FindsACatalogueBrowsersProgramUnderARoot) {
  TempDir dir;
  const auto& chromium = kb::descriptor(kb::BrowserId::chromium);
  EXPECT_EQ(wb::candidate_exe_paths(chromium, {dir.path()}), std::nullopt);
  write(dir.path() / "usr/lib/chromium/chromium", "");
  EXPECT_EQ(wb::candidate_exe_paths(chromium, {dir.path() / "none", dir.path()}),
            dir.path() / "usr/lib/chromium/chromium");
  EXPECT_EQ(wb::candidate_exe_paths(kb::descriptor(kb::BrowserId::safari), {dir.path()}), std::nullopt);
}

// The Chromium that scripts/setup installs is a registered browser found by its name.
TEST(InstalledBrowsersReal, DebianChromiumIsFoundByName) {
  if (!fs::exists("/usr/share/applications/chromium.desktop")) GTEST_SKIP() << "Chromium is not installed";
  wbw::EntryFolders folders{{"/usr/share"}, "/usr/bin:/bin"};
  auto found = wbw::find_installed_browser("chromium", wbw::registered_browsers_in(folders), {});
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(found->name, "Chromium");
  EXPECT_EQ(found->exe, "/usr/bin/chromium");
  EXPECT_EQ(wb::candidate_exe_paths(kb::descriptor(kb::BrowserId::chromium), wb::install_roots()),
            fs::path("/usr/lib/chromium/chromium"));
}

}  // namespace windows_browser_installed_test

namespace windows_browser_installed_test {

// The desktop's lists first; without one, what xdg-settings answers (an id, never a path).
TEST(DefaultBrowserEntry, TheLinkHandlerListElseXdgSettings) {
  TempDir dir;
  std::map<std::string, std::optional<std::string>> saved;
  for (const char* name : {"XDG_CONFIG_HOME", "XDG_CONFIG_DIRS", "XDG_DATA_HOME", "XDG_DATA_DIRS", "PATH"}) {
    const char* value = std::getenv(name);
    saved[name] = value ? std::optional<std::string>(value) : std::nullopt;
  }
  ::setenv("XDG_CONFIG_HOME", (dir.path() / "config").c_str(), 1);
  ::setenv("XDG_CONFIG_DIRS", (dir.path() / "etc").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (dir.path() / "data").c_str(), 1);
  ::setenv("XDG_DATA_DIRS", (dir.path() / "share").c_str(), 1);
  ::setenv("PATH", (dir.path() / "bin").c_str(), 1);
  const auto answer = [&](const std::string& out) {
    write(dir.path() / "bin" / "xdg-settings", "#!/bin/sh\nprintf '" + out + "'\n");
    ::chmod((dir.path() / "bin" / "xdg-settings").c_str(), 0755);
  };
  EXPECT_EQ(wb::default_browser_entry(), std::nullopt);  // no list, no xdg-settings
  answer("otter.desktop\\n");
  EXPECT_EQ(wb::default_browser_entry(), "otter.desktop");
  answer("../../x.desktop\\n");
  EXPECT_EQ(wb::default_browser_entry(), std::nullopt);
  write(dir.path() / "config" / "mimeapps.list", "[Default Applications]\nx-scheme-handler/https=vivaldi-stable.desktop;\n");
  EXPECT_EQ(wb::default_browser_entry(), "vivaldi-stable.desktop");
  write(dir.path() / "share" / "applications" / "vivaldi-stable.desktop", entry("Vivaldi", "/opt/vivaldi/vivaldi %U"));
  EXPECT_EQ(wb::default_browser_exe(), "/opt/vivaldi/vivaldi");
  for (const auto& [name, value] : saved) {
    if (value) ::setenv(name.c_str(), value->c_str(), 1);
    else ::unsetenv(name.c_str());
  }
}

}  // namespace windows_browser_installed_test
