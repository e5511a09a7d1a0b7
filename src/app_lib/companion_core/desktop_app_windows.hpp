#pragma once
// The windows of an installed application and the one an agent should use after opening it: a
// window that was not there before wins, a lone visible one is taken after 2 s, and an
// application with several is left to the agent with guidance. The wait passes every 250 ms for
// up to 10 s.
//
// Threads: blocking, on the desktop's clock (the blocking pool; a simulated desktop runs the wait
// in virtual time). Nothing outlives a call.
#include <chrono>
#include <expected>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app_lib/companion_core/desktop_snapshot.hpp"
#include "app_lib/windows_desktop_windows/installed_apps.hpp"

namespace app_lib::companion_core::desktop_app_windows {

using desktop_snapshot::DesktopWindow;
using windows_desktop_windows::AppServices;

// The application's launcher target: its id and, for a program its entry starts without
// arguments, the executable's full path.
windows_desktop_windows::AppShortcutTarget app_shortcut_target(const AppServices& services, const std::string& app_id);
// The application's windows in listing order; the listing's error.
std::expected<std::vector<DesktopWindow>, std::string> app_windows(platform::desktop::Desktop& desktop,
                                                                   const AppServices& services, const std::string& app_id);
// Their window ids; empty on an error.
std::set<std::string> list_app_windows(platform::desktop::Desktop& desktop, const AppServices& services,
                                       const std::string& app_id);
std::optional<DesktopWindow> choose_app_window(const std::vector<DesktopWindow>& windows, const std::set<std::string>& known,
                                               bool allow_fallback);
// {window_id, window_title, window: {frame, position_label, screen_id}}
nlohmann::ordered_json describe_chosen_window(platform::desktop::Desktop& desktop, const DesktopWindow& window);
// {windows, window_note}
nlohmann::ordered_json describe_app_windows(const std::vector<DesktopWindow>& windows, std::chrono::milliseconds waited);
nlohmann::ordered_json windows_json(const std::vector<DesktopWindow>& windows);
// Never fails: a listing error is told in window_note at once. Keys in byte order; each
// window's record in its own field order.
nlohmann::ordered_json wait_for_app_window(platform::desktop::Desktop& desktop, const AppServices& services, const std::string& app_id,
                                   const std::set<std::string>& known);

}  // namespace app_lib::companion_core::desktop_app_windows
