#include "app_lib/companion_core/desktop_app_windows.hpp"

#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>

#include "app_lib/companion_core/desktop_actions/placement.hpp"
#include "app_lib/companion_core/desktop_actions/result_records.hpp"
#include "app_lib/windows_desktop_control.hpp"

namespace app_lib::companion_core::desktop_app_windows {

namespace pd = platform::desktop;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

namespace {
std::optional<std::string> on_path(const std::string& program) {
  std::error_code ec;
  if (program.find('/') != std::string::npos) {
    auto p = fs::weakly_canonical(program, ec);
    return ec ? std::nullopt : std::optional<std::string>(p.string());
  }
  const char* path = std::getenv("PATH");
  std::string_view dirs = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
  while (!dirs.empty()) {
    const auto colon = dirs.find(':');
    const std::string dir(dirs.substr(0, colon));
    dirs = colon == std::string_view::npos ? std::string_view() : dirs.substr(colon + 1);
    if (dir.empty()) continue;
    const fs::path candidate = fs::path(dir) / program;
    if (fs::is_regular_file(candidate, ec) && ::access(candidate.c_str(), X_OK) == 0) {
      auto p = fs::weakly_canonical(candidate, ec);
      if (!ec) return p.string();
    }
  }
  return std::nullopt;
}
}  // namespace

windows_desktop_windows::AppShortcutTarget app_shortcut_target(const AppServices& services, const std::string& app_id) {
  windows_desktop_windows::AppShortcutTarget target{app_id, std::nullopt};
  auto entry = windows_desktop_windows::installed_entry(services, app_id);
  if (!entry) return target;
  auto argv = pd::exec_arguments(*entry->entry.exec, entry->entry.name, "", entry->path.string());
  if (argv && argv->size() == 1) target.exe_path = on_path(argv->front());
  return target;
}

std::expected<std::vector<DesktopWindow>, std::string> app_windows(pd::Desktop& desktop, const AppServices& services,
                                                                   const std::string& app_id) {
  const auto target = app_shortcut_target(services, app_id);
  auto listed = windows_desktop_windows::list_windows(desktop);
  if (!listed) return std::unexpected(listed.error());
  std::set<std::string> ids;
  for (const auto& w : *listed) {
    windows_desktop_windows::ProcessFacts facts;
    if (auto image = desktop.process_image_path(w.pid)) facts.image_path = *image;
    if (windows_desktop_windows::app_matches_process(target, facts)) ids.insert(windows_desktop_control::window_id_text(w));
  }
  if (ids.empty()) return std::vector<DesktopWindow>{};
  auto all = desktop_snapshot::list_desktop_windows(desktop);
  if (!all) return std::unexpected(all.error());
  std::vector<DesktopWindow> out;
  for (auto& w : *all) {
    if (ids.contains(w.window_id) || (w.legacy_window_id && ids.contains(*w.legacy_window_id))) out.push_back(std::move(w));
  }
  return out;
}

std::set<std::string> list_app_windows(pd::Desktop& desktop, const AppServices& services, const std::string& app_id) {
  std::set<std::string> out;
  if (auto windows = app_windows(desktop, services, app_id)) {
    for (const auto& w : *windows) out.insert(w.window_id);
  }
  return out;
}

std::optional<DesktopWindow> choose_app_window(const std::vector<DesktopWindow>& windows, const std::set<std::string>& known,
                                               bool allow_fallback) {
  const bool some_main = std::any_of(windows.begin(), windows.end(), [](const DesktopWindow& w) { return !w.is_auxiliary; });
  std::vector<const DesktopWindow*> eligible, visible;
  for (const auto& w : windows) {
    if (some_main && w.is_auxiliary) continue;
    eligible.push_back(&w);
    if (!w.is_minimized) visible.push_back(&w);
  }
  for (const auto* w : eligible) {
    if (w->is_focused) return *w;
  }
  std::vector<const DesktopWindow*> candidates;
  for (const auto* w : visible) {
    if (known.empty() || !known.contains(w->window_id)) candidates.push_back(w);
  }
  if (candidates.size() == 1) return *candidates.front();
  if (!allow_fallback) return std::nullopt;
  if (visible.size() == 1) return *visible.front();
  const DesktopWindow* main = nullptr;
  int mains = 0;
  for (const auto* w : visible) {
    if (w->is_main) {
      main = w;
      ++mains;
    }
  }
  if (mains == 1) return *main;
  return std::nullopt;
}

Json describe_chosen_window(pd::Desktop& desktop, const DesktopWindow& window) {
  const auto screens = desktop_snapshot::current_screens(desktop);
  const auto display = desktop_actions::display_for_frame_center(window.frame, screens);
  Json out;
  out["window"] = Json::parse(desktop_actions::serialize_window_placement(display).dump());
  out["window_id"] = window.window_id;
  out["window_title"] = window.title;
  return out;
}

Json windows_json(const std::vector<DesktopWindow>& windows) {
  Json out = Json::array();
  for (const auto& w : windows) out.push_back(desktop_snapshot::serialize_window(w));
  return out;
}

Json describe_app_windows(const std::vector<DesktopWindow>& windows, std::chrono::milliseconds waited) {
  std::string note;
  if (windows.empty()) {
    note = fmt::format(
        "it opened, but no window of it appeared within {:.1f}s - it may still be starting or show no window. "
        "desktop_interact look:{{what:'state'}} lists what is on screen.",
        static_cast<double>(waited.count()) / 1000.0);
  } else if (windows.size() == 1) {
    note = "its only window is minimized - bring it back with window:{action:'restore'} and its window_id before reading "
           "or filling it.";
  } else if (std::any_of(windows.begin(), windows.end(), [](const DesktopWindow& w) { return !w.is_minimized; })) {
    note = "several windows of it are open and none is in front - pick one by title and send its window_id.";
  } else {
    note = "all its windows are minimized - bring back the one meant with window:{action:'restore'} and its window_id.";
  }
  Json out;
  out["window_note"] = note;
  out["windows"] = windows_json(windows);
  return out;
}

Json wait_for_app_window(pd::Desktop& desktop, const AppServices& services, const std::string& app_id,
                         const std::set<std::string>& known) {
  const auto start = desktop.now();
  while (true) {
    auto windows = app_windows(desktop, services, app_id);
    if (!windows) {
      return Json{{"window_note", "it opened, but its windows could not be listed (" + windows.error() +
                                      ") - desktop_interact look:{what:'state'} lists what is on screen."}};
    }
    const auto elapsed = desktop.now() - start;
    if (auto chosen = choose_app_window(*windows, known, elapsed >= 2s)) return describe_chosen_window(desktop, *chosen);
    if (elapsed >= 10s) return describe_app_windows(*windows, 10s);
    desktop.sleep_for(250ms);
  }
}

}  // namespace app_lib::companion_core::desktop_app_windows
