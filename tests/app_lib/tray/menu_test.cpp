// The tray menu: its catalogue, what each item sends, the launch actions that reach the same
// handler, and the check marks the web UI sets back.
#include <gtest/gtest.h>

#include "app_lib/app_language.hpp"
#include "app_lib/installer_handoff/installer_handoff.hpp"
#include "app_lib/lib/second_launch.hpp"
#include "app_lib/tray/menu.hpp"

namespace {

namespace tray = app_lib::tray;

shell::Context menu_test_context() {
  shell::Context ctx;
  ctx.config.product_name = "Test";
  ctx.config.identifier = "example.test.desktop";
  return ctx;
}

// A page window that records the events it receives.
struct TrayApp {
  shell::App app{menu_test_context()};
  TrayApp() {
    app.manage(std::make_shared<app_lib::SpeakRepliesItem>());
    app.manage(std::make_shared<app_lib::VoicePickerMichaelItem>());
    app.manage(std::make_shared<app_lib::VoicePickerGeorgeItem>());
    app.manage(std::make_shared<app_lib::VoicePickerEponineItem>());
    app.manage(std::make_shared<app_lib::VoicePickerEveItem>());
    app.manage(std::make_shared<app_lib::DockAgentResultsItem>());
    app.manage(std::make_shared<app_lib::ThemeDarkItem>());
    app.manage(std::make_shared<app_lib::ThemeLightItem>());
    shell::WindowOptions main;
    main.label = "main";
    main.url = shell::WebviewUrl::app("index.html");
    EXPECT_TRUE(app.create_window(main).has_value());
    EXPECT_TRUE(tray::build_tray(app).has_value());
  }
  std::vector<std::string> events() const {
    std::vector<std::string> out;
    for (const auto& e : app.page_events("main")) out.push_back(e.name + " " + e.payload);
    return out;
  }
  std::string last_event() const {
    auto all = events();
    return all.empty() ? "" : all.back();
  }
};

// The menu as the desktop shows it: one line per entry, submenus indented.
void outline(const std::vector<shell::MenuItem>& items, int depth, std::vector<std::string>& out) {
  for (const auto& m : items) {
    std::string line(depth * 2, ' ');
    if (m.kind == shell::MenuItem::Kind::Separator) {
      line += "---";
    } else {
      line += m.id + " \"" + m.text + "\"";
      if (m.kind == shell::MenuItem::Kind::Check) line += m.checked ? " [x]" : " [ ]";
    }
    out.push_back(line);
    outline(m.items, depth + 1, out);
  }
}

TEST(TrayMenu, TheCatalogueInOrderWithItsInitialMarks) {
  TrayApp t;
  auto icon = t.app.tray("main");
  ASSERT_TRUE(icon);
  EXPECT_EQ(icon->tooltip, "Korvel");
  EXPECT_FALSE(icon->show_menu_on_left_click);
  std::vector<std::string> lines;
  outline(icon->menu, 0, lines);
  EXPECT_EQ(lines, (std::vector<std::string>{
                       // The default bindings follow the three chat items' texts.
                       "toggle_workspace \"Show Workspace    Alt + Space\"",
                       "tray_text_chat \"Text Chat    Windows + Alt\"",
                       "tray_voice_chat \"Voice Chat    Ctrl + Windows\"",
                       "---",
                       "settings \"Settings…\"",
                       "tray_about \"About Korvel\"",
                       "check_updates \"Check for Updates…\"",
                       "send_feedback \"Send Feedback…\"",
                       "---",
                       "toggle_speak_replies \"Speak agent replies\" [x]",
                       "tray_voice_submenu \"Voice\"",
                       "  tray_voice_pick_michael \"Korvel Michael\" [x]",
                       "  tray_voice_pick_george \"Korvel George\" [ ]",
                       "  tray_voice_pick_eponine \"Korvel Eponine\" [ ]",
                       "  tray_voice_pick_eve \"Korvel Eve\" [ ]",
                       "  ---",
                       "  tray_voice_open_settings \"Manage voices in Settings…\"",
                       "tray_theme_submenu \"Theme\"",
                       "  tray_theme_dark \"Dark\" [x]",
                       "  tray_theme_light \"Light\" [ ]",
                       "tray_dock_agent_results \"Dock agent results in compact widgets\" [ ]",
                       "---",
                       "tray_onboarding_submenu \"Onboarding\"",
                       "  restart_onboarding \"Restart\"",
                       "  skip_onboarding \"Skip\"",
                       "tray_permissions_submenu \"Screen and pointer\"",
                       "  perm_agent_control \"Let agents control this PC…\"",
                       "  ---",
                       "  perm_windows_microphone \"Microphone\"",
                       "  perm_windows_speech \"Online Speech Recognition\"",
                       "---",
                       "sign_out \"Switch Account…\"",
                       "quit \"Quit Korvel\"",
                   }));
}

TEST(TrayMenu, GermanRelabelsTheLocalizedItemsButNotTheVoices) {
  TrayApp t;
  ASSERT_TRUE(app_lib::app_language::set_app_language("de").has_value());
  auto icon = *t.app.tray("main");
  EXPECT_EQ(shell::find_menu_item(icon.menu, "settings")->text, "Einstellungen …");
  EXPECT_EQ(shell::find_menu_item(icon.menu, "tray_about")->text, "Über Korvel");
  EXPECT_TRUE(shell::find_menu_item(icon.menu, "toggle_workspace")->text.starts_with("Workspace einblenden    "));
  EXPECT_EQ(shell::find_menu_item(icon.menu, "tray_voice_submenu")->text, "Voice");
  EXPECT_EQ(shell::find_menu_item(icon.menu, "tray_voice_pick_eve")->text, "Korvel Eve");
  ASSERT_TRUE(app_lib::app_language::set_app_language("en").has_value());
}

TEST(TrayMenu, EveryItemSendsItsEvent) {
  struct Case {
    const char* id;
    const char* event;
  };
  const Case cases[] = {
      {"toggle_workspace", "toggle-workspace null"},
      {"tray_text_chat", "summon-input-bar {}"},
      {"tray_voice_chat", "voice-toggle {}"},
      {"settings", "tray-settings null"},
      {"tray_about", "menu-open-about null"},
      {"check_updates", "check-for-update null"},
      {"send_feedback", "tray-settings-feedback null"},
      {"toggle_speak_replies", "tray-toggle-speak-replies null"},
      {"tray_voice_pick_george", "tray-pick-korvel-voice \"george\""},
      {"tray_voice_open_settings", "tray-settings-voice null"},
      {"tray_theme_light", "tray-set-theme \"light\""},
      {"tray_dock_agent_results", "tray-toggle-dock-agent-results null"},
      {"restart_onboarding", "tray-restart-onboarding null"},
      {"skip_onboarding", "tray-skip-onboarding null"},
      {"perm_agent_control", "tray-settings-companion null"},
      {"perm_windows_microphone", "tray-open-windows-privacy-pane \"microphone\""},
      {"perm_windows_speech", "tray-open-windows-privacy-pane \"speech\""},
      {"sign_out", "tray-sign-out null"},
  };
  TrayApp t;
  for (const auto& c : cases) {
    t.app.activate_menu_item(c.id);  // as the desktop's menu does
    EXPECT_EQ(t.last_event(), c.event) << c.id;
  }
  const auto count = t.events().size();
  tray::on_menu_event(t.app, "tray_voice_submenu");
  tray::on_menu_event(t.app, "no_such_item");
  EXPECT_EQ(t.events().size(), count);
}

TEST(TrayMenu, LaunchActionsReachTheMenuHandler) {
  TrayApp t;
  app_lib::lib::on_second_instance(t.app, {"korvel-desktop", "--korvel-action", "tray_voice_chat"}, "/");
  EXPECT_EQ(t.last_event(), "voice-toggle {}");
  app_lib::lib::on_second_instance(t.app, {"korvel-desktop", "--korvel-action", "settings"}, "/");
  EXPECT_EQ(t.last_event(), "tray-settings null");
  // Names that are not launch actions, even items of the menu, never reach it.
  const auto count = t.events().size();
  for (const char* bad : {"tray_theme_dark", "SETTINGS", "quit ", ""})
    app_lib::lib::on_second_instance(t.app, {"korvel-desktop", "--korvel-action", bad}, "/");
  app_lib::lib::on_second_instance(t.app, {"korvel-desktop", "--korvel-action"}, "/");
  EXPECT_EQ(t.events().size(), count);
  // Every launch action is an item that does something.
  for (auto action : app_lib::installer_handoff::kLaunchActions) EXPECT_TRUE(tray::menu_action(action)) << action;
}

TEST(TrayMenu, QuitEndsTheApplicationWithCodeZero) {
  TrayApp t;
  std::optional<int> code;
  t.app.set_setup([](shell::App& a) -> std::expected<void, std::string> {
    a.activate_menu_item("quit");
    return {};
  });
  auto r = t.app.run([&](shell::App&, shell::RunEvent& e) {
    if (e.kind == shell::RunEvent::Kind::Exit) code = e.code;
  });
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, 0);
}

TEST(TrayMenu, CheckMarksFollowTheCommands) {
  TrayApp t;
  ASSERT_TRUE(tray::set_voice_picker_choice(t.app, "eve").has_value());
  EXPECT_EQ(tray::item_checked(t.app, "tray_voice_pick_michael"), false);
  EXPECT_EQ(tray::item_checked(t.app, "tray_voice_pick_eve"), true);
  EXPECT_EQ(tray::set_voice_picker_choice(t.app, "bob").error(), "unknown voice choice \"bob\"");
  EXPECT_EQ(tray::item_checked(t.app, "tray_voice_pick_eve"), true);
  ASSERT_TRUE(tray::set_theme_choice_checked(t.app, "light").has_value());
  EXPECT_EQ(tray::item_checked(t.app, "tray_theme_dark"), false);
  EXPECT_EQ(tray::item_checked(t.app, "tray_theme_light"), true);
  EXPECT_FALSE(tray::set_theme_choice_checked(t.app, "Light").has_value());
  ASSERT_TRUE(tray::set_speak_replies_checked(t.app, false).has_value());
  EXPECT_EQ(tray::item_checked(t.app, "toggle_speak_replies"), false);
  ASSERT_TRUE(tray::set_dock_agent_results_checked(t.app, true).has_value());
  EXPECT_EQ(tray::item_checked(t.app, "tray_dock_agent_results"), true);
}

}  // namespace
