// Opening links in browsers and telling a new window from a tab, on the simulated desktop (in its
// virtual time), with a recorder in place of the link handler; and the installed Chromium opened
// on a page.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "app_lib/companion_core/korvel_browser/catalogue.hpp"
#include "app_lib/web_browser_windows/installed.hpp"
#include "app_lib/windows_browser/browser_programs.hpp"
#include "app_lib/windows_browser/open_url.hpp"
#include "base/process/capture.hpp"
#include "platform/desktop/simulated.hpp"

namespace windows_browser_open_url_test {

namespace fs = std::filesystem;
namespace wb = app_lib::windows_browser;
namespace wbw = app_lib::web_browser_windows;
namespace kb = app_lib::companion_core::korvel_browser;
using platform::desktop::Simulated;
using platform::desktop::WindowFacts;
using wb::BrowserWindow;
using wb::OpenedAs;
using wb::Recognised;

TEST(ClassifyOpenedWindow, NewWindowThenRetitledForegroundThenLateForeground) {
  const std::vector<BrowserWindow> before = {{1, "Mail", false}, {2, "News", true}};
  struct Case {
    const char* what;
    std::vector<BrowserWindow> before;
    std::vector<BrowserWindow> now;
    bool late;
    std::optional<Recognised> want;
  };
  const std::vector<Case> cases = {
      {"a new handle", before, {{2, "Page", true}, {3, "Page", false}}, false, Recognised{OpenedAs::window, 3}},
      {"foreground retitled", before, {{1, "Other", false}, {2, "Page", true}}, false, Recognised{OpenedAs::tab, 2}},
      {"background retitled", before, {{1, "Other", false}, {2, "News", true}}, false, std::nullopt},
      {"unchanged, early", before, before, false, std::nullopt},
      {"unchanged, late", before, before, true, Recognised{OpenedAs::tab, 2}},
      {"nothing in front, late", before, {{1, "Mail", false}, {2, "News", false}}, true, std::nullopt},
      {"empty snapshot", {}, {{7, "x", false}, {8, "y", true}}, false, Recognised{OpenedAs::window, 7}},
  };
  for (const auto& c : cases) EXPECT_EQ(wb::classify_opened_window(c.before, c.now, c.late), c.want) << c.what;
}

struct Opened {
  std::string url;
  std::optional<std::string> with;
};

// A desktop with one Chromium window in front and a text editor; the recorder notes each open
// and runs what the test makes the browser do.
class OpenInBrowser : public ::testing::Test {
 protected:
  void SetUp() override {
    desktop_.set_process(100, {.image_path = std::string("/usr/lib/chromium/chromium"), .app_name = "chromium"});
    desktop_.set_process(200, {.image_path = std::string("/usr/bin/mousepad"), .app_name = "mousepad"});
    editor_ = desktop_.add_window(window(200, "notes.txt"));
    browser_ = desktop_.add_window(window(100, "News - Chromium"));
    desktop_.set_foreground(browser_);
  }
  static WindowFacts window(std::uint32_t pid, std::string title) {
    WindowFacts f;
    f.pid = pid;
    f.visible = true;
    f.title = std::move(title);
    f.frame = platform::desktop::Rect{0, 0, 800, 600};
    return f;
  }
  shell::UrlOpener recorder(std::function<void()> then = {}) {
    return [this, then](const std::string& url, const std::optional<std::string>& with) -> std::expected<void, std::string> {
      opened_.push_back({url, with});
      if (then) then();
      return {};
    };
  }
  Simulated desktop_;
  platform::desktop::WindowHandle editor_ = 0, browser_ = 0;
  std::vector<Opened> opened_;
};

TEST_F(OpenInBrowser, ANewWindowOfTheBrowserIsRecognisedAndBackslashesAreEscaped) {
  platform::desktop::WindowHandle added = 0;
  auto opener = recorder([&] {
    desktop_.at(std::chrono::milliseconds(450), [&](Simulated& d) {
      added = d.add_window(window(100, "Page - Chromium"));
      d.set_foreground(added);
    });
  });
  auto r = wb::open_in_browser("https://example.com/a\\b", "/usr/bin/chromium", desktop_, opener);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->name, "Chromium");
  EXPECT_EQ(r->opened_as, OpenedAs::window);
  EXPECT_EQ(r->window, added);
  EXPECT_FALSE(r->placed);
  ASSERT_EQ(opened_.size(), 1u);
  EXPECT_EQ(opened_[0].url, "https://example.com/a%5Cb");
  EXPECT_EQ(opened_[0].with, "/usr/bin/chromium");
}

TEST_F(OpenInBrowser, ANewWindowIsPlacedOnTheRequestedFrameAndATabIsNeverMoved) {
  const platform::desktop::Rect frame{100, 50, 900, 650};
  platform::desktop::WindowHandle added = 0;
  auto opener = recorder([&] {
    desktop_.at(std::chrono::milliseconds(300), [&](Simulated& d) {
      added = d.add_window(window(100, "Page - Chromium"));
      d.update(added, [](WindowFacts& f) { f.iconic = true; });
    });
  });
  auto r = wb::open_in_browser("https://example.com", frame, "/usr/bin/chromium", desktop_, opener);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->opened_as, OpenedAs::window);
  EXPECT_TRUE(r->placed);
  EXPECT_EQ(desktop_.facts_of(added).frame, frame);
  EXPECT_FALSE(desktop_.facts_of(added).iconic);
  EXPECT_EQ(wb::placement_note(*r, true), std::nullopt);

  // With a frame, a retitled front window is not taken for the tab until 1.2 s have passed;
  // then it is a tab, and it stays where it was.
  auto retitle = recorder([&] {
    desktop_.at(std::chrono::milliseconds(300), [&](Simulated& d) {
      d.update(browser_, [](WindowFacts& f) { f.title = "Other - Chromium"; });
    });
  });
  desktop_.set_foreground(browser_);
  const auto start = desktop_.now();
  auto tab = wb::open_link_in_browser("https://example.com", std::nullopt, frame, desktop_, retitle);
  ASSERT_TRUE(tab) << tab.error();
  EXPECT_GE(desktop_.now() - start, std::chrono::milliseconds(1200));
  EXPECT_EQ(tab->opened_as, "tab");
  EXPECT_FALSE(tab->placed);
  EXPECT_EQ(tab->note, "it opened as a tab in your existing Chromium window, which was not moved");
  EXPECT_EQ(desktop_.facts_of(browser_).frame, (platform::desktop::Rect{0, 0, 800, 600}));
  EXPECT_EQ(wb::placement_note({"Chromium", 0, OpenedAs::undetermined, false}, true),
            "it opened, but no Chromium window could be told apart, so none was moved");
  EXPECT_EQ(wb::placement_note({"Chromium", 0, OpenedAs::window, false}, false), std::nullopt);
  desktop_.update(browser_, [](WindowFacts& f) { f.restored = platform::desktop::Rect{10, 20, 30, 40}; });
  EXPECT_EQ(wb::restored_frame(desktop_, browser_), (platform::desktop::Rect{10, 20, 30, 40}));
  EXPECT_EQ(wb::restored_frame(desktop_, editor_), std::nullopt);
}

TEST_F(OpenInBrowser, ATabIsTheFrontWindowRetitledOrStillInFrontAfterAWhile) {
  auto retitle = recorder([&] {
    desktop_.at(std::chrono::milliseconds(300), [&](Simulated& d) {
      d.update(browser_, [](WindowFacts& f) { f.title = "Page - Chromium"; });
    });
  });
  const auto start = desktop_.now();
  auto r = wb::open_in_browser("https://example.com", "/usr/lib/chromium/chromium", desktop_, retitle);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->opened_as, OpenedAs::tab);
  EXPECT_EQ(r->window, browser_);
  EXPECT_LT(desktop_.now() - start, std::chrono::milliseconds(1200));

  // Same title, still in front: a tab once 1.2 s have passed.
  const auto again = desktop_.now();
  r = wb::open_in_browser("https://example.com", "/usr/bin/chromium", desktop_, recorder());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->opened_as, OpenedAs::tab);
  EXPECT_GE(desktop_.now() - again, std::chrono::milliseconds(1200));
  EXPECT_LT(desktop_.now() - again, std::chrono::milliseconds(1400));
}

TEST_F(OpenInBrowser, UndeterminedAfterSixSecondsOrWhenTheWindowListFails) {
  desktop_.set_foreground(editor_);
  const auto start = desktop_.now();
  auto r = wb::open_in_browser("https://example.com", "/usr/bin/chromium", desktop_, recorder());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->opened_as, OpenedAs::undetermined);
  EXPECT_GE(desktop_.now() - start, std::chrono::seconds(6));
  EXPECT_LT(desktop_.now() - start, std::chrono::milliseconds(6200));

  auto fail = recorder([&] { desktop_.fail_enumeration("no display"); });
  r = wb::open_in_browser("https://example.com", "/usr/bin/chromium", desktop_, fail);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->opened_as, OpenedAs::undetermined);
  EXPECT_EQ(opened_.size(), 2u);
}

TEST_F(OpenInBrowser, OpenersErrorIsTheErrorAndAnUninstalledCatalogueBrowserOpensNothing) {
  shell::UrlOpener refusing = [](const std::string&, const std::optional<std::string>&) -> std::expected<void, std::string> {
    return std::unexpected(std::string("Failed to start x: No such file or directory"));
  };
  EXPECT_EQ(wb::open_in_browser("https://example.com", "/nowhere/x", desktop_, refusing),
            std::unexpected(std::string("Failed to start x: No such file or directory")));

  const fs::path root = fs::temp_directory_path() / ("korvel-open-" + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::create_directories(root);
  EXPECT_EQ(wb::open_with_catalogue_browser(kb::descriptor(kb::BrowserId::chromium), "https://example.com", {root},
                                            desktop_, recorder()),
            false);
  EXPECT_TRUE(opened_.empty());
  fs::create_directories(root / "usr/lib/chromium");
  std::ofstream(root / "usr/lib/chromium/chromium") << "";
  EXPECT_EQ(wb::open_with_catalogue_browser(kb::descriptor(kb::BrowserId::chromium), "https://example.com", {root},
                                            desktop_, recorder()),
            true);
  ASSERT_EQ(opened_.size(), 1u);
  EXPECT_EQ(opened_[0].with, (root / "usr/lib/chromium/chromium").string());
  fs::remove_all(root);
}

TEST_F(OpenInBrowser, TheLinkOpenerNamesTheWindowAndPassesLookupErrorsOn) {
  auto opener = recorder([&] {
    desktop_.at(std::chrono::milliseconds(200), [&](Simulated& d) { d.add_window(window(100, "Page")); });
  });
  auto r = wb::open_in_browser("https://example.com", "/usr/bin/chromium", desktop_, opener);
  ASSERT_TRUE(r);
  auto told = wb::link_outcome(*r, desktop_);
  EXPECT_EQ(told.app_name, "Chromium");
  EXPECT_EQ(told.opened_as, "window");
  EXPECT_EQ(told.window_id, "100:2");  // the process's second numbered window
  EXPECT_EQ(wb::link_outcome({"Chromium", 0, OpenedAs::undetermined, false}, desktop_).window_id, std::nullopt);
  EXPECT_EQ(wb::link_outcome({"Chromium", 0, OpenedAs::undetermined, false}, desktop_).opened_as, std::nullopt);
  auto outcome = wb::open_link_in_browser("https://example.com", "Netscape Navigator 4", desktop_, recorder());
  ASSERT_FALSE(outcome);
  EXPECT_TRUE(outcome.error().starts_with("not_a_browser: Netscape Navigator 4 is not an installed browser"))
      << outcome.error();
}

// The Chromium that scripts/setup installs is found as an installed browser and opened on a page
// (headless, so the check runs without a display).
TEST(OpenInstalledChromium, TheFoundProgramOpensThePage) {
  if (!fs::exists("/usr/share/applications/chromium.desktop")) GTEST_SKIP() << "Chromium is not installed";
  auto found = wbw::find_installed_browser("Chromium", wbw::registered_browsers_in({{"/usr/share"}, "/usr/bin:/bin"}), {});
  ASSERT_TRUE(found) << found.error();
  const fs::path dir = fs::temp_directory_path() / ("korvel-open-chromium-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  std::ofstream(dir / "page.html") << "<html><body><p id=m>opened by korvel</p></body></html>";
  std::string dom;
  shell::UrlOpener headless = [&](const std::string& url,
                                  const std::optional<std::string>& with) -> std::expected<void, std::string> {
    auto run = base::process::run_and_capture({*with, "--headless=new", "--no-sandbox", "--disable-gpu",
                                               "--no-first-run", "--user-data-dir=" + (dir / "profile").string(),
                                               "--dump-dom", url},
                                              {.timeout = std::chrono::seconds(60)});
    if (!run) return std::unexpected(run.error());
    dom = run->out;
    return {};
  };
  ASSERT_TRUE(wb::open_url_with("file://" + (dir / "page.html").string(), found->exe, headless));
  EXPECT_NE(dom.find("opened by korvel"), std::string::npos) << dom;
  fs::remove_all(dir);
}

}  // namespace windows_browser_open_url_test
