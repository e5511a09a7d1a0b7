#include "app_lib/web_browser_windows/installed.hpp"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>

#include <fmt/format.h>

#include "app_lib/companion_core/korvel_browser/catalogue.hpp"
#include "app_lib/windows_browser/browser_programs.hpp"
#include "app_lib/windows_browser/one_line.hpp"
#include "base/process/process.hpp"
#include "base/text/utf8.hpp"
#include "platform/known_folders.hpp"

namespace app_lib::web_browser_windows {

namespace fs = std::filesystem;
namespace kb = companion_core::korvel_browser;

namespace {

constexpr std::size_t kMaxEntryBytes = 1 << 20;

std::string_view trim_spaces(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

std::optional<std::string> read_small_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text(kMaxEntryBytes, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(in.gcount()));
  return text;
}

// The entry files of the folders: id -> file, earlier folders first; sorted by id.
std::vector<std::pair<std::string, fs::path>> entry_files(const EntryFolders& folders) {
  std::vector<std::pair<std::string, fs::path>> out;
  std::set<std::string> seen;
  for (const auto& dir : folders.data) {
    std::vector<std::pair<std::string, fs::path>> here;
    std::error_code ec;
    fs::directory_iterator it(dir / "applications", ec);
    if (ec) continue;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      const std::string id = it->path().filename().string();
      if (!id.ends_with(".desktop") || seen.contains(id)) continue;
      here.emplace_back(id, it->path());
    }
    std::sort(here.begin(), here.end());
    for (auto& item : here) seen.insert(item.first);
    out.insert(out.end(), here.begin(), here.end());
  }
  return out;
}

struct ReadEntry {
  std::string id;
  DesktopEntry entry;
  std::optional<fs::path> program;
};

std::optional<fs::path> resolve_program(const std::string& command, const EntryFolders& folders) {
  auto exe = windows_browser::exe_from_command(command);
  if (!exe) return std::nullopt;
  fs::path path(*exe);
  if (path.is_absolute()) return path;
  if (exe->find('/') != std::string::npos) return std::nullopt;
  return base::process::find_program(*exe, folders.path_list);
}

// The https-handling application entries of the folders.
std::vector<ReadEntry> browser_entries(const EntryFolders& folders) {
  std::vector<ReadEntry> out;
  for (const auto& [id, file] : entry_files(folders)) {
    auto text = read_small_file(file);
    if (!text) continue;
    DesktopEntry entry = parse_desktop_entry(*text);
    if (entry.hidden || entry.type.value_or("Application") != "Application" || !entry.handles_https() || !entry.exec)
      continue;
    auto program = resolve_program(*entry.exec, folders);
    if (!program) continue;
    out.push_back({id, std::move(entry), std::move(program)});
  }
  return out;
}

std::string entry_name(const ReadEntry& read) {
  std::string name = read.entry.name ? windows_browser::one_line_text(*read.entry.name) : std::string();
  if (name.empty()) name = read.id.substr(0, read.id.size() - std::string_view(".desktop").size());
  return name;
}

std::string join_distinct(const std::vector<std::string>& names) {
  std::vector<std::string> distinct;
  for (const auto& name : names)
    if (std::find(distinct.begin(), distinct.end(), name) == distinct.end()) distinct.push_back(name);
  std::string out;
  for (const auto& name : distinct) {
    if (!out.empty()) out += ", ";
    out += name;
  }
  return out;
}

bool has_word(std::string_view text, std::string_view word) {
  while (!text.empty()) {
    auto start = text.find_first_not_of(" \t\r\n\f\v");
    if (start == std::string_view::npos) return false;
    text.remove_prefix(start);
    auto end = text.find_first_of(" \t\r\n\f\v");
    if (kb::ascii_equal_ignoring_case(text.substr(0, end), word)) return true;
    if (end == std::string_view::npos) return false;
    text.remove_prefix(end);
  }
  return false;
}

// The display name of a browser program: the catalogue browser's full name, else its entry's.
std::string display_name(const std::string& exe, const std::string& fallback) {
  if (const auto* row = kb::browser_for_executable(exe)) return std::string(row->app_name);
  return fallback;
}

}  // namespace

bool DesktopEntry::handles_https() const {
  return std::find(mime_types.begin(), mime_types.end(), "x-scheme-handler/https") != mime_types.end();
}

DesktopEntry parse_desktop_entry(std::string_view text) {
  DesktopEntry entry;
  bool inside = false;
  bool have_mime = false;
  bool have_hidden = false;
  while (!text.empty()) {
    auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.starts_with('[')) {
      inside = line == "[Desktop Entry]";
      continue;
    }
    if (!inside || line.starts_with('#')) continue;
    auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view key = trim_spaces(line.substr(0, eq));
    const std::string value(trim_spaces(line.substr(eq + 1)));
    if (key == "Name" && !entry.name) entry.name = value;
    else if (key == "Exec" && !entry.exec) entry.exec = value;
    else if (key == "Type" && !entry.type) entry.type = value;
    else if (key == "Hidden" && !have_hidden) {
      have_hidden = true;
      entry.hidden = value == "true";
    } else if (key == "MimeType" && !have_mime) {
      have_mime = true;
      std::string_view rest(value);
      while (!rest.empty()) {
        auto semi = rest.find(';');
        if (auto item = trim_spaces(rest.substr(0, semi)); !item.empty()) entry.mime_types.emplace_back(item);
        if (semi == std::string_view::npos) break;
        rest.remove_prefix(semi + 1);
      }
    }
  }
  return entry;
}

EntryFolders EntryFolders::from_environment() {
  EntryFolders folders;
  if (auto data = platform::known_folders().get(platform::KnownFolder::LocalAppData)) folders.data.push_back(*data);
  for (auto& dir : platform::xdg_search_dirs(std::getenv("XDG_DATA_DIRS"), {"/usr/local/share", "/usr/share"}))
    folders.data.push_back(dir);
  const char* path = std::getenv("PATH");
  folders.path_list = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
  return folders;
}

std::vector<RegisteredBrowser> registered_browsers_in(const EntryFolders& folders) {
  std::vector<RegisteredBrowser> out;
  for (const auto& read : browser_entries(folders)) {
    const std::string exe = read.program->string();
    if (windows_browser::is_packaged_launcher(exe)) continue;
    if (std::any_of(out.begin(), out.end(), [&](const auto& b) { return b.exe == exe; })) continue;
    out.push_back({entry_name(read), read.id.substr(0, read.id.size() - std::string_view(".desktop").size()), exe});
  }
  return out;
}

std::optional<std::string> entry_program(const std::string& id, const EntryFolders& folders) {
  if (id.empty() || id.find('/') != std::string::npos || id == "." || id == "..") return std::nullopt;
  for (const auto& dir : folders.data) {
    auto text = read_small_file(dir / "applications" / id);
    if (!text) continue;
    auto entry = parse_desktop_entry(*text);
    if (!entry.exec) return std::nullopt;
    auto program = resolve_program(*entry.exec, folders);
    if (!program) return std::nullopt;
    return program->string();
  }
  return std::nullopt;
}

std::vector<std::string> packaged_browser_names_in(const EntryFolders& folders) {
  std::vector<std::string> out;
  for (const auto& read : browser_entries(folders))
    if (windows_browser::is_packaged_launcher(*read.program)) out.push_back(entry_name(read));
  return out;
}

std::vector<RegisteredBrowser> registered_browsers() {
  static std::mutex mutex;
  static std::optional<std::chrono::steady_clock::time_point> stored_at;
  static std::vector<RegisteredBrowser> stored;
  {
    std::lock_guard lock(mutex);
    if (stored_at && std::chrono::steady_clock::now() - *stored_at < std::chrono::seconds(5)) return stored;
  }
  auto list = registered_browsers_in(EntryFolders::from_environment());
  std::lock_guard lock(mutex);
  stored = list;
  stored_at = std::chrono::steady_clock::now();
  return list;
}

std::expected<InstalledBrowser, std::string> find_installed_browser(std::string_view name,
                                                                    const std::vector<RegisteredBrowser>& browsers,
                                                                    const std::vector<std::string>& packaged_apps) {
  const std::string q(base::text::trim_white_space(name));
  using Match = bool (*)(const RegisteredBrowser&, std::string_view);
  const Match tiers[] = {
      [](const RegisteredBrowser& b, std::string_view q) { return kb::ascii_equal_ignoring_case(b.name, q); },
      [](const RegisteredBrowser& b, std::string_view q) { return kb::ascii_equal_ignoring_case(b.key, q); },
      [](const RegisteredBrowser& b, std::string_view q) {
        return kb::ascii_equal_ignoring_case(fs::path(b.exe).stem().string(), q);
      },
      [](const RegisteredBrowser& b, std::string_view q) { return has_word(b.name, q); },
  };
  if (!q.empty()) {
    for (Match tier : tiers) {
      std::vector<const RegisteredBrowser*> matches;
      for (const auto& b : browsers)
        if (tier(b, q)) matches.push_back(&b);
      if (matches.size() == 1) return InstalledBrowser{display_name(matches[0]->exe, matches[0]->name), matches[0]->exe};
      if (matches.size() > 1) {
        std::vector<std::string> names;
        for (const auto* m : matches) names.push_back(m->name);
        return std::unexpected(fmt::format("ambiguous: {} names more than one installed browser ({}); name one exactly",
                                           q, join_distinct(names)));
      }
    }
    for (const auto& app : packaged_apps)
      if (kb::ascii_equal_ignoring_case(app, q))
        return std::unexpected(fmt::format(
            "browser_url_unsupported: {0} is a packaged app, so a link opens in it only as the default browser; "
            "open:{{app:'{0}'}} and type the address",
            q));
  }
  std::vector<std::string> names;
  for (const auto& b : browsers) names.push_back(b.name);
  return std::unexpected(fmt::format("not_a_browser: {} is not an installed browser (installed: {})", q,
                                     join_distinct(names)));
}

std::expected<InstalledBrowser, std::string> find_installed_browser(std::string_view name) {
  return find_installed_browser(name, registered_browsers(), packaged_browser_names_in(EntryFolders::from_environment()));
}

std::expected<std::string, std::string> installed_browser_name(std::string_view name) {
  auto found = find_installed_browser(name);
  if (!found) return std::unexpected(found.error());
  return found->name;
}

std::optional<InstalledBrowser> default_browser_from(const std::optional<std::string>& exe,
                                                     const std::vector<RegisteredBrowser>& browsers) {
  if (!exe) return std::nullopt;
  std::error_code ec;
  const fs::path canonical = fs::canonical(*exe, ec);
  if (ec || windows_browser::is_packaged_launcher(canonical) || windows_browser::is_packaged_launcher(*exe))
    return std::nullopt;
  std::string name = fs::path(*exe).filename().string();
  for (const auto& b : browsers)
    if (b.exe == *exe) {
      name = b.name;
      break;
    }
  return InstalledBrowser{display_name(*exe, name), *exe};
}

std::optional<InstalledBrowser> default_browser() {
  return default_browser_from(windows_browser::default_browser_exe(), registered_browsers());
}

}  // namespace app_lib::web_browser_windows
