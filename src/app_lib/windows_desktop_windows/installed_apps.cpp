#include "app_lib/windows_desktop_windows/installed_apps.hpp"

#include <algorithm>
#include <fstream>
#include <mutex>
#include <sstream>

#include <fmt/format.h>

#include "app_lib/claude_app_process.hpp"
#include "base/text/base64.hpp"

namespace app_lib::windows_desktop_windows {

namespace pd = platform::desktop;
using namespace std::chrono_literals;

namespace {

std::string apps_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

struct AppsCache {
  std::mutex lock;
  std::optional<std::pair<std::chrono::steady_clock::time_point, std::vector<InstalledApp>>> slot;
};
AppsCache& apps_cache() {
  static AppsCache c;
  return c;
}

std::vector<pd::InstalledEntry> apps_entries(const AppServices& services) { return pd::installed_entries(services.folders()); }

}  // namespace

AppServices AppServices::system() {
  AppServices s;
  // Started detached: the application belongs to the user and outlives this program.
  s.launcher = desktop_paths::system_launcher(0ms);
  return s;
}

std::expected<std::vector<InstalledApp>, std::string> installed_apps(const AppServices& services) {
  const auto now = services.now();
  {
    std::lock_guard guard(apps_cache().lock);
    if (apps_cache().slot && now - apps_cache().slot->first < 5s) return apps_cache().slot->second;
  }
  std::vector<InstalledApp> list;
  for (auto& e : apps_entries(services)) list.push_back(InstalledApp{e.entry.name, e.id});
  std::lock_guard guard(apps_cache().lock);
  apps_cache().slot.emplace(now, list);
  return list;
}

void clear_installed_apps_cache() {
  std::lock_guard guard(apps_cache().lock);
  apps_cache().slot.reset();
}

std::expected<pd::InstalledEntry, std::string> installed_entry(const AppServices& services, std::string_view app_id) {
  const std::string wanted = apps_lower(app_id);
  for (auto& e : apps_entries(services)) {
    if (apps_lower(e.id) == wanted) return std::move(e);
  }
  return std::unexpected("no installed app has the id " + std::string(app_id));
}

std::expected<std::string, std::string> open_installed_app(const AppServices& services, std::string_view app_id) {
  // Only ids of the installed list are launched: the list first (its cache), then the entry.
  auto apps = installed_apps(services);
  if (!apps) return std::unexpected(apps.error());
  const std::string wanted = apps_lower(app_id);
  auto listed = std::find_if(apps->begin(), apps->end(), [&](const InstalledApp& a) { return apps_lower(a.app_id) == wanted; });
  if (listed == apps->end()) return std::unexpected("no installed app has the id " + std::string(app_id));
  auto entry = installed_entry(services, listed->app_id);
  if (!entry) return std::unexpected(entry.error());
  auto argv = pd::exec_arguments(*entry->entry.exec, entry->entry.name, entry->entry.icon.value_or(""), entry->path.string());
  if (!argv) return std::unexpected(argv.error());
  auto launched = services.launcher(*argv);
  if (!launched) return std::unexpected(fmt::format("the shell could not launch {} ({})", entry->entry.name, launched.error()));
  if (launched->has_value() && **launched != 0) {
    return std::unexpected(fmt::format("the shell could not launch {} (code {})", entry->entry.name, **launched));
  }
  return entry->entry.name;
}

std::vector<ProcessEntry> running_apps(Desktop& desktop) {
  auto windows = list_windows(desktop);
  if (!windows) return {};
  return processes_of_windows(desktop, *windows);
}

bool process_matches_word(const ProcessEntry& entry, std::string_view word) {
  return claude_app_process::lower_unicode(entry.app_name) == word ||
         claude_app_process::lower_unicode(file_stem(entry.image_path)) == word;
}

std::expected<PreviewCandidate, std::string> preview_of_process(const AppServices& services, const ProcessEntry& entry) {
  if (is_own_program(entry.pid, entry.app_name)) {
    return std::unexpected(std::string("Korvel is not an external application preview"));
  }
  PreviewCandidate c{entry.app_name, file_stem(entry.image_path), entry.image_path};
  // The icon of the installed entry that starts this executable.
  const std::string exe = std::filesystem::path(entry.image_path).filename().string();
  const auto folders = services.folders();
  for (const auto& e : pd::installed_entries(folders)) {
    auto argv = pd::exec_arguments(*e.entry.exec, e.entry.name, "", e.path.string());
    if (!argv || std::filesystem::path(argv->front()).filename().string() != exe || !e.entry.icon) continue;
    if (auto icon = pd::find_icon(folders, *e.entry.icon)) {
      c.icon_source = icon->string();
      break;
    }
  }
  return c;
}

namespace {

constexpr const char* kAppUnresolved = "application icon could not be resolved";

ProcessEntry preview_process_entry(Desktop& desktop, std::uint32_t pid, const std::string& path) {
  auto name = desktop.process_app_name(pid);
  return ProcessEntry{name && !name->empty() ? *name : file_stem(path), path, pid};
}

bool hint_is_path_like(std::string_view hint) {
  if (hint.size() >= 2 && hint[1] == ':' && ((hint[0] >= 'a' && hint[0] <= 'z') || (hint[0] >= 'A' && hint[0] <= 'Z'))) {
    return true;
  }
  if (hint.find('/') != std::string_view::npos || hint.starts_with('\\')) return true;
  std::size_t start = 0;
  while (start <= hint.size()) {
    std::size_t end = hint.find('\\', start);
    if (end == std::string_view::npos) end = hint.size();
    const auto part = hint.substr(start, end - start);
    if (part == "." || part == "..") return true;
    start = end + 1;
  }
  return false;
}

}  // namespace

std::expected<PreviewCandidate, std::string> app_icon_and_preview(Desktop& desktop, const AppServices& services,
                                                                  std::optional<std::string_view> hint,
                                                                  std::string_view own_identifier,
                                                                  const ExecutionTarget& target) {
  const std::string word = app_target_word(hint);
  if (word == "frontmost") {
    std::optional<ProcessEntry> found;
    if (const auto* name = std::get_if<std::string>(&target)) {
      const std::string lowered = claude_app_process::lower_unicode(*name);
      for (auto& e : running_apps(desktop)) {
        if (process_matches_word(e, lowered)) {
          found = e;
          break;
        }
      }
    } else if (const auto* process = std::get_if<TargetProcess>(&target)) {
      if (process->pid >= 0) {
        auto path = desktop.process_image_path(static_cast<std::uint32_t>(process->pid));
        if (path && (!process->image_path || *process->image_path == *path)) {
          found = preview_process_entry(desktop, static_cast<std::uint32_t>(process->pid), *path);
        }
      }
    }
    if (found && !is_own_program(found->pid, found->app_name)) return preview_of_process(services, *found);

    auto front = desktop.foreground_window();
    auto facts = front ? desktop.window_facts(*front) : std::nullopt;
    if (!facts || facts->pid == 0) return std::unexpected(std::string(kAppUnresolved));
    auto path = desktop.process_image_path(facts->pid);
    if (!path) return std::unexpected(std::string(kAppUnresolved));
    ProcessEntry entry = preview_process_entry(desktop, facts->pid, *path);
    if (!is_own_program(entry.pid, entry.app_name)) return preview_of_process(services, entry);
    auto behind = first_external_app(running_apps(desktop));
    if (!behind) return std::unexpected(std::string(kAppUnresolved));
    return preview_of_process(services, *behind);
  }
  if (hint_is_path_like(word)) return std::unexpected(std::string(kAppUnresolved));
  for (auto& e : running_apps(desktop)) {
    if (process_matches_word(e, word)) return preview_of_process(services, e);
  }
  auto apps = installed_apps(services);
  if (!apps) return std::unexpected(apps.error());
  auto it = std::find_if(apps->begin(), apps->end(), [&](const InstalledApp& a) {
    return claude_app_process::lower_unicode(a.name) == word || claude_app_process::lower_unicode(a.app_id) == word;
  });
  if (it == apps->end()) return std::unexpected(std::string(kAppUnresolved));
  const std::string own = apps_lower(own_identifier);
  const std::string id = apps_lower(it->app_id);
  if (is_own_app_name(it->name) || id == own || (!own.empty() && id.starts_with(own))) {
    return std::unexpected(std::string("Korvel is not an external application preview"));
  }
  PreviewCandidate c{it->name, it->app_id, ""};
  if (auto entry = installed_entry(services, it->app_id); entry && entry->entry.icon) {
    if (auto icon = pd::find_icon(services.folders(), *entry->entry.icon)) c.icon_source = icon->string();
  }
  return c;
}

std::optional<std::string> icon_data_url(const std::string& icon_path) {
  if (icon_path.empty()) return std::nullopt;
  std::ifstream in(icon_path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream bytes;
  bytes << in.rdbuf();
  const std::string data = bytes.str();
  auto size = pd::png_size(data);
  if (!size || size->first == 0 || size->second == 0 || size->first > 64 || size->second > 64) return std::nullopt;
  return "data:image/png;base64," + base::text::base64_encode(std::string_view(data));
}

}  // namespace app_lib::windows_desktop_windows
