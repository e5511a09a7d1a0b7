// The windows of an opened application: the choice rule, the wait with its notes, and open_app's
// settling (tree and page steps) on a simulated desktop in virtual time.
#include <gtest/gtest.h>

#include <fstream>

#include "app_lib/companion_core/desktop_app_tree_settle.hpp"
#include "app_lib/companion_core/desktop_app_windows.hpp"
#include "peers/temp_dir.hpp"
#include "platform/desktop/simulated_tree.hpp"
#include "sim_desktop.hpp"

namespace app_windows_test {

using namespace app_lib::companion_core;
using namespace desktop_app_windows;
namespace pd = platform::desktop;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

DesktopWindow win(std::string id, bool focused = false, bool minimized = false, bool auxiliary = false, bool main = false) {
  DesktopWindow w;
  w.window_id = std::move(id);
  w.title = "T " + w.window_id;
  w.is_focused = focused;
  w.is_minimized = minimized;
  w.is_auxiliary = auxiliary;
  w.is_main = main;
  return w;
}

TEST(AppWindowChoice, NewWindowsFocusAndTheFallback) {
  auto chosen = [](const std::vector<DesktopWindow>& w, std::set<std::string> known, bool fallback) {
    auto c = choose_app_window(w, known, fallback);
    return c ? c->window_id : std::string("none");
  };
  EXPECT_EQ(chosen({win("1:1"), win("1:2")}, {"1:1"}, false), "1:2");
  EXPECT_EQ(chosen({win("1:1", false, true)}, {}, true), "none");
  EXPECT_EQ(chosen({win("1:1"), win("1:2")}, {}, false), "none");
  EXPECT_EQ(chosen({win("1:1"), win("1:2", false, false, false, true)}, {}, true), "1:2");
  EXPECT_EQ(chosen({win("1:1", false, false, false, true), win("1:2", false, false, false, true)}, {}, true), "none");
  EXPECT_EQ(chosen({win("1:1", true, false, true), win("1:2")}, {"1:2"}, false), "none");
  EXPECT_EQ(chosen({win("1:1", true, false, true), win("1:2", false, false, true)}, {}, false), "1:1");
  EXPECT_EQ(chosen({win("1:1"), win("1:2", false, true)}, {"1:1", "1:2"}, true), "1:1");
}

TEST(AppWindowChoice, NotesByTheWindowsLeft) {
  EXPECT_EQ(describe_app_windows({}, 10s)["window_note"],
            "it opened, but no window of it appeared within 10.0s - it may still be starting or show no window. "
            "desktop_interact look:{what:'state'} lists what is on screen.");
  EXPECT_TRUE(describe_app_windows({}, 10s)["windows"].empty());
  EXPECT_TRUE(describe_app_windows({win("1:1", false, true)}, 10s)["window_note"].get<std::string>().starts_with("its only window"));
  EXPECT_TRUE(describe_app_windows({win("1:1"), win("1:2", false, true)}, 10s)["window_note"].get<std::string>().starts_with("several"));
  EXPECT_TRUE(describe_app_windows({win("1:1", false, true), win("1:2", false, true)}, 10s)["window_note"].get<std::string>().starts_with("all its"));
}

struct OpenedApp : ::testing::Test {
  peers::TempDir tmp;
  desktop_test::SimDesktop s;
  std::shared_ptr<pd::SimulatedTree> tree = std::make_shared<pd::SimulatedTree>();
  app_lib::windows_desktop_windows::AppServices services;
  void SetUp() override {
    app_lib::windows_desktop_windows::clear_installed_apps_cache();
    fs::create_directories(tmp.path() / "applications");
    std::ofstream(tmp.path() / "applications/editor.desktop") << "[Desktop Entry]\nType=Application\nName=Editor\nExec=/opt/editor/editor %F\n";
    std::ofstream(tmp.path() / "applications/chromium.desktop") << "[Desktop Entry]\nType=Application\nName=Chromium\nExec=/opt/chromium/chromium\n";
    services.folders = [this] {
      pd::XdgFolders f;
      f.data_dirs = {tmp.path()};
      return f;
    };
    s.d.set_accessibility(tree);
    s.d.set_monitors({pd::Monitor{1, "Display 1", true, {0, 0, 1920, 1080}, {0, 0, 1920, 1040}, 1.0}});
    s.d.set_process(10, {std::string("/opt/editor/editor"), std::string("Editor")});
    s.d.set_process(20, {std::string("/opt/chromium/chromium"), std::string("Chromium")});
  }
  void TearDown() override { app_lib::windows_desktop_windows::clear_installed_apps_cache(); }
};

TEST_F(OpenedApp, TheNewWindowIsChosenAsSoonAsItIsThere) {
  s.window(10, "Old document");
  const auto known = list_app_windows(s.d, services, "editor.desktop");
  ASSERT_EQ(known.size(), 1u);
  s.d.at(700ms, [](pd::Simulated& d) {
    pd::WindowFacts f;
    f.pid = 10;
    f.visible = true;
    f.cloaked = false;
    f.title = "New document";
    f.frame = pd::Rect{100, 100, 900, 700};
    d.add_window(f);
  });
  auto answer = desktop_app_tree_settle::settle_app_tree(s.d, services, "Editor", "editor.desktop", known, false, false);
  EXPECT_EQ(answer["window_title"], "New document");
  EXPECT_EQ(answer["status"], "ok");
  EXPECT_EQ(answer["app_name"], "Editor");
  EXPECT_EQ(answer["window"]["screen_id"], 1);
  EXPECT_FALSE(answer.contains("page"));
  EXPECT_EQ(s.d.elapsed(), 750ms);
}

TEST_F(OpenedApp, NoWindowWithinTenSecondsIsToldInTheNote) {
  auto answer = wait_for_app_window(s.d, services, "editor.desktop", {});
  EXPECT_TRUE(answer["windows"].empty());
  EXPECT_TRUE(answer["window_note"].get<std::string>().starts_with("it opened, but no window of it appeared within 10.0s"));
  EXPECT_EQ(s.d.elapsed(), 10000ms);
  s.d.fail_enumeration("no display");
  EXPECT_EQ(wait_for_app_window(s.d, services, "editor.desktop", {})["window_note"],
            "it opened, but its windows could not be listed (could not enumerate windows: no display) - desktop_interact "
            "look:{what:'state'} lists what is on screen.");
}

TEST_F(OpenedApp, TreeAndPageStepsForANewlyLaunchedBrowser) {
  s.d.at(300ms, [this](pd::Simulated& d) {
    pd::WindowFacts f;
    f.pid = 20;
    f.visible = true;
    f.cloaked = false;
    f.title = "Welcome";
    f.frame = pd::Rect{0, 0, 800, 600};
    auto w = d.add_window(f);
    d.set_foreground(w);
    pd::ElementProperties root;
    root.control_type = 50032;
    auto r = tree->add(root);
    tree->set_window_root(w, r);
    for (int i = 0; i < 9; ++i) {
      pd::ElementProperties p;
      p.control_type = 50000;
      p.name = "b" + std::to_string(i);
      tree->add(p, r);
    }
    pd::ElementProperties doc;
    doc.control_type = 50030;
    doc.is_password = false;
    doc.value = "chrome://welcome/?x#y";
    tree->add(doc, r);
  });
  auto answer = desktop_app_tree_settle::settle_app_tree(s.d, services, "Chromium", "chromium.desktop", {}, true, true);
  ASSERT_TRUE(answer.contains("page")) << answer.dump();
  EXPECT_EQ(answer["page"].dump(), R"({"state":"not_a_page","title":"Welcome","url":"chrome://welcome/","window_id":"20:1"})");
}

TEST(AppTreeSettle, UrlsLoseTheirQueryAndFragment) {
  EXPECT_EQ(desktop_app_tree_settle::url_without_query("https://a.b/c?d=1#e"), "https://a.b/c");
  EXPECT_EQ(desktop_app_tree_settle::url_without_query("https://a.b/c#e?x"), "https://a.b/c");
  EXPECT_EQ(desktop_app_tree_settle::url_without_query("plain"), "plain");
}

}  // namespace app_windows_test
