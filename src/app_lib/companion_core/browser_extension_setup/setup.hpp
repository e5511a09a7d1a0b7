#pragma once
// The extension setup: from a browser without a working Korvel extension to one that is
// connected and consented to. It opens the extension's store page when the extension is missing,
// watches the browser's profile until the extension is on, waits for it to connect through the
// bridge, welcomes it and waits for the user's consent, emitting each step to the web UI and the
// "extension-setup" log channel. One setup runs at a time (the slot of setup_state.hpp).
//
// Thread contract: a setup runs as one task on the asynchronous runtime; its blocking work (the
// browser check, the store page, the profile reads, the Korvel browser) runs on the blocking pool
// through the services. The slot's lock is never held across a wait.
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "app_lib/companion_core/browser_extension_setup/setup_state.hpp"
#include "app_lib/companion_core/korvel_browser/browser_id.hpp"
#include "app_lib/companion_core/korvel_browser/extension_state.hpp"
#include "base/async/clock.hpp"

namespace shell {
class App;
}
namespace app_lib::companion_core::korvel_browser {
struct BrowserDescriptor;
namespace hub {
class BrowserHub;
}
}  // namespace app_lib::companion_core::korvel_browser

namespace app_lib::companion_core::browser_extension_setup {

inline constexpr std::string_view kLogTarget = "app_lib::companion_core::browser_extension_setup";
inline constexpr std::string_view kSetupEvent = "korvel://browser-extension-setup";
inline constexpr std::string_view kChannel = "extension-setup";
inline constexpr std::chrono::seconds kSetupLimit{600};
inline constexpr std::chrono::seconds kRestartAfter{20};
inline constexpr std::chrono::seconds kBrowserClosedAfter{30};
inline constexpr std::chrono::seconds kHelloRefreshEvery{10};

enum class SetupStep {
  opening,
  add,
  open_link,
  extension_off,
  connecting,
  restart,
  consent,
  connected,
  outdated,
  cancelled,
  page_unavailable,
  browser_closed,
  timed_out,
};
std::string_view wire_name(SetupStep step);
std::string_view log_name(SetupStep step);
bool is_final(SetupStep step);

using Row = korvel_browser::BrowserDescriptor;

// What the setup reads and does outside itself. Blocking members run on the blocking pool.
struct SetupServices {
  std::shared_ptr<korvel_browser::hub::BrowserHub> hub;
  base::async::Clock* clock = nullptr;  // null: the real clock
  std::function<void(const nlohmann::ordered_json& payload)> emit;  // the setup event
  std::function<void(std::string_view line)> log_line;              // the "extension-setup" channel
  // The catalogue row to set up, or a refusal text (blocking).
  std::function<std::expected<const Row*, std::string>(korvel_browser::BrowserId, bool korvel)> check_browser;
  std::function<korvel_browser::ExtensionState(const Row&, bool korvel)> extension_state;  // blocking
  // Opens the URL in the browser: false when the browser's program is not installed (blocking).
  std::function<std::expected<bool, std::string>(const Row&, bool korvel, const std::string& url)> open_page;
  std::function<std::expected<void, std::string>(const std::string& text)> copy_link;  // blocking
  std::function<std::expected<void, std::string>()> start_korvel_browser;             // blocking
  std::function<std::expected<void, std::string>()> open_korvel_start_page;           // blocking
  // Runs the blocking members on the caller's task instead of the pool (tests whose fakes do not
  // block, so time moves only with their clock).
  bool blocking_inline = false;
  // The agent variant: whether the user paused or declined cursor control for the execution.
  std::function<bool(const std::string& execution_id)> execution_paused;
};
// The application's services (events, the channel log, the installed browsers, the clipboard).
SetupServices app_services(const shell::App& app);

// The extension's page in the Chrome Web Store.
std::string store_page_url();

// The web UI's setup: the final step, or a failure text.
boost::asio::awaitable<std::expected<SetupStep, std::string>> start_extension_setup(
    SetupServices services, std::string setup_id, korvel_browser::BrowserId browser, bool korvel_browser);

// The desktop action's setup: beside the session, every 250 ms, a paused execution cancels it.
using AgentSetupResult = std::variant<SetupStep, Busy, std::string>;
boost::asio::awaitable<AgentSetupResult> run_agent_setup(SetupServices services, std::string setup_id,
                                                         std::string execution_id, korvel_browser::BrowserId browser,
                                                         bool korvel_browser);
// {"status": "fail", "reason": step, "message": message}.
nlohmann::ordered_json failure_result(SetupStep step, std::string_view message);
// The desktop action's answer for the agent's setup in `browser` (its display name): connected,
// cancelled, busy, or a failure result; a failure text of the setup is the action's error.
std::expected<nlohmann::ordered_json, std::string> agent_setup_answer(const AgentSetupResult& result,
                                                                      std::string_view browser);

}  // namespace app_lib::companion_core::browser_extension_setup
