// The tray on a desktop: the tray model published as a StatusNotifierItem with its dbusmenu on a
// private session bus, read and clicked by a test watcher the way a desktop's tray host does.
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "app_lib/tray/menu.hpp"
#include "app_lib/tray/tray_state.hpp"
#include "base/log.hpp"
#include "peers/secret_service_session.hpp"
#include "peers/sni_watcher.hpp"
#include "peers/wait.hpp"
#include "shell/tray_sni.hpp"

namespace {

namespace tray = app_lib::tray;

shell::Context sni_test_context() {
  shell::Context ctx;
  ctx.config.product_name = "Test";
  ctx.config.identifier = "example.test.desktop";
  return ctx;
}

struct LogLines {
  std::mutex m;
  std::vector<std::string> lines;
  LogLines() {
    base::log::set_sink([this](const base::log::Record& r) {
      std::lock_guard lock(m);
      lines.emplace_back(r.message);
    });
  }
  ~LogLines() { base::log::set_sink({}); }
  int count(std::string_view prefix) {
    std::lock_guard lock(m);
    return int(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(prefix); }));
  }
};

class DesktopTray : public testing::Test {
 protected:
  DesktopTray() : bus(peers::SecretServiceSession::Options{.keyring = false}) {
    app.manage(std::make_shared<app_lib::ThemeDarkItem>());
    app.manage(std::make_shared<app_lib::ThemeLightItem>());
    shell::WindowOptions main;
    main.label = "main";
    main.url = shell::WebviewUrl::app("index.html");
    EXPECT_TRUE(app.create_window(main).has_value());
    EXPECT_TRUE(tray::build_tray(app).has_value());
    (void)app.update_tray(tray::kTrayId, [](shell::TrayIcon& t) { t.icon = app_lib::tray_state::tinted_logo(); });
  }
  ~DesktopTray() override { stop_loop(); }

  std::unique_ptr<shell::SniTray> publish() {
    shell::SniTray::Options options;
    options.bus_address = bus.bus_address();
    auto sni = shell::SniTray::start(app, options);
    EXPECT_TRUE(sni.has_value()) << (sni ? "" : sni.error());
    return sni ? std::move(*sni) : nullptr;
  }
  // The shell's main loop, where the clicks are handled.
  void run_loop() {
    loop = std::thread([this] { code = app.run(); });
  }
  void stop_loop() {
    if (!loop.joinable()) return;
    app.request_exit(0);
    loop.join();
  }
  bool has_event(const std::string& line) {
    for (const auto& e : app.page_events("main"))
      if (e.name + " " + e.payload == line) return true;
    return false;
  }

  peers::SecretServiceSession bus;
  shell::App app{sni_test_context()};
  std::thread loop;
  std::optional<std::expected<int, std::string>> code;
};

TEST_F(DesktopTray, TheWatcherReadsTheItemAndItsMenuAndItsClicksWork) {
  peers::SniWatcher watcher(bus.bus_address());
  auto sni = publish();
  ASSERT_TRUE(sni);
  run_loop();
  const std::string service = watcher.wait_for_item();
  EXPECT_EQ(service, sni->bus_name());
  peers::wait_until([&] { return sni->registered(); }, "the item to learn it is registered");

  EXPECT_EQ(watcher.item_property(service, "Id"), "korvel");
  EXPECT_EQ(watcher.item_property(service, "Title"), "Korvel");
  EXPECT_EQ(watcher.item_property(service, "Status"), "Active");
  EXPECT_EQ(watcher.item_property(service, "ItemIsMenu"), false);
  EXPECT_EQ(watcher.item_property(service, "ToolTip"), nlohmann::json::parse(R"(["", [], "Korvel", ""])"));
  const auto menu_path = watcher.item_property(service, "Menu").get<std::string>();
  EXPECT_EQ(menu_path, "/MenuBar");
  const auto pixmaps = watcher.item_property(service, "IconPixmap");
  ASSERT_EQ(pixmaps.size(), 1u);
  EXPECT_EQ(pixmaps[0][0], 44);
  EXPECT_EQ(pixmaps[0][1], 44);
  EXPECT_EQ(pixmaps[0][2].size(), 44u * 44u * 4u);
  EXPECT_EQ(pixmaps[0][2][0], 0);  // ARGB: a transparent corner pixel
  EXPECT_EQ(pixmaps[0][2][1], 255);

  const auto layout = watcher.layout(service, menu_path);
  const auto& root = layout.at(1);
  EXPECT_EQ(root[1]["children-display"], "submenu");
  ASSERT_EQ(root[2].size(), 19u);  // the top level of the catalogue, separators included
  EXPECT_EQ(root[2][3][1]["type"], "separator");
  const auto dark = peers::menu_entry_id(layout, "Dark");
  ASSERT_GT(dark, 0);
  EXPECT_GT(peers::menu_entry_id(layout, "Korvel Eponine"), 0);  // submenus are walked

  // A click reaches the same handler as the menu's own.
  watcher.click(service, menu_path, peers::menu_entry_id(layout, "Settings…"));
  peers::wait_until([&] { return has_event("tray-settings null"); }, "tray-settings from a desktop click");
  // Unknown entries are refused, not crashed on.
  EXPECT_THROW(watcher.click(service, menu_path, 100000), std::runtime_error);

  // The model's changes reach the desktop: a new tooltip, a check mark set by the web UI.
  ASSERT_TRUE(app_lib::tray_state::set_tray_tooltip(app, "Korvel — Working").has_value());
  peers::wait_until([&] { return watcher.signals_seen("NewToolTip") > 0; }, "NewToolTip");
  EXPECT_EQ(watcher.item_property(service, "ToolTip")[2], "Korvel — Working");
  ASSERT_TRUE(tray::set_theme_choice_checked(app, "light").has_value());
  peers::wait_until([&] { return watcher.signals_seen("LayoutUpdated") > 0; }, "LayoutUpdated");
  const auto after = watcher.layout(service, menu_path);
  EXPECT_GT(after[0].get<std::uint32_t>(), layout[0].get<std::uint32_t>());
  std::function<nlohmann::json(const nlohmann::json&, std::int32_t)> find = [&](const nlohmann::json& n,
                                                                               std::int32_t id) -> nlohmann::json {
    if (n[0] == id) return n;
    for (const auto& c : n[2])
      if (auto f = find(c, id); !f.is_null()) return f;
    return nullptr;
  };
  EXPECT_EQ(find(after[1], dark)[1]["toggle-state"], 0);
  EXPECT_EQ(find(after[1], peers::menu_entry_id(after, "Light"))[1]["toggle-state"], 1);

  // A right click on the icon closes the tray panel, as the model's own click does.
  watcher.activate(service, "ContextMenu", 10, 10);
  peers::wait_until([&] { return has_event("tray-panel-close null"); }, "tray-panel-close from the icon");
  EXPECT_EQ(app.tray("main")->rect, (shell::Rect{10, 10, 1, 1}));  // where the host says the icon is

  // Quit ends the program with code 0.
  watcher.click(service, menu_path, peers::menu_entry_id(after, "Quit Korvel"));
  loop.join();
  ASSERT_TRUE(code && code->has_value());
  EXPECT_EQ(**code, 0);
}

TEST_F(DesktopTray, WithoutAWatcherItLogsOnceAndRegistersWhenOneStarts) {
  LogLines log;
  peers::SniWatcher watcher(bus.bus_address(), /*own_name=*/false);
  auto sni = publish();
  ASSERT_TRUE(sni);
  peers::wait_until([&] { return log.count("tray: no StatusNotifierWatcher") == 1; }, "the missing-watcher line");
  EXPECT_FALSE(sni->registered());
  // The model is kept and read as before.
  EXPECT_TRUE(app.tray("main").has_value());
  watcher.take_name();
  EXPECT_EQ(watcher.wait_for_item(), sni->bus_name());
  peers::wait_until([&] { return sni->registered(); }, "the item to register with the late watcher");
  EXPECT_EQ(log.count("tray: no StatusNotifierWatcher"), 1);
}

TEST(DbusmenuLabels, UnderscoresAreDoubled) {
  EXPECT_EQ(shell::dbusmenu_label("Korvel_Eve"), "Korvel__Eve");
  EXPECT_EQ(shell::dbusmenu_label("Text Chat    Ctrl+Space"), "Text Chat    Ctrl+Space");
}

}  // namespace

#include "peers/child_process.hpp"

namespace {

// Against a StatusNotifierWatcher nobody here wrote: Debian's status-notifier-watcher lists the
// item among its registered items once the tray is published.
TEST(RealWatcher, ListsTheItem) {
  if (std::system("command -v status-notifier-watcher >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "status-notifier-watcher is not installed (scripts/setup installs it)";
  peers::SecretServiceSession bus(peers::SecretServiceSession::Options{.keyring = false});
  peers::ChildProcess watcher_process(peers::ChildProcess::Options{
      .argv = {"status-notifier-watcher"}, .env = {{"DBUS_SESSION_BUS_ADDRESS", bus.bus_address()}}});
  peers::SniWatcher reader(bus.bus_address(), /*own_name=*/false);
  // The real watcher owns its name once it answers its own property.
  peers::wait_until(
      [&] {
        try {
          (void)reader.property("org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher",
                                "org.kde.StatusNotifierWatcher", "IsStatusNotifierHostRegistered");
          return true;
        } catch (const std::runtime_error&) {
          return false;
        }
      },
      "status-notifier-watcher on the bus", std::chrono::milliseconds(20000), std::chrono::milliseconds(50));

  shell::App app{sni_test_context()};
  ASSERT_TRUE(tray::build_tray(app).has_value());
  shell::SniTray::Options options;
  options.bus_address = bus.bus_address();
  auto sni = shell::SniTray::start(app, options);
  ASSERT_TRUE(sni.has_value()) << (sni ? "" : sni.error());
  peers::wait_until([&] { return (*sni)->registered(); }, "the real watcher to accept the item");
  peers::wait_until(
      [&] {
        const auto items = reader.property("org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher",
                                           "org.kde.StatusNotifierWatcher", "RegisteredStatusNotifierItems");
        for (const auto& i : items)
          if (i.get<std::string>().find((*sni)->bus_name()) != std::string::npos) return true;
        return false;
      },
      "the item in RegisteredStatusNotifierItems");
}

}  // namespace
