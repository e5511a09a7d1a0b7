#pragma once
// Where the Korvel extension stands in each browser: the connected hosts judged by protocol and
// consent, the desktop windows that belong to each connected host (matched by salted title
// hashes and bounds against the windows a fresh hello reports), and the state words the web UI
// shows.
//
// Thread contract: every function may be called from any task; the window list is read on the
// blocking pool; nothing is cached between calls.
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "app_lib/companion_core/korvel_browser/catalogue.hpp"
#include "app_lib/companion_core/korvel_browser/extension_state.hpp"
#include "app_lib/companion_core/korvel_browser/hub.hpp"

namespace app_lib::companion_core::korvel_browser::connections {

enum class ExtensionStatus : std::uint8_t {
  connected, consent, outdated, installed, disabled, turned_off, missing, disconnected
};
std::string_view text_form(ExtensionStatus status);

enum class Readiness : std::uint8_t { outdated = 0, no_consent = 1, consent = 2 };
ExtensionStatus status_of(Readiness readiness);
ExtensionStatus status_of(ExtensionState state);

// Whether a browser is installed here (served, its user data found) and whether the user turned
// its extension off in the application. Blocking (reads the user's folders).
struct BrowserPresence {
  bool installed = false;
  bool turned_off = false;
};
BrowserPresence browser_presence(const BrowserDescriptor& row, const hub::BrowserHub& hub);

struct ConnectionWindow {
  std::int64_t extension_window = 0;
  std::string window_id;
  bool focused = false;
  friend bool operator==(const ConnectionWindow&, const ConnectionWindow&) = default;
};

struct BrowserConnection {
  hub::BrowserHostInfo host;
  std::vector<ConnectionWindow> windows;
};
nlohmann::ordered_json to_json(const BrowserConnection& connection);

// The best readiness of the hosts that are not (or only those that are) the Korvel browser's.
std::optional<Readiness> connections_readiness(const hub::BrowserHub& hub, const std::vector<BrowserConnection>& list);
std::optional<Readiness> korvel_profile_readiness(const hub::BrowserHub& hub,
                                                  const std::vector<hub::BrowserHostInfo>& hosts);

struct HelloWindow {
  std::int64_t id = 0;
  double left = 0, top = 0, width = 0, height = 0;
  bool focused = false;
  std::optional<std::string> title_hash;
};
struct WindowHashes {
  std::string window_id;
  std::vector<std::string> title_hashes;
  double left = 0, top = 0, width = 0, height = 0;
};
struct HostWindows {
  std::vector<HelloWindow> hello_windows;
  std::vector<WindowHashes> desktop_windows;
  bool shared_process = false;
};

// One top-level desktop window as the matching reads it.
struct DesktopWindowInfo {
  std::string window_id;
  std::uint32_t pid = 0;
  std::string title;
  double left = 0, top = 0, width = 0, height = 0;
};
// The desktop's top-level windows of other programs, more than 20 px wide and high. Blocking.
using WindowLister = std::function<std::expected<std::vector<DesktopWindowInfo>, std::string>()>;
WindowLister system_window_lister();

std::vector<std::string> title_pieces(std::string_view title);
std::vector<std::string> hash_title_pieces(std::string_view title, std::string_view salt);
std::vector<HelloWindow> read_hello_windows(const nlohmann::json& windows);
std::vector<ConnectionWindow> match_windows(const std::vector<HelloWindow>& hello,
                                            const std::vector<WindowHashes>& desktop, bool shared_process);

boost::asio::awaitable<std::expected<HostWindows, std::string>> read_host_windows(std::shared_ptr<hub::BrowserHub> hub,
                                                                                hub::BrowserHostInfo host,
                                                                                WindowLister lister);
boost::asio::awaitable<std::vector<ConnectionWindow>> connection_windows(std::shared_ptr<hub::BrowserHub> hub,
                                                                         hub::BrowserHostInfo host,
                                                                         WindowLister lister);

}  // namespace app_lib::companion_core::korvel_browser::connections
