// Browser tab strips on a simulated accessibility tree: the tabs, the active tab's address, the
// 60-tab cap, switching with its checks, the listing's JSON with identities, and activation.
#include <gtest/gtest.h>

#include "app_lib/companion_core/desktop_browser_tabs.hpp"
#include "app_lib/desktop_browser_tabs_windows.hpp"
#include "platform/desktop/simulated_tree.hpp"
#include "sim_desktop.hpp"

namespace browser_tabs_test {

using namespace app_lib;
using namespace app_lib::windows_browser_tabs;
namespace pd = platform::desktop;

pd::ElementProperties el(int type, std::optional<std::string> name = std::nullopt) {
  pd::ElementProperties p;
  p.control_type = type;
  p.name = std::move(name);
  p.is_password = false;
  return p;
}

struct BrowserTabs : ::testing::Test {
  desktop_test::SimDesktop s;
  std::shared_ptr<pd::SimulatedTree> tree = std::make_shared<pd::SimulatedTree>();
  pd::WindowHandle window = 0;
  std::uint64_t root = 0, strip = 0, edit = 0, document = 0;
  std::vector<std::uint64_t> tabs;

  void SetUp() override {
    s.d.set_process(300, {std::string("/opt/google/chrome/chrome"), std::string("Google-chrome")});
    s.d.set_accessibility(tree);
    window = s.window(300, "Example - Google Chrome", pd::Rect{0, 0, 1200, 800}, [](pd::WindowFacts& f) { f.class_name = "Google-chrome"; });
    root = tree->add(el(50032, "Example"));
    tree->set_window_root(window, root);
    auto top = tree->add(el(50033), root);
    strip = tree->add(el(50018), top);
    auto toolbar = tree->add(el(50021), top);
    auto e = el(50004, "Address and search bar");
    e.value = "example.com/docs/";
    e.focused = false;
    edit = tree->add(e, toolbar);
    auto d = el(50030, "Example");
    d.value = "https://example.com/docs";
    tree->add(el(50030), top);  // a document without a value
    document = tree->add(d, top);
  }
  std::uint64_t tab(std::string title, bool selected = false) {
    auto p = el(50019, std::move(title));
    p.selection_item = true;
    p.selected = selected;
    auto id = tree->add(p, strip);
    tabs.push_back(id);
    return id;
  }
  std::unique_ptr<pd::AccessibilityReader> reader() { return std::move(*tree->open_reader(std::chrono::milliseconds(500))); }
};

TEST_F(BrowserTabs, TheStripListsItsTabsAndTheActiveTabsAddress) {
  tab("Inbox");
  tab("Example", true);
  tab("Second selected", true);
  tree->add(el(50000, "New Tab"), strip);
  auto r = reader();
  auto read = tab_strip(*r, window);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->tabs, (std::vector<BrowserTab>{{1, "Inbox", false, ""},
                                                 {2, "Example", true, "https://example.com/docs"},
                                                 {3, "Second selected", false, ""}}));
  EXPECT_FALSE(read->truncated);

  struct Case {
    std::optional<std::string> bar;
    bool focused;
    std::string url;
  };
  for (const Case& c : {Case{"example.com/docs", false, "https://example.com/docs"}, Case{"example.com/docs", true, ""},
                        Case{"search words.com", false, ""}, Case{"localhost:8080", false, ""}, Case{std::nullopt, false, ""}}) {
    tree->update(edit, [&](pd::ElementProperties& p) {
      p.value = c.bar;
      p.focused = c.focused;
    });
    auto again = tab_strip(*reader(), window);
    EXPECT_EQ(again->tabs[1].url, c.url) << c.bar.value_or("(none)") << " focused " << c.focused;
  }
}

TEST_F(BrowserTabs, SixtyTabsAreListedAtMostAndTitlesAreClipped) {
  for (int i = 1; i <= 70; ++i) tab(i == 1 ? std::string(301, 'x') : "Tab " + std::to_string(i));
  auto read = tab_strip(*reader(), window);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->tabs.size(), 60u);
  EXPECT_TRUE(read->truncated);
  EXPECT_EQ(read->tabs[0].title, std::string(300, 'x'));
  EXPECT_EQ(switch_tab(s.d, *reader(), window, 61, "Tab 61").error(), "tab_changed: that tab is no longer open; list tabs again");
  EXPECT_EQ(switch_tab(s.d, *reader(), window, 1, std::string(300, 'x')).value(), true);
}

TEST_F(BrowserTabs, SwitchingChecksThePositionAndTitleAndConfirmsTheSelection) {
  tab("Inbox");
  auto example = tab("Example", true);
  auto r = reader();
  EXPECT_EQ(switch_tab(s.d, *r, window, 0, "Inbox").error(), "tab_changed: tab positions start at 1; list tabs again");
  EXPECT_EQ(switch_tab(s.d, *r, window, 1, "Outbox").error(), "tab_changed: that tab now shows another page; list tabs again");
  EXPECT_EQ(switch_tab(s.d, *r, window, 2, "Example").value(), false);
  EXPECT_TRUE(tree->acts().empty());
  EXPECT_EQ(switch_tab(s.d, *r, window, 1, "Inbox").value(), true);
  EXPECT_EQ(tree->acts(), (std::vector<std::pair<std::uint64_t, std::string>>{{tabs[0], "select"}}));
  EXPECT_FALSE(tree->properties_of(example).selected.value_or(true));

  // A tab that offers only its default action is switched by it; one that never shows the
  // selection is reported after a second.
  tree->update(tabs[0], [](pd::ElementProperties& p) { p.selected = false; });
  tree->update(example, [](pd::ElementProperties& p) { p.selected = true; });
  tree->refuse(tabs[0], "select", "no");
  tree->update(tabs[0], [](pd::ElementProperties& p) { p.invoke = true; });
  const auto before = s.d.elapsed();
  EXPECT_EQ(switch_tab(s.d, *reader(), window, 1, "Inbox").error(), "the browser did not switch to that tab; list tabs again");
  EXPECT_GE(s.d.elapsed() - before, std::chrono::milliseconds(1000));
  tree->update(tabs[0], [](pd::ElementProperties& p) { p.invoke = false; });
  EXPECT_TRUE(switch_tab(s.d, *reader(), window, 1, "Inbox").error().starts_with("the browser offers no way to switch to that tab: "));
}

TEST_F(BrowserTabs, AWindowWithoutAStripListsNothingAndCannotBeSwitched) {
  auto read = tab_strip(*reader(), window);
  ASSERT_TRUE(read);
  EXPECT_TRUE(read->tabs.empty());
  tree->remove(strip);
  EXPECT_EQ(switch_tab(s.d, *reader(), window, 1, "x").error(),
            "tab_changed: the browser window no longer shows a tab strip; list tabs again");
}

TEST_F(BrowserTabs, TheListingAnswerCarriesBrowsersErrorsTheNoteAndIdentities) {
  tab("Inbox");
  tab("Example", true);
  auto broken = s.window(300, "Broken - Google Chrome", pd::Rect{0, 0, 100, 100}, [](pd::WindowFacts& f) { f.class_name = "Google-chrome"; });
  (void)broken;
  auto listings = desktop_browser_tabs_windows::list_tabs(s.d, {"Google Chrome", "Microsoft Edge"});
  ASSERT_TRUE(listings) << listings.error();
  ASSERT_EQ(listings->size(), 2u);
  EXPECT_EQ((*listings)[0].windows.size(), 1u);
  ASSERT_EQ((*listings)[0].errors.size(), 1u);
  EXPECT_TRUE((*listings)[0].errors[0].starts_with("window 1: browser window is not automatable: "));

  companion_core::desktop_actions::TabRegistry registry;
  companion_core::desktop_actions::ExecutionOwner owner{"exec-1", std::nullopt};
  auto answer = companion_core::desktop_browser_tabs::browser_tabs_answer({"Google Chrome", "Microsoft Edge"}, *listings, owner, registry);
  ASSERT_EQ(answer["browsers"].size(), 1u);
  EXPECT_EQ(answer["browsers"][0]["app"], "Google Chrome");
  const auto& listed = answer["browsers"][0]["windows"][0];
  EXPECT_EQ(listed["window_index"], 2);  // the broken window, on top, is number 1
  EXPECT_EQ(listed["tabs"][1]["url"], "https://example.com/docs");
  EXPECT_TRUE(listed["tabs"][0]["tab_id"].is_string());
  EXPECT_EQ(answer["errors"][0]["app"], "Google Chrome");
  EXPECT_EQ(answer["truncated"], false);
  EXPECT_FALSE(answer["note"].get<std::string>().ends_with("partial."));

  EXPECT_EQ(companion_core::desktop_browser_tabs::browser_names(std::string("Chrome"), std::nullopt).error(),
            "unsupported browser: Chrome (Chrome, Edge, Brave only on this platform; Safari has no Windows build, Arc and "
            "Dia tabs are not read on Windows, and Firefox exposes no tab list)");
  EXPECT_EQ(companion_core::desktop_browser_tabs::browser_names(std::nullopt, std::string("x")).error(),
            "window_title requires app Arc on macOS");

  // Activation of the listed tab: switched, brought forward, and its window id.
  auto resolved = registry.resolve_browser_tab_identity(listed["tabs"][0]["tab_id"].get<std::string>(), owner);
  ASSERT_TRUE(resolved);
  desktop_browser_tabs_windows::TabActivation input{resolved->tab.text, "exec-1", "t1", resolved->browser_key,
                                                    resolved->tab.reference, resolved->window};
  auto done = desktop_browser_tabs_windows::activate_tab(s.d, input, {});
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ((*done)["focus_changed"], true);
  EXPECT_EQ((*done)["window_id"], "300:2");
  EXPECT_EQ((*done)["verification"]["status"], "browser_tab_selection_confirmed");
  // The same tab again, now selected, in the window in front: nothing changed.
  auto again = desktop_browser_tabs_windows::activate_tab(s.d, input, {});
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ((*again)["focus_changed"], false);
  EXPECT_EQ(desktop_browser_tabs_windows::activate_tab(s.d, input, [](const std::string&) { return std::optional<std::string>("paused"); }).error(),
            "paused");
  s.d.close(window);
  EXPECT_EQ(desktop_browser_tabs_windows::activate_tab(s.d, input, {}).error(),
            "tab_changed: that browser window is closed; list tabs again");
}

}  // namespace browser_tabs_test
