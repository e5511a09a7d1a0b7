#include "app_lib/desktop_paths/associations.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>

#include <fmt/format.h>

#include "app_lib/companion_core/coding_app_handoff_platform.hpp"
#include "app_lib/companion_core/korvel_browser/default_browser.hpp"
#include "app_lib/web_browser_windows/installed.hpp"
#include "app_lib/windows_browser/one_line.hpp"
#include "platform/desktop/desktop_entries.hpp"

namespace app_lib::desktop_paths {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kMaxListFile = 4 << 20;  // mimeinfo.cache and globs2 are a few hundred KiB

std::optional<std::string> read_text(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text(kMaxListFile, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(in.gcount()));
  return text;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace

std::vector<std::string> listed_entries(std::string_view text, std::string_view section, std::string_view key) {
  std::vector<std::string> out;
  bool inside = false;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.starts_with('[')) {
      inside = line.size() == section.size() + 2 && line.substr(1, section.size()) == section && line.back() == ']';
      continue;
    }
    const auto equals = line.find('=');
    if (!inside || equals == std::string_view::npos) continue;
    std::string_view name = line.substr(0, equals);
    while (name.ends_with(' ')) name.remove_suffix(1);
    if (name != key) continue;
    std::string_view value = line.substr(equals + 1);
    while (!value.empty()) {
      const auto semi = value.find(';');
      std::string_view item = value.substr(0, semi);
      while (item.starts_with(' ')) item.remove_prefix(1);
      while (item.ends_with(' ')) item.remove_suffix(1);
      if (!item.empty()) out.emplace_back(item);
      value.remove_prefix(semi == std::string_view::npos ? value.size() : semi + 1);
    }
  }
  return out;
}

namespace {

std::optional<fs::path> entry_file(std::string_view id, const AssociationFolders& folders) {
  if (id.empty() || id.find('/') != std::string_view::npos || id == "." || id == "..") return std::nullopt;
  for (const auto& dir : folders.data) {
    const fs::path file = dir / "applications" / std::string(id);
    std::error_code error;
    if (fs::is_regular_file(file, error)) return file;
  }
  return std::nullopt;
}

web_browser_windows::EntryFolders entry_folders(const AssociationFolders& folders) {
  return web_browser_windows::EntryFolders{folders.data, folders.path_list};
}

// "*.ext" patterns only, which is what names a type by extension.
bool glob_matches(std::string_view glob, std::string_view name, bool case_sensitive) {
  if (!glob.starts_with("*.") || glob.find_first_of("*?[", 1) != std::string_view::npos) {
    return case_sensitive ? glob == name : ascii_lower(glob) == ascii_lower(name);
  }
  const std::string_view suffix = glob.substr(1);
  if (name.size() <= suffix.size()) return false;
  const std::string_view tail = name.substr(name.size() - suffix.size());
  return case_sensitive ? tail == suffix : ascii_lower(tail) == ascii_lower(suffix);
}

}  // namespace

AssociationFolders AssociationFolders::from_environment() {
  auto desktop = companion_core::korvel_browser::DesktopFolders::from_environment();
  AssociationFolders folders{std::move(desktop.config), std::move(desktop.data), {}};
  const char* path = std::getenv("PATH");
  folders.path_list = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
  return folders;
}

std::optional<GlobMatch> best_glob_match(std::string_view globs2, std::string_view file_name) {
  std::optional<GlobMatch> best;
  std::string_view rest = globs2;
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    if (line.empty() || line.starts_with('#')) continue;
    // weight:type:glob[:flags]
    const auto first = line.find(':');
    const auto second = first == std::string_view::npos ? first : line.find(':', first + 1);
    if (second == std::string_view::npos) continue;
    const auto third = line.find(':', second + 1);
    const std::string_view glob = line.substr(second + 1, third == std::string_view::npos ? third : third - second - 1);
    const bool case_sensitive =
        third != std::string_view::npos && line.substr(third + 1).find("cs") != std::string_view::npos;
    int weight = first == 0 ? -1 : 0;
    for (const char c : line.substr(0, first)) {
      if (c < '0' || c > '9' || weight > 1000) {
        weight = -1;
        break;
      }
      weight = weight * 10 + (c - '0');
    }
    if (weight < 0 || glob.empty() || !glob_matches(glob, file_name, case_sensitive)) continue;
    if (!best || weight > best->weight || (weight == best->weight && glob.size() > best->pattern_length))
      best = GlobMatch{std::string(line.substr(first + 1, second - first - 1)), weight, glob.size()};
  }
  return best;
}

std::optional<std::string> mime_type_for_name(std::string_view file_name, const AssociationFolders& folders) {
  for (const auto& dir : folders.data) {
    const auto text = read_text(dir / "mime" / "globs2");
    if (!text) continue;
    // The first database that knows the name decides.
    if (auto match = best_glob_match(*text, file_name)) return std::move(match->type);
  }
  return std::nullopt;
}

std::optional<std::string> default_entry(std::string_view mime_type, const AssociationFolders& folders) {
  std::vector<fs::path> lists;
  for (const auto& dir : folders.config) lists.push_back(dir / "mimeapps.list");
  for (const auto& dir : folders.data) lists.push_back(dir / "applications" / "mimeapps.list");
  for (const std::string_view section : {"Default Applications", "Added Associations"}) {
    for (const auto& list : lists) {
      const auto text = read_text(list);
      if (!text) continue;
      for (const auto& id : listed_entries(*text, section, mime_type))
        if (entry_file(id, folders)) return id;
    }
  }
  for (const auto& dir : folders.data) {
    const auto text = read_text(dir / "applications" / "mimeinfo.cache");
    if (!text) continue;
    for (const auto& id : listed_entries(*text, "MIME Cache", mime_type))
      if (entry_file(id, folders)) return id;
  }
  return std::nullopt;
}

namespace {

std::optional<std::string> type_of(std::string_view extension_or_scheme, const AssociationFolders& folders) {
  if (extension_or_scheme.starts_with('.')) return mime_type_for_name("x" + std::string(extension_or_scheme), folders);
  if (extension_or_scheme.empty()) return std::nullopt;
  return "x-scheme-handler/" + ascii_lower(extension_or_scheme);
}

std::optional<std::string> entry_name(const std::string& id, const AssociationFolders& folders) {
  const auto file = entry_file(id, folders);
  if (!file) return std::nullopt;
  const auto text = read_text(*file);
  if (!text) return std::nullopt;
  const auto entry = web_browser_windows::parse_desktop_entry(*text);
  if (!entry.name) return std::nullopt;
  auto name = windows_browser::one_line_text(*entry.name);
  if (name.empty()) return std::nullopt;
  return name;
}

}  // namespace

std::optional<fs::path> default_handler_program(std::string_view extension_or_scheme,
                                                const AssociationFolders& folders) {
  const auto type = type_of(extension_or_scheme, folders);
  if (!type) return std::nullopt;
  const auto id = default_entry(*type, folders);
  if (!id) return std::nullopt;
  const auto program = web_browser_windows::entry_program(*id, entry_folders(folders));
  if (!program) return std::nullopt;
  return fs::path(*program);
}

std::optional<std::string> handler_for_extension(std::string_view extension_or_scheme,
                                                 const AssociationFolders& folders) {
  const auto type = type_of(extension_or_scheme, folders);
  if (!type) return std::nullopt;
  const auto id = default_entry(*type, folders);
  if (!id) return std::nullopt;
  return entry_name(*id, folders);
}

std::expected<std::vector<std::string>, std::string> handler_command(const fs::path& path,
                                                                     const AssociationFolders& folders) {
  std::error_code error;
  std::optional<std::string> id;
  if (fs::is_directory(path, error)) {
    id = default_entry("inode/directory", folders);
  } else if (const auto extension = companion_core::coding_app_handoff::lower_extension(path)) {
    if (const auto type = type_of(*extension, folders)) id = default_entry(*type, folders);
  }
  if (!id) return std::unexpected(std::string(kNoHandler));
  const auto file = entry_file(*id, folders);
  const auto text = file ? read_text(*file) : std::nullopt;
  if (!text) return std::unexpected(std::string(kNoHandler));
  const auto entry = platform::desktop::parse_desktop_entry(*text);
  if (!entry || !entry->exec) return std::unexpected(std::string(kNoHandler));
  auto argv = platform::desktop::exec_arguments(*entry->exec, entry->name, entry->icon.value_or(""), file->string(),
                                                path.string());
  if (!argv) return std::unexpected(fmt::format("the application for this file cannot be started: {}", argv.error()));
  return argv;
}

std::optional<std::string> handler_for_path(const fs::path& path, const AssociationFolders& folders) {
  std::error_code error;
  if (fs::is_directory(path, error)) {
    const auto id = default_entry("inode/directory", folders);
    return id ? entry_name(*id, folders) : std::nullopt;
  }
  const auto extension = companion_core::coding_app_handoff::lower_extension(path);
  if (!extension) return std::nullopt;
  return handler_for_extension(*extension, folders);
}

}  // namespace app_lib::desktop_paths
