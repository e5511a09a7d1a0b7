#pragma once
// Which browser an agent's operation lands in: the pin of a request without a tab (a browser
// name, the way to reach it and two flags), the viewer pin table that keeps an agent session in
// the browser it worked in, the host choice before a task runs, and the texts that tell the
// agent why no browser could be used.
//
// Thread contract: every function may be called from any task or thread. The pin table and the
// waited-for set each have one mutex held for one lookup, insert or removal; neither is held
// while the hub is called, so they never nest with the hub's locks.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "app_lib/companion_core/korvel_browser/browser_tasks.hpp"
#include "app_lib/companion_core/korvel_browser/extension_state.hpp"
#include "app_lib/companion_core/korvel_browser/hub.hpp"

namespace platform::desktop {
class Desktop;
}

namespace app_lib::companion_core::korvel_browser::pinning {

inline constexpr std::string_view kLogTarget = "app_lib::companion_core::korvel_browser::pinning";
inline constexpr std::size_t kMaxPins = 256;
inline constexpr std::string_view kKorvelNotSetUp =
    "The Korvel browser is not set up: the Korvel extension is not on in it. The user can set it up under "
    "Settings > Plugins > Connections > Browsers: Korvel browser > Set up.";
inline constexpr std::string_view kLookupStopped = "the browser lookup stopped";

// What the pin reads of the rest of the program. Blocking members run on the blocking pool.
struct PinningServices {
  std::shared_ptr<hub::BrowserHub> hub;
  std::function<std::vector<std::uint32_t>()> front_window_processes;                  // blocking
  std::function<std::optional<std::string>(std::uint32_t pid)> browser_of_process;     // blocking
  std::function<std::optional<std::uint32_t>(const std::string&)> started_recently;    // blocking; the pid
  std::function<ExtensionState(const std::string&)> extension_state_all_profiles;      // blocking
  std::function<ExtensionState(const std::string&)> extension_state_last_profile;      // blocking
  std::function<bool()> korvel_lane_chosen;                                             // blocking
  std::function<bool()> korvel_browser_set_up;                                          // blocking
  std::function<std::expected<std::string, std::string>(const std::string&)> installed_browser_name;  // blocking
  std::function<std::optional<std::string>()> default_browser_name;                     // blocking
  // Emits the setup offer to the web UI; false when there is no application to emit to.
  std::function<bool(std::string_view browser_id)> emit_offer;
  std::chrono::milliseconds host_wait{10'000};
  base::async::Clock* clock = nullptr;  // null: the real clock
};
// The program's services on this desktop (the process-wide hub, the system desktop, the files).
PinningServices system_services();
void set_services(PinningServices services);
PinningServices services();

bool is_korvel_browser_name(std::string_view text);
std::string setup_offer_text(std::string_view browser);
std::string not_connected_text(const hub::BrowserHub& hub, const hub::HostSelector& selector);

// ---- the viewer pin table ----
struct HostPin {
  HostKey host;
  std::string browser;
  bool korvel_profile = false;
  base::async::Clock::TimePoint last_used{};
};
void pin_host(const std::string& viewer, const hub::BrowserHostInfo& host);
void unpin(const std::optional<std::string>& viewer);
std::optional<HostPin> pin_of(const std::string& viewer);
void pin_to_browser(const hub::BrowserHub& hub, const std::string& viewer, const std::string& browser);
void clear_pins();  // for tests (also the waited-for set)
std::size_t pin_count();

// The host for a task about to run: the viewer's pin, the selector's host, or the window the user
// looks at (none when nothing fits); a refusal text when the pinned or selected browser is gone.
std::expected<std::optional<hub::BrowserHostInfo>, std::string> repin_browser(
    const PinningServices& services, const std::optional<hub::HostSelector>& selector,
    const std::optional<std::string>& viewer);

// The pin of an operation without a tab.
boost::asio::awaitable<std::expected<BrowserPin, std::string>> resolve_pin(BrowserChoice choice,
                                                                           std::optional<std::string> viewer,
                                                                           std::optional<std::string> task,
                                                                           bool store_route);

// (came from a connected host, browser name).
boost::asio::awaitable<std::pair<bool, std::optional<std::string>>> front_or_default_browser(
    std::optional<std::string> viewer);
// The extension's state in the browser's last-used profile (absent when the read fails).
boost::asio::awaitable<ExtensionState> extension_state(std::string browser);

// Processes of the top-level windows, shown ones front to back, then minimised or cloaked ones.
std::vector<std::uint32_t> front_window_processes(platform::desktop::Desktop& desktop);

enum class Offer { offered, disconnected_by_user, not_offered };
Offer offer_setup(const PinningServices& services, std::string_view browser);

}  // namespace app_lib::companion_core::korvel_browser::pinning
