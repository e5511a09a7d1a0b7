// Tray state and menu check commands: they set what the tray icon shows and the check marks of
// its menu, which the tray host on the desktop then shows.
#include "app_lib/first_run_geometry.hpp"
#include "app_lib/installer_handoff/tray_anchor.hpp"
#include "app_lib/lib/commands/define_async.hpp"
#include "app_lib/lib/commands/modules.hpp"
#include "app_lib/lib/visual_records.hpp"
#include "app_lib/onboarding_tray_panel/show.hpp"
#include "app_lib/tray/menu.hpp"
#include "app_lib/tray/tray_state.hpp"

namespace app_lib::lib::commands {

namespace {

// The `state` argument, read with the state's own reader.
struct VisualStateArg {
  TrayVisualState state = TrayVisualState::Idle;
};
void json_read(const base::json::Node& node, VisualStateArg& out) {
  auto state = read_tray_visual_state(node.to_value());
  if (!state) node.fail(std::move(state.error()));
  out.state = *state;
}

// The anchor of the tray icon's last known place on the screen (where the desktop's tray host
// last reported a click), else of the corner box of the primary work area; null without one.
std::optional<shell::Rect> tray_icon_rect(const shell::App& app) {
  if (auto t = app.tray(tray::kTrayId)) return t->rect;
  return std::nullopt;
}

nlohmann::ordered_json anchor_json(const std::optional<installer_handoff::TrayAnchor>& anchor) {
  return anchor ? installer_handoff::to_json(*anchor) : nlohmann::ordered_json(nullptr);
}

nlohmann::ordered_json tray_icon_anchor(const shell::App& app) {
  return anchor_json(installer_handoff::tray_anchor(app, tray_icon_rect(app)));
}

// Only the icon's own reported place counts here: no fallback box.
boost::asio::awaitable<nlohmann::ordered_json> refresh_tray_icon_rect(shell::App app) {
  auto t = app.tray(tray::kTrayId);
  if (!t || !t->rect) co_return nlohmann::ordered_json(nullptr);
  auto anchor = installer_handoff::tray_anchor_rect(app, installer_handoff::AnchorRequest{true, *t->rect});
  co_return anchor ? installer_handoff::to_json(*anchor) : nlohmann::ordered_json(nullptr);
}

boost::asio::awaitable<std::expected<nlohmann::ordered_json, std::string>> show_onboarding_tray_panel(
    CallingWindow window) {
  auto opening = onboarding_tray_panel::show_tray_panel(window.app, window.label);
  auto anchor = co_await std::move(opening);
  if (!anchor) co_return std::unexpected(anchor.error());
  co_return installer_handoff::to_json(*anchor);
}

}  // namespace

void register_tray_commands(CommandTable& table) {
  table.add(sync("get_tray_icon_rect", [](shell::App app) { return tray_icon_anchor(app); }, AppHandle{}));
  table.add(sync(
      "get_tray_toast_anchor",
      [](shell::App app, std::optional<std::uint32_t> display, std::optional<std::uint32_t> fallback) {
        return anchor_json(installer_handoff::tray_toast_anchor(app, tray_icon_rect(app), display, fallback));
      },
      AppHandle{}, Json<std::optional<std::uint32_t>>{"displayId", "unsigned 32-bit integer"},
      Json<std::optional<std::uint32_t>>{"fallbackDisplayId", "unsigned 32-bit integer"}));
  table.add(async("show_onboarding_tray_panel", &show_onboarding_tray_panel, Window{}));
  // The blink cues are taken and not drawn: the icon stays as it is.
  table.add(async(
      "blink_onboarding_tray",
      [](std::string token, bool) -> boost::asio::awaitable<std::expected<void, std::string>> {
        co_return onboarding_tray_panel::check_cue_token(token);
      },
      Json<std::string>{"token"}, Json<bool>{"reducedMotion"}));
  table.add(async(
      "cancel_onboarding_tray_blink",
      [](std::string token) -> boost::asio::awaitable<std::expected<void, std::string>> {
        co_return onboarding_tray_panel::check_cue_token(token);
      },
      Json<std::string>{"token"}));
  table.add(async("refresh_tray_icon_rect", &refresh_tray_icon_rect, AppHandle{}));
  table.add(sync("first_run_card_hosts", [](shell::App app) { return first_run_geometry::card_hosts(app); }, AppHandle{}));
  table.add(sync(
      "set_tray_visual_state",
      [](shell::App app, VisualStateArg state, bool live, std::optional<std::string> reason) {
        return tray_state::set_tray_visual_state(app, state.state, live, std::move(reason));
      },
      AppHandle{}, Json<VisualStateArg>{"state", "TrayVisualState", nlohmann::json("working")}, Json<bool>{"live"},
      Json<std::optional<std::string>>{"reason"}));
  table.add(sync(
      "set_speak_replies_checked", [](shell::App app, bool checked) { return tray::set_speak_replies_checked(app, checked); },
      AppHandle{}, Json<bool>{"checked"}));
  table.add(sync(
      "set_voice_picker_choice",
      [](shell::App app, std::string choice) { return tray::set_voice_picker_choice(app, choice); }, AppHandle{},
      Json<std::string>{"choice"}));
  table.add(sync(
      "set_theme_choice_checked",
      [](shell::App app, std::string choice) { return tray::set_theme_choice_checked(app, choice); }, AppHandle{},
      Json<std::string>{"choice"}));
  table.add(sync(
      "set_dock_agent_results_checked",
      [](shell::App app, bool checked) { return tray::set_dock_agent_results_checked(app, checked); }, AppHandle{},
      Json<bool>{"checked"}));
  table.add(sync(
      "set_onboarding_menu_active",
      [](shell::App app, bool active) { return tray::set_onboarding_menu_active(app, active); }, AppHandle{},
      Json<bool>{"active"}));
}

}  // namespace app_lib::lib::commands
