// The desktop readers against real peers in a private desktop session: an MPRIS player on the
// session bus (mpris_player.py), the GTK3 probe window's elements under points (and the text its
// pixels show under a point), and the installed applications with mousepad among them.
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <functional>
#include <thread>
#include <type_traits>
#include <variant>

#include "app_lib/companion_core/desktop_media_smtc_windows.hpp"
#include "app_lib/companion_core/desktop_browser_ready_windows.hpp"
#include "app_lib/companion_core/desktop_element_at_point.hpp"
#include "app_lib/screenshot.hpp"
#include "app_lib/windows_app_preview.hpp"
#include "app_lib/desktop_browser_tabs_windows.hpp"
#include "app_lib/windows_ui_tree.hpp"
#include "app_lib/windows_desktop_windows/installed_apps.hpp"
#include "peers/build_paths.hpp"
#include "platform/desktop/x11.hpp"
#include "platform/media/media_sessions.hpp"
#include "real_executor.hpp"
#include "session.hpp"
#include "waits.hpp"

namespace readers_real_test {

using desktop_waits::eventually;

using namespace app_lib;
using namespace std::chrono_literals;


TEST(RealMediaSessions, AnMprisPlayerIsListedPausedAndTakesCommands) {
  auto session = desktop_session::Session::start();
  if (!session) GTEST_SKIP() << "the private desktop could not start: " << session.error();
  (*session)->enter();
  const std::string player_script = std::string(KORVEL_FIXTURES_DIR) + "/desktop/mpris_player.py";
  ASSERT_TRUE((*session)->launch({"/usr/bin/python3", player_script, "probeplayer.instance3"}, "ready"));
  using namespace companion_core::desktop_media_smtc_windows;
  MediaServices services = MediaServices::system();
  services.sessions = platform::media::mpris_sessions();
  const MediaPlayer player{"Probe Player", "probeplayer"};

  auto state = read_player_state(services, player);
  ASSERT_TRUE(state) << state.error();
  EXPECT_EQ(state->playback_state, "paused");
  EXPECT_EQ(state->title, "Probe Song");
  EXPECT_EQ(state->artist, "Probe Band");
  EXPECT_EQ(state->album, "Probe Record");
  EXPECT_DOUBLE_EQ(state->position_seconds, 42.0);
  EXPECT_EQ(state->shuffle, false);
  EXPECT_EQ(state->repeat, false);

  auto played = send_media_command(services, player, companion_core::desktop_media_control::Play{});
  ASSERT_TRUE(played) << played.error();
  EXPECT_EQ(played->before.playback_state, "paused");
  EXPECT_EQ(played->after.playback_state, "playing");
  auto next = send_media_command(services, player, companion_core::desktop_media_control::NextTrack{});
  ASSERT_TRUE(next) << next.error();
  EXPECT_EQ(next->after.title, "Probe Song 2");
  auto shuffled = send_media_command(services, player, companion_core::desktop_media_control::SetShuffle{true});
  ASSERT_TRUE(shuffled) << shuffled.error();
  EXPECT_EQ(shuffled->after.shuffle, true);
  auto sought = send_media_command(services, player, companion_core::desktop_media_control::Seek{10'000});
  ASSERT_TRUE(sought) << sought.error();
  EXPECT_DOUBLE_EQ(sought->after.position_seconds, 10.0);
  // Another application's session is playing, but without a sound server the audio streams
  // cannot be listed: nothing counts as heard.
  EXPECT_FALSE(other_media_audible(services));
  auto paused = send_media_command(services, player, companion_core::desktop_media_control::Pause{});
  ASSERT_TRUE(paused) << paused.error();
  EXPECT_EQ(paused->after.playback_state, "paused");

  EXPECT_TRUE(read_player_state(services, MediaPlayer{"Spotify", "spotify"}).error().starts_with("app_not_running: Spotify"));
}

TEST(RealInstalledApps, MousepadIsListedWithItsIconAndOpensByItsId) {
  auto session = desktop_session::Session::start();
  if (!session) GTEST_SKIP() << "the private desktop could not start: " << session.error();
  (*session)->enter();
  auto opened = platform::desktop::open_x11((*session)->display());
  ASSERT_TRUE(opened) << opened.error();
  auto& d = **opened;
  windows_desktop_windows::AppServices services = windows_desktop_windows::AppServices::system();
  // Launched into the session, so it ends with it.
  services.launcher = [&](const std::vector<std::string>& argv) -> std::expected<std::optional<int>, std::string> {
    auto pid = (*session)->launch(argv);
    if (!pid) return std::unexpected(pid.error());
    return std::optional<int>();
  };
  windows_desktop_windows::clear_installed_apps_cache();
  auto apps = windows_desktop_windows::installed_apps(services);
  ASSERT_TRUE(apps) << apps.error();
  auto mousepad = std::find_if(apps->begin(), apps->end(), [](const auto& a) { return a.name == "Mousepad"; });
  ASSERT_NE(mousepad, apps->end());
  EXPECT_EQ(mousepad->app_id, "org.xfce.mousepad.desktop");
  auto preview = windows_app_preview::preview_worker(d, services, "Mousepad", "ai.korvel.desktop", {});
  ASSERT_TRUE(preview) << preview.error();
  EXPECT_EQ((*preview)["bundleId"], "org.xfce.mousepad.desktop");
  EXPECT_TRUE((*preview)["iconDataUrl"].get<std::string>().starts_with("data:image/png;base64,iVBORw0KGgo"));

  // Debian's Chromium, as installed here, with its theme icon.
  auto chromium_icon = windows_app_preview::browser_icon_worker(services, "chromium");
  EXPECT_TRUE(chromium_icon && chromium_icon->starts_with("data:image/png;base64,")) << (chromium_icon ? std::string() : chromium_icon.error());

  auto name = windows_desktop_windows::open_installed_app(services, "ORG.XFCE.MOUSEPAD.DESKTOP");
  ASSERT_TRUE(name) << name.error();
  EXPECT_EQ(*name, "Mousepad");
  EXPECT_TRUE(eventually([&] {
    auto windows = windows_desktop_windows::list_windows(d);
    return windows && std::any_of(windows->begin(), windows->end(), [](const auto& w) { return w.app_name == "Mousepad"; });
  })) << "no Mousepad window appeared";
}

TEST(RealElementAtPoint, TheFormsButtonAndEntryAreFoundUnderTheirPoints) {
  auto session = desktop_session::Session::start();
  if (!session) GTEST_SKIP() << "the private desktop could not start: " << session.error();
  (*session)->enter();
  auto opened = platform::desktop::open_x11((*session)->display());
  ASSERT_TRUE(opened) << opened.error();
  auto& d = **opened;
  const std::string probe = std::string(KORVEL_FIXTURES_DIR) + "/desktop/probe_window.py";
  ASSERT_TRUE((*session)->launch({"/usr/bin/python3", probe, "form"}, "ready"));
  std::optional<windows_desktop_windows::ListedWindow> form;
  std::optional<windows_ui_tree::NodeBounds> save, name_entry;
  ASSERT_TRUE(eventually([&] {
    auto windows = windows_desktop_windows::list_windows(d);
    if (!windows) return false;
    for (auto& w : *windows) {
      if (w.title.starts_with("Probe form")) form = w;
    }
    if (!form) return false;
    auto tree = windows_ui_tree::read_tree(d, form->hwnd, {2000, 3000, 20}, {}, false);
    if (!tree) return false;
    for (const auto& n : tree->nodes) {
      if (n.control_type == "Button" && n.name == "Save" && n.bounds) save = n.bounds;
      if (n.control_type == "Edit" && !n.is_password && n.bounds && !name_entry) name_entry = n.bounds;
    }
    return save && name_entry;
  })) << "the form's Save button and entry were not read";

  using namespace companion_core::desktop_element_at_point;
  const std::string id = std::to_string(form->pid) + ":" + std::to_string(form->window_number);
  auto button = element_at_point_task(d, id, save->x + save->width / 2, save->y + save->height / 2);
  ASSERT_TRUE(button) << button.error();
  EXPECT_EQ(button->target.name, "Save");
  EXPECT_EQ(button->target.control_type, "Button");
  EXPECT_FALSE(button->target.editable);
  auto entry = element_at_point_task(d, std::nullopt, name_entry->x + 5, name_entry->y + name_entry->height / 2);
  ASSERT_TRUE(entry) << entry.error();
  EXPECT_EQ(entry->target.control_type, "Edit");
  EXPECT_TRUE(entry->target.editable);
  // A point off the window, on the bare desktop.
  auto off = element_at_point_task(d, id, 1279, 799);
  EXPECT_FALSE(off);
}

// A read-only text view names none of its text: element_at_point in its window answers the line
// that recognition finds under the point in a fresh capture, through the executor as an agent's
// request reaches it; find_window_text finds the same line in the window.
TEST(RealElementAtPoint, AnUnlabelledViewIsDescribedByTheTextItsWindowShows) {
  auto session = desktop_session::Session::start();
  if (!session) GTEST_SKIP() << "the private desktop could not start: " << session.error();
  (*session)->enter();
  auto opened = platform::desktop::open_x11((*session)->display());
  ASSERT_TRUE(opened) << opened.error();
  std::shared_ptr<platform::desktop::Desktop> d = std::move(*opened);
  desktop_real::RealExecutor real("korvel-point-text");
  real.app.manage(std::make_shared<screenshot::Screenshot>());
  // The reads under the point have limits of a second or two: on a clock that does not move
  // they run to their end however slowly a loaded machine recognises the text.
  base::async::ManualClock still;
  ASSERT_EQ(real.start(d, &still), "");
  auto run = [&](std::string action, nlohmann::json params) {
    return real.run(std::move(action), std::move(params), std::nullopt);
  };

  const std::string probe = std::string(KORVEL_FIXTURES_DIR) + "/desktop/probe_window.py";
  ASSERT_TRUE((*session)->launch({"/usr/bin/python3", probe, "viewer"}, "ready"));
  std::optional<windows_desktop_windows::ListedWindow> viewer;
  std::optional<windows_ui_tree::NodeBounds> view;
  ASSERT_TRUE(eventually([&] {
    viewer = desktop_waits::titled(*d, "Probe viewer");
    if (!viewer) return false;
    auto tree = windows_ui_tree::read_tree(*d, viewer->hwnd, {2000, 3000, 20}, {}, false);
    if (!tree) return false;
    for (const auto& n : tree->nodes) {
      if ((n.control_type == "Document" || n.control_type == "Edit") && n.bounds && n.bounds->width > 0) view = n.bounds;
    }
    return view.has_value();
  })) << "the probe's text view was not read";
  const std::string id = std::to_string(viewer->pid) + ":" + std::to_string(viewer->window_number);

  // The line is on the screen once recognition finds it (which also readies the recogniser).
  nlohmann::json found;
  ASSERT_TRUE(eventually([&] {
    auto searched = run("find_window_text", {{"window_id", id}, {"queries", {{{"text", "harbour lighthouse"}}}}});
    if (!searched) return false;
    found = *searched;
    return found["results"][0]["status"] == "found";
  })) << found.dump();
  EXPECT_EQ(found["results"][0]["match"]["text"], "Harbour lighthouse");
  EXPECT_FALSE(found.contains("ocr"));
  EXPECT_FALSE(found.contains("jpegBase64"));

  // A point on the text's first line, inside the view.
  const double x = view->x + 40, y = view->y + 18;
  auto described = run("element_at_point", {{"global_point", {{"x", x}, {"y", y}}}, {"window_id", id}});
  ASSERT_TRUE(described) << described.error();
  EXPECT_TRUE((*described)["label"].is_null()) << described->dump();
  EXPECT_FALSE(described->contains("editable")) << described->dump();
  EXPECT_EQ((*described)["text"], "Harbour lighthouse") << described->dump();
  EXPECT_EQ((*described)["window_id"], id);
  EXPECT_EQ((*described)["global_point"]["x"], x);
  // Without the window's id there is no window to read the text from.
  auto anywhere = run("element_at_point", {{"global_point", {{"x", x}, {"y", y}}}});
  ASSERT_TRUE(anywhere) << anywhere.error();
  EXPECT_FALSE(anywhere->contains("text")) << anywhere->dump();
  EXPECT_EQ((*anywhere)["role"], (*described)["role"]);
}

TEST(RealBrowserTabs, ChromiumsTabStripIsReadFromItsAccessibilityTree) {
  if (access("/usr/bin/chromium", X_OK) != 0) GTEST_SKIP() << "chromium is not installed";
  auto session = desktop_session::Session::start();
  if (!session) GTEST_SKIP() << "the private desktop could not start: " << session.error();
  (*session)->enter();
  auto opened = platform::desktop::open_x11((*session)->display());
  ASSERT_TRUE(opened) << opened.error();
  auto& d = **opened;
  // Chromium joins the accessibility bus only when the session announces accessibility as it starts.
  auto accessibility = d.accessibility();
  ASSERT_TRUE(accessibility);
  accessibility->request_accessibility();
  std::vector<std::string> argv = {"/usr/bin/chromium", "--no-first-run", "--no-default-browser-check", "--disable-gpu",
                                   "--disable-extensions", "--password-store=basic", "--force-renderer-accessibility",
                                   "--user-data-dir=" + ((*session)->home() / "chromium").string()};
  if (geteuid() == 0) argv.emplace_back("--no-sandbox");
  std::vector<std::string> pages;
  for (const char* title : {"First Probe Tab", "Second Probe Tab"}) {
    const auto page = (*session)->home() / (std::string(title).substr(0, std::string(title).find(' ')) + ".html");
    std::ofstream(page) << "<!doctype html><title>" << title << "</title><p>" << title;
    pages.push_back("file://" + page.string());
    argv.push_back(pages.back());
  }
  ASSERT_TRUE((*session)->launch(argv));
  std::vector<windows_browser_tabs::BrowserTab> tabs;
  std::string problem;
  const bool read = eventually([&] {
    auto reader = windows_ui_tree::create_automation(d, 2000);
    auto windows = windows_desktop_windows::list_windows(d);
    if (!reader || !windows) return false;
    auto listing = desktop_browser_tabs_windows::tabs_of_app(**reader, "Chromium", *windows);
    problem.clear();
    for (const auto& w : *windows) problem += "[" + w.app_name + ": " + w.title + "] ";
    if (!listing.errors.empty()) problem += listing.errors.front();
    if (listing.windows.empty()) return false;
    tabs = listing.windows.front().tabs;
    // Until its page has loaded, a tab is named for its file or "Untitled".
    return tabs.size() == 2 && tabs[0].title == "First Probe Tab" && tabs[1].title == "Second Probe Tab";
  }, 60s);
  ASSERT_TRUE(read) << "no tab strip with both pages' titles was read: " << problem << [&] {
    std::string titles;
    for (const auto& t : tabs) titles += " [" + t.title + "]";
    return titles;
  }();
  EXPECT_EQ(std::count_if(tabs.begin(), tabs.end(), [](const auto& t) { return t.active; }), 1);

  // Switching to the tab that is not active, by its position and title.
  const std::uint64_t other = tabs[0].active ? 2 : 1;
  auto windows = windows_desktop_windows::list_windows(d);
  ASSERT_TRUE(windows);
  auto browser = std::find_if(windows->begin(), windows->end(), [](const auto& w) { return w.app_name == "Chromium"; });
  ASSERT_NE(browser, windows->end());
  auto reader = windows_ui_tree::create_automation(d, 2000);
  ASSERT_TRUE(reader);
  auto switched = windows_browser_tabs::switch_tab(d, **reader, browser->hwnd, other, tabs[other - 1].title);
  ASSERT_TRUE(switched) << switched.error();
  EXPECT_TRUE(*switched);
  auto after = windows_browser_tabs::tab_strip(**reader, browser->hwnd);
  ASSERT_TRUE(after) << after.error();
  EXPECT_TRUE(after->tabs.at(other - 1).active);

  // The front window's page address, read from its document element.
  namespace ready = companion_core::desktop_browser_ready_windows;
  ready::BrowserObservation seen;
  EXPECT_TRUE(eventually([&] {
    auto probe = ready::open_probe(d, "Chromium");
    seen = ready::read_browser_state(d, probe);
    return seen.address == ready::ObservedAddress(ready::Address{pages[other - 1]});
  })) << "the page address was not read; last seen: window \"" << seen.title << "\", "
      << (seen.usable ? "usable" : "not usable") << ", address "
      << std::visit(
             [](const auto& a) -> std::string {
               using A = std::decay_t<decltype(a)>;
               if constexpr (std::is_same_v<A, ready::Address>) return "\"" + a.text + "\"";
               else if constexpr (std::is_same_v<A, ready::NoAddress>) return "none (a document without a value)";
               else return "unknown (no document found)";
             },
             seen.address);
  EXPECT_TRUE(seen.usable);
}

}  // namespace readers_real_test
