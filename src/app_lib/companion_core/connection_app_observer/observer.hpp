#pragma once
// Tells the web UI which application the user has in front and, for a supported browser, which
// browser it is and (with desktop-input consent) which address it shows. Two passes share one
// record: the foreground pass (every 250 ms) names the window in front when it changed, the
// browser pass (every 3 s) reads the address of a Chrome, Edge or Brave window in front. Every
// change emits "connection-app-observed" with the observation, or null.
//
// Thread contract: the passes may run on two threads at once; the record is behind one mutex
// that is never held across desktop, process or address reads. Events are emitted under it, so
// their order is the order of the changes.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/desktop/desktop.hpp"

namespace shell {
class App;
}

namespace app_lib::companion_core::connection_app_observer {

inline constexpr std::string_view kObservedEvent = "connection-app-observed";
inline constexpr std::chrono::milliseconds kForegroundEvery{250};
inline constexpr std::chrono::seconds kBrowserEvery{3};
inline constexpr std::chrono::seconds kRetryUnidentified{2};

struct ForegroundKey {
  platform::desktop::WindowHandle window = 0;
  std::uint32_t pid = 0;
  friend bool operator==(const ForegroundKey&, const ForegroundKey&) = default;
};

struct ObservedApp {
  std::optional<std::string> executable_name;
  std::optional<std::string> browser_id;  // the catalogue browser's wire name
  std::string app_name;
  std::optional<std::string> browser_url;
  friend bool operator==(const ObservedApp&, const ObservedApp&) = default;
};
// {"bundleId": null, "executableName"?, "browserId"?, "appName", "browserUrl"}.
nlohmann::ordered_json to_json(const ObservedApp& app);

// A usable window in front: shown, not minimised, with a process.
std::optional<ForegroundKey> read_foreground_key(platform::desktop::Desktop& desktop);

struct ObserverServices {
  platform::desktop::Desktop* desktop = nullptr;
  std::function<void(const nlohmann::ordered_json& payload)> emit;
  // True for the Korvel browser's own processes (they are never a user's browser).
  std::function<bool(std::uint32_t pid)> is_korvel_browser;
  std::function<bool()> consent_allowed;
  // The address a browser window shows, or none.
  std::function<std::optional<std::string>(platform::desktop::WindowHandle)> read_address;
};

// The observation of a window in front, or none when its program cannot be named.
std::optional<ObservedApp> identify(const ObserverServices& services, const ForegroundKey& key);

class Observer {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  Observer(ObserverServices services, TimePoint started);
  void foreground_pass(TimePoint now);
  void browser_pass();

 private:
  bool same_front(const std::optional<ForegroundKey>& key);
  ObserverServices services_;
  std::mutex lock_;
  std::optional<ForegroundKey> key_;
  std::optional<ObservedApp> observed_;
  std::uint64_t generation_ = 0;
  TimePoint last_look_;
};

// Starts the two observer threads for the application (once; a second call does nothing). The
// threads hold the desktop until they end.
void start_observers(const shell::App& app, std::shared_ptr<platform::desktop::Desktop> desktop);
// Ends both observer threads and waits for them; nothing starts them again. The program's exit
// calls it before anything they read (the desktop, the catalogue, the log) goes away.
void stop_observers();
// Tests: once the threads have been stopped, lets a later start run them again (each test of
// a process that runs several starts from nothing).
void allow_observers_after_stop();

}  // namespace app_lib::companion_core::connection_app_observer
