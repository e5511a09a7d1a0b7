// Browser extension and connection commands, and the application and browser icons the web UI
// shows beside them.
#include "app_lib/companion_core/browser_extension_setup/setup.hpp"
#include "app_lib/companion_core/browser_extension_setup/setup_state.hpp"
#include "app_lib/companion_core/desktop_execution_targets.hpp"
#include "app_lib/companion_core/korvel_browser/bridge.hpp"
#include "app_lib/companion_core/korvel_browser/commands.hpp"
#include "app_lib/companion_core/korvel_browser/default_browser.hpp"
#include "app_lib/companion_core/korvel_browser/popups.hpp"
#include "app_lib/companion_core/korvel_browser/settings.hpp"
#include "app_lib/lib/commands/define.hpp"
#include "app_lib/lib/commands/define_async.hpp"
#include "app_lib/lib/commands/modules.hpp"
#include "app_lib/lib/connection_app_observation.hpp"
#include "app_lib/windows_app_preview.hpp"
#include "platform/desktop/desktop.hpp"

namespace app_lib::lib::commands {

namespace {

namespace kb = companion_core::korvel_browser;
namespace setup = companion_core::browser_extension_setup;
using Lane = kb::settings::Lane;

std::string browser_lane(shell::App app) {
  kb::settings::remember_app_data_dir(app);
  return std::string(kb::settings::text_form(kb::settings::read_lane_settings()));
}

std::expected<void, std::string> set_browser_lane(shell::App app, Lane lane) {
  kb::settings::remember_app_data_dir(app);
  return kb::settings::write_lane_settings(lane);
}

bool browser_close_popups(shell::App app) {
  kb::settings::remember_app_data_dir(app);
  return kb::popups::read_close_popups();
}

std::expected<void, std::string> set_browser_close_popups(shell::App app, bool close) {
  kb::settings::remember_app_data_dir(app);
  return kb::popups::write_close_popups(close);
}

std::expected<void, std::string> browser_popup_hint_shown(shell::App app) {
  kb::settings::remember_app_data_dir(app);
  return kb::popups::mark_popup_hint_shown();
}

std::expected<void, std::string> disconnect_browser_extension(shell::App app, kb::BrowserId browser) {
  kb::settings::remember_app_data_dir(app);
  return kb::set_extension_disconnected(browser, true);
}

// Awaits the whole setup (up to its 10 minutes and more): the final step's wire name.
boost::asio::awaitable<std::expected<std::string, std::string>> start_extension_setup(
    shell::App app, kb::BrowserId browser, std::string setup_id, std::optional<bool> korvel_browser) {
  auto running = setup::start_extension_setup(setup::app_services(app), std::move(setup_id), browser,
                                              korvel_browser.value_or(false));
  auto final = co_await std::move(running);
  if (!final) co_return std::unexpected(final.error());
  co_return std::string(setup::wire_name(*final));
}

boost::asio::awaitable<nlohmann::ordered_json> korvel_browser_status(shell::App app) {
  kb::settings::remember_app_data_dir(app);
  auto reading = kb::commands::korvel_browser_status(kb::commands::system_services());
  co_return co_await std::move(reading);
}

boost::asio::awaitable<nlohmann::ordered_json> korvel_browser_browsers(shell::App app) {
  kb::settings::remember_app_data_dir(app);
  auto reading = kb::commands::korvel_browser_browsers(kb::commands::system_services());
  co_return co_await std::move(reading);
}

boost::asio::awaitable<std::expected<void, std::string>> open_korvel_browser(shell::App app) {
  auto opening = kb::commands::open_korvel_browser(app);
  co_return co_await std::move(opening);
}

boost::asio::awaitable<std::expected<bool, std::string>> connect_browser_extension(shell::App app, kb::BrowserId browser) {
  kb::settings::remember_app_data_dir(app);
  auto probing = kb::commands::connect_and_probe(kb::hub::BrowserHub::instance(), browser);
  co_return co_await std::move(probing);
}

// The application an execution's agent last worked in, as the preview names it.
app_lib::windows_desktop_windows::ExecutionTarget preview_target(const std::optional<std::string>& execution_id) {
  namespace targets = companion_core::desktop_execution_targets;
  if (!execution_id) return std::monostate{};
  auto found = targets::ExecutionTargetTable::global().lookup(*execution_id);
  if (!found) return std::monostate{};
  if (const auto* process = std::get_if<targets::ProcessTarget>(&*found))
    return app_lib::windows_desktop_windows::TargetProcess{process->pid, process->image_path};
  return std::get<targets::AppTarget>(*found).name;
}

// Blocking (the desktop's window list, desktop entries and icon files): the pool.
std::expected<nlohmann::ordered_json, std::string> get_native_app_preview(shell::App app, std::optional<std::string> hint,
                                                                          std::optional<std::string> execution_id) {
  auto desktop = platform::desktop::system_desktop();
  std::optional<std::string_view> hint_view;
  if (hint) hint_view = *hint;
  return windows_app_preview::preview_worker(*desktop, windows_desktop_windows::AppServices::system(), hint_view,
                                             app.config().identifier, preview_target(execution_id));
}

std::expected<std::string, std::string> get_browser_icon(kb::BrowserId browser) {
  return windows_app_preview::browser_icon_worker(windows_desktop_windows::AppServices::system(),
                                                  kb::text_form(browser));
}

}  // namespace

void register_browser_commands(CommandTable& table) {
  table.add(async("korvel_browser_status", &korvel_browser_status, AppHandle{}));
  table.add(async("korvel_browser_browsers", &korvel_browser_browsers, AppHandle{}));
  table.add(async("open_korvel_browser", &open_korvel_browser, AppHandle{}));
  table.add(async("get_native_app_preview", &get_native_app_preview, AppHandle{}, Json<std::optional<std::string>>{"appHint"},
                  Json<std::optional<std::string>>{"executionId"}));
  table.add(async("get_browser_icon", &get_browser_icon,
                  Json<kb::BrowserId>{"browserId", "browser id", nlohmann::json("chrome")}));
  table.add(async("connect_browser_extension", &connect_browser_extension, AppHandle{},
                  Json<kb::BrowserId>{"browserId", "browser id", nlohmann::json("chrome")}));
  table.add(sync("get_connection_app_observation", []() -> nlohmann::ordered_json {
    auto observation = connection_app_observation();
    if (!observation) return nullptr;
    return to_json(*observation);
  }));
  table.add(in_dispatcher("browser_lane", &browser_lane, AppHandle{}));
  table.add(sync("set_browser_lane", &set_browser_lane, AppHandle{}, Json<Lane>{"lane", "Lane", nlohmann::json("yours")}));
  table.add(sync("browser_close_popups", &browser_close_popups, AppHandle{}));
  table.add(sync("set_browser_close_popups", &set_browser_close_popups, AppHandle{}, Json<bool>{"close"}));
  table.add(sync("browser_popup_hint_shown", &browser_popup_hint_shown, AppHandle{}));
  table.add(sync("disconnect_browser_extension", &disconnect_browser_extension, AppHandle{},
                 Json<kb::BrowserId>{"browserId", "browser id", nlohmann::json("chrome")}));
  table.add(sync("current_extension_setup", []() -> nlohmann::json {
    auto state = setup::current_setup();
    return state ? *state : nlohmann::json(nullptr);
  }));
  // Blocking work (a lookup of the desktop's default browser, remembered for 30 s): the pool.
  table.add(async("default_browser_id", []() -> std::optional<kb::BrowserId> { return kb::cached_default_browser_id(); }));
  table.add(async("start_extension_setup", &start_extension_setup, AppHandle{},
                  Json<kb::BrowserId>{"browserId", "browser id", nlohmann::json("chrome")}, Json<std::string>{"setupId"},
                  Json<std::optional<bool>>{"korvelBrowser"}));
  table.add(sync("cancel_extension_setup", [](std::string id) { return setup::cancel_setup(id); },
                 Json<std::string>{"setupId"}));
}

}  // namespace app_lib::lib::commands
