#include "app_lib/tray/menu.hpp"

#include <memory>

#include "app_lib/app_language.hpp"
#include "app_lib/shortcut_labels.hpp"
#include "app_lib/tray/texts.hpp"
#include "app_lib/tray/tray_state.hpp"
#include "app_lib/windows_displays.hpp"

namespace app_lib::tray {
namespace {

using Kind = shell::MenuItem::Kind;
using app_language::MenuEntryKind;

shell::MenuItem item(std::string id, std::string text, Kind kind = Kind::Normal, bool checked = false) {
  shell::MenuItem m;
  m.id = std::move(id);
  m.text = std::move(text);
  m.kind = kind;
  m.checked = checked;
  return m;
}

shell::MenuItem separator() { return item("", "", Kind::Separator); }

std::string text(TextId id) { return std::string(localized_text(id)); }

shell::MenuItem submenu(std::string id, std::string label, std::vector<shell::MenuItem> items) {
  auto m = item(std::move(id), std::move(label), Kind::Submenu);
  m.items = std::move(items);
  return m;
}

// The localized entries and their text ids, relabelled when the language changes.
struct Localized {
  std::string_view id;
  TextId text;
  MenuEntryKind kind;
};
constexpr Localized kLocalized[] = {
    {"toggle_speak_replies", 38, MenuEntryKind::Check},   {"tray_dock_agent_results", 39, MenuEntryKind::Check},
    {"tray_theme_dark", 41, MenuEntryKind::Check},        {"tray_theme_light", 42, MenuEntryKind::Check},
    {"tray_theme_submenu", 40, MenuEntryKind::Submenu},   {"restart_onboarding", 44, MenuEntryKind::Item},
    {"skip_onboarding", 45, MenuEntryKind::Item},         {"tray_onboarding_submenu", 43, MenuEntryKind::Submenu},
    {"perm_agent_control", 56, MenuEntryKind::Item},      {"perm_windows_microphone", 50, MenuEntryKind::Item},
    {"perm_windows_speech", 57, MenuEntryKind::Item},     {"tray_permissions_submenu", 55, MenuEntryKind::Submenu},
    {"settings", 1, MenuEntryKind::Item},                 {"tray_about", 0, MenuEntryKind::Item},
    {"check_updates", 31, MenuEntryKind::Item},           {"send_feedback", 32, MenuEntryKind::Item},
    {"sign_out", 46, MenuEntryKind::Item},                {"quit", 6, MenuEntryKind::Item},
};

constexpr std::string_view kVoices[] = {"michael", "george", "eponine", "eve"};

template <class Slot>
void store(shell::App& app, std::string_view id) {
  if (auto slot = app.try_state<Slot>()) {
    std::lock_guard lock(slot->mutex);
    slot->item = std::string(id);
  }
}

// The item the slot of type Slot holds, when the tray has filled it.
template <class Slot>
std::optional<std::string> held(const shell::App& app) {
  auto slot = app.try_state<Slot>();
  if (!slot) return std::nullopt;
  std::lock_guard lock(slot->mutex);
  return slot->item;
}

template <class Slot>
void set_mark(shell::App& app, bool checked) {
  auto id = held<Slot>(app);
  if (!id) return;
  app.update_tray(kTrayId, [&](shell::TrayIcon& t) {
    if (auto* m = shell::find_menu_item(t.menu, *id)) m->checked = checked;
  });
}

}  // namespace

std::vector<shell::MenuItem> tray_menu() {
  std::vector<shell::MenuItem> voice;
  voice.push_back(item("tray_voice_pick_michael", "Korvel Michael", Kind::Check, true));
  voice.push_back(item("tray_voice_pick_george", "Korvel George", Kind::Check));
  voice.push_back(item("tray_voice_pick_eponine", "Korvel Eponine", Kind::Check));
  voice.push_back(item("tray_voice_pick_eve", "Korvel Eve", Kind::Check));
  voice.push_back(separator());
  voice.push_back(item("tray_voice_open_settings", "Manage voices in Settings…"));

  std::vector<shell::MenuItem> m;
  m.push_back(item("toggle_workspace", menu_label_with_shortcut(workspace_visible() ? 35 : 34, "shortcut.toggle_workspace")));
  m.push_back(item("tray_text_chat", menu_label_with_shortcut(36, "shortcut.input.open")));
  m.push_back(item("tray_voice_chat", menu_label_with_shortcut(37, "shortcut.voice.toggle")));
  m.push_back(separator());
  m.push_back(item("settings", text(1)));
  m.push_back(item("tray_about", text(0)));
  m.push_back(item("check_updates", text(31)));
  m.push_back(item("send_feedback", text(32)));
  m.push_back(separator());
  m.push_back(item("toggle_speak_replies", text(38), Kind::Check, true));
  m.push_back(submenu("tray_voice_submenu", "Voice", std::move(voice)));
  m.push_back(submenu("tray_theme_submenu", text(40),
                      {item("tray_theme_dark", text(41), Kind::Check, true),
                       item("tray_theme_light", text(42), Kind::Check)}));
  m.push_back(item("tray_dock_agent_results", text(39), Kind::Check));
  m.push_back(separator());
  m.push_back(submenu("tray_onboarding_submenu", text(43),
                      {item("restart_onboarding", text(44)), item("skip_onboarding", text(45))}));
  m.push_back(submenu("tray_permissions_submenu", text(55),
                      {item("perm_agent_control", text(56)), separator(), item("perm_windows_microphone", text(50)),
                       item("perm_windows_speech", text(57))}));
  m.push_back(separator());
  m.push_back(item("sign_out", text(46)));
  m.push_back(item("quit", text(6)));
  return m;
}

std::optional<MenuAction> menu_action(std::string_view id) {
  const nlohmann::ordered_json none = nullptr;
  const nlohmann::ordered_json empty = nlohmann::ordered_json::object();
  struct Row {
    std::string_view id, event;
    nlohmann::ordered_json payload;
  };
  static const std::vector<Row> rows = {
      {"toggle_workspace", "toggle-workspace", none},
      {"tray_text_chat", "summon-input-bar", empty},
      {"tray_voice_chat", "voice-toggle", empty},
      {"settings", "tray-settings", none},
      {"tray_about", "menu-open-about", none},
      {"check_updates", "check-for-update", none},
      {"send_feedback", "tray-settings-feedback", none},
      {"toggle_speak_replies", "tray-toggle-speak-replies", none},
      {"tray_voice_pick_michael", "tray-pick-korvel-voice", "michael"},
      {"tray_voice_pick_george", "tray-pick-korvel-voice", "george"},
      {"tray_voice_pick_eponine", "tray-pick-korvel-voice", "eponine"},
      {"tray_voice_pick_eve", "tray-pick-korvel-voice", "eve"},
      {"tray_voice_open_settings", "tray-settings-voice", none},
      {"tray_theme_dark", "tray-set-theme", "dark"},
      {"tray_theme_light", "tray-set-theme", "light"},
      {"tray_dock_agent_results", "tray-toggle-dock-agent-results", none},
      {"restart_onboarding", "tray-restart-onboarding", none},
      {"skip_onboarding", "tray-skip-onboarding", none},
      {"perm_agent_control", "tray-settings-companion", none},
      {"perm_windows_microphone", "tray-open-windows-privacy-pane", "microphone"},
      {"perm_windows_speech", "tray-open-windows-privacy-pane", "speech"},
      {"sign_out", "tray-sign-out", none},
      {"quit", "", none},
  };
  for (const auto& r : rows)
    if (r.id == id) return MenuAction{r.event, r.payload};
  return std::nullopt;
}

void on_menu_event(shell::App& app, std::string_view item_id) {
  auto action = menu_action(item_id);
  if (!action) return;
  if (item_id == "quit") {
    app.request_exit(0);
    return;
  }
  (void)app.emit(action->event, action->payload);
}

void install_native_surfaces(shell::App& app, std::function<void()> jump_list_refresh) {
  // A language change relabels the registered entries and reaches the tray icon's state.
  app_language::NativeSurfaces surfaces;
  surfaces.localized_text = [](std::uint8_t index, TextId id) { return std::string(localized_text(index, id)); };
  surfaces.relabel_shortcut_items = [] { shortcut_labels::refresh_tray_labels(); };
  surfaces.set_icon_language = [app](std::uint8_t index) {
    if (auto controller = app.try_state<tray_state::TrayStateController>()) controller->publish_language(index);
  };
  surfaces.request_jump_list_refresh = jump_list_refresh;
  app_language::set_native_surfaces(std::move(surfaces));
  set_jump_list_refresh(std::move(jump_list_refresh));
}

std::expected<void, std::string> build_tray(shell::App& app) {
  (void)workspace_toggle_label(false);
  shell::TrayIcon icon;
  icon.id = std::string(kTrayId);
  icon.tooltip = std::string(kDefaultTooltip);
  icon.show_menu_on_left_click = false;
  icon.menu = tray_menu();
  app.set_tray(std::move(icon));

  for (const auto& l : kLocalized)
    app_language::register_relabel_entry(
        l.kind, std::make_shared<app_language::TrayMenuEntry>(app, std::string(kTrayId), std::string(l.id)),
        app_language::LabelSource{l.text, {}});
  auto entry = [&](std::string id) {
    return std::make_shared<app_language::TrayMenuEntry>(app, std::string(kTrayId), std::move(id));
  };
  shortcut_labels::register_tray_items(entry("toggle_workspace"), entry("tray_text_chat"), entry("tray_voice_chat"));

  store<SpeakRepliesItem>(app, "toggle_speak_replies");
  store<VoicePickerMichaelItem>(app, "tray_voice_pick_michael");
  store<VoicePickerGeorgeItem>(app, "tray_voice_pick_george");
  store<VoicePickerEponineItem>(app, "tray_voice_pick_eponine");
  store<VoicePickerEveItem>(app, "tray_voice_pick_eve");
  store<DockAgentResultsItem>(app, "tray_dock_agent_results");
  store<ThemeDarkItem>(app, "tray_theme_dark");
  store<ThemeLightItem>(app, "tray_theme_light");
  store<WorkspaceToggleItem>(app, "toggle_workspace");
  if (auto onboarding = app.try_state<OnboardingMenuItems>()) {
    std::lock_guard lock(onboarding->mutex);
    onboarding->items[0].reset();
  }

  install_native_surfaces(app, {});

  app.on_menu_event([](shell::App& a, const std::string& id) { on_menu_event(a, id); });
  app.on_tray_event([](shell::App& a, const shell::TrayEvent& e) {
    if (e.id == kTrayId) windows_displays::toggle_tray_panel(a, e);
  });
  return {};
}

std::expected<void, std::string> set_speak_replies_checked(shell::App& app, bool checked) {
  set_mark<SpeakRepliesItem>(app, checked);
  return {};
}

std::expected<void, std::string> set_voice_picker_choice(shell::App& app, std::string_view choice) {
  if (std::find(std::begin(kVoices), std::end(kVoices), choice) == std::end(kVoices))
    return std::unexpected("unknown voice choice " + nlohmann::json(std::string(choice)).dump());
  set_mark<VoicePickerMichaelItem>(app, choice == "michael");
  set_mark<VoicePickerGeorgeItem>(app, choice == "george");
  set_mark<VoicePickerEponineItem>(app, choice == "eponine");
  set_mark<VoicePickerEveItem>(app, choice == "eve");
  return {};
}

std::expected<void, std::string> set_theme_choice_checked(shell::App& app, std::string_view choice) {
  if (choice != "dark" && choice != "light")
    return std::unexpected("unknown theme choice " + nlohmann::json(std::string(choice)).dump());
  set_mark<ThemeDarkItem>(app, choice == "dark");
  set_mark<ThemeLightItem>(app, choice == "light");
  return {};
}

std::expected<void, std::string> set_dock_agent_results_checked(shell::App& app, bool checked) {
  set_mark<DockAgentResultsItem>(app, checked);
  return {};
}

std::expected<void, std::string> set_onboarding_menu_active(shell::App& app, bool active) {
  auto slots = app.try_state<OnboardingMenuItems>();
  if (!slots) return {};
  std::array<std::optional<std::string>, 2> items;
  {
    std::lock_guard lock(slots->mutex);
    items = slots->items;
  }
  const std::string label = text(active ? 27 : 26);
  for (const auto& id : items)
    if (id)
      app.update_tray(kTrayId, [&](shell::TrayIcon& t) {
        if (auto* m = shell::find_menu_item(t.menu, *id)) m->text = label;
      });
  return {};
}

std::optional<bool> item_checked(const shell::App& app, std::string_view item_id) {
  auto tray = app.tray(kTrayId);
  if (!tray) return std::nullopt;
  const auto* m = shell::find_menu_item(tray->menu, item_id);
  if (!m) return std::nullopt;
  return m->checked;
}

}  // namespace app_lib::tray
