#include "platform/desktop/desktop_entries.hpp"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <system_error>

namespace platform::desktop {

namespace fs = std::filesystem;

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// The string escapes of desktop entry files: \s \n \t \r \\ (and "\;" kept for lists).
std::string unescape(std::string_view v, bool keep_semicolon_escape) {
  std::string out;
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (v[i] != '\\' || i + 1 == v.size()) {
      out.push_back(v[i]);
      continue;
    }
    const char n = v[++i];
    switch (n) {
      case 's': out.push_back(' '); break;
      case 'n': out.push_back('\n'); break;
      case 't': out.push_back('\t'); break;
      case 'r': out.push_back('\r'); break;
      case '\\': out.push_back('\\'); break;
      case ';':
        if (keep_semicolon_escape) out.push_back('\\');
        out.push_back(';');
        break;
      default:
        out.push_back('\\');
        out.push_back(n);
    }
  }
  return out;
}

std::vector<std::string> split_list(std::string_view v) {
  std::vector<std::string> out;
  std::string current;
  const std::string text = unescape(v, true);
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == ';') {
      current.push_back(';');
      ++i;
    } else if (text[i] == ';') {
      out.push_back(std::move(current));
      current.clear();
    } else {
      current.push_back(text[i]);
    }
  }
  if (!current.empty()) out.push_back(std::move(current));
  return out;
}

bool boolean(std::string_view v) { return v == "true"; }

std::vector<std::string> split(std::string_view text, char sep) {
  std::vector<std::string> out;
  std::string current;
  for (char c : text) {
    if (c == sep) {
      if (!current.empty()) out.push_back(std::move(current));
      current.clear();
    } else {
      current.push_back(c);
    }
  }
  if (!current.empty()) out.push_back(std::move(current));
  return out;
}

}  // namespace

std::expected<DesktopEntry, std::string> parse_desktop_entry(std::string_view text) {
  DesktopEntry e;
  bool in_group = false, seen_group = false;
  std::set<std::string, std::less<>> seen;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = trim(text.substr(start, end - start));
    start = end + 1;
    if (line.empty() || line.front() == '#') continue;
    if (line.front() == '[') {
      if (line.back() != ']') return std::unexpected(std::string("a line of the entry is malformed"));
      in_group = line == "[Desktop Entry]";
      if (in_group) seen_group = true;
      continue;
    }
    const auto eq = line.find('=');
    if (eq == std::string_view::npos || eq == 0) return std::unexpected(std::string("a line of the entry is malformed"));
    if (!in_group) continue;
    const std::string_view key = trim(line.substr(0, eq));
    const std::string_view value = trim(line.substr(eq + 1));
    if (key.find('[') != std::string_view::npos) continue;  // localised values
    if (!seen.emplace(key).second) continue;
    if (key == "Type") e.type = unescape(value, false);
    else if (key == "Name") e.name = unescape(value, false);
    else if (key == "Exec") e.exec = unescape(value, false);
    else if (key == "TryExec") e.try_exec = unescape(value, false);
    else if (key == "Icon") e.icon = unescape(value, false);
    else if (key == "NoDisplay") e.no_display = boolean(value);
    else if (key == "Hidden") e.hidden = boolean(value);
    else if (key == "OnlyShowIn") e.only_show_in = split_list(value);
    else if (key == "NotShowIn") e.not_show_in = split_list(value);
    if (start > text.size()) break;
  }
  if (!seen_group) return std::unexpected(std::string("no [Desktop Entry] group"));
  return e;
}

std::expected<std::vector<std::string>, std::string> exec_arguments(std::string_view exec, std::string_view name,
                                                                    std::string_view icon, std::string_view entry_path,
                                                                    std::optional<std::string_view> file) {
  bool file_given = false;
  // First the quoting: words, each with a flag per character telling whether it was quoted.
  struct Word {
    std::string text;
    std::vector<bool> quoted;
  };
  std::vector<Word> words;
  Word current;
  bool has_word = false, in_quote = false;
  for (std::size_t i = 0; i < exec.size(); ++i) {
    const char c = exec[i];
    if (in_quote) {
      if (c == '"') {
        in_quote = false;
      } else if (c == '\\' && i + 1 < exec.size() && std::string_view("\"`$\\").find(exec[i + 1]) != std::string_view::npos) {
        current.text.push_back(exec[++i]);
        current.quoted.push_back(true);
      } else {
        current.text.push_back(c);
        current.quoted.push_back(true);
      }
      continue;
    }
    if (c == '"') {
      in_quote = true;
      has_word = true;
    } else if (c == ' ' || c == '\t' || c == '\n') {
      if (has_word) words.push_back(std::move(current));
      current = Word{};
      has_word = false;
    } else {
      current.text.push_back(c);
      current.quoted.push_back(false);
      has_word = true;
    }
  }
  if (in_quote) return std::unexpected(std::string("the Exec value has an unterminated quote"));
  if (has_word) words.push_back(std::move(current));

  std::vector<std::string> argv;
  for (const Word& w : words) {
    // A word that is exactly one list or file code stands for no argument at all.
    if (w.text.size() == 2 && w.text[0] == '%' && !w.quoted[0]) {
      const char code = w.text[1];
      if (file && std::string_view("fFuU").find(code) != std::string_view::npos) {
        // One file, even for a list code: the file is given once.
        if (!file_given) argv.emplace_back(*file);
        file_given = true;
        continue;
      }
      if (std::string_view("fFuUdDnNvm").find(code) != std::string_view::npos) continue;
      if (code == 'i') {
        if (!icon.empty()) {
          argv.emplace_back("--icon");
          argv.emplace_back(icon);
        }
        continue;
      }
    }
    std::string out;
    for (std::size_t i = 0; i < w.text.size(); ++i) {
      if (w.text[i] != '%' || i + 1 == w.text.size()) {
        out.push_back(w.text[i]);
        continue;
      }
      const char code = w.text[++i];
      switch (code) {
        case '%': out.push_back('%'); break;
        case 'c': out.append(name); break;
        case 'k': out.append(entry_path); break;
        case 'f': case 'F': case 'u': case 'U':
          if (file && !file_given) {
            out.append(*file);
            file_given = true;
          }
          break;
        case 'd': case 'D': case 'n': case 'N': case 'v': case 'm': case 'i':
          break;
        default:
          return std::unexpected(std::string("the Exec value has an unknown field code %") + code);
      }
    }
    argv.push_back(std::move(out));
  }
  if (argv.empty() || argv.front().empty()) return std::unexpected(std::string("the Exec value is empty"));
  if (file && !file_given) argv.emplace_back(*file);
  return argv;
}

XdgFolders XdgFolders::from_environment() {
  XdgFolders f;
  const char* home = std::getenv("HOME");
  f.home = home != nullptr ? home : "";
  const char* data_home = std::getenv("XDG_DATA_HOME");
  if (data_home != nullptr && *data_home == '/') {
    f.data_dirs.emplace_back(data_home);
  } else if (!f.home.empty()) {
    f.data_dirs.push_back(f.home / ".local/share");
  }
  const char* dirs = std::getenv("XDG_DATA_DIRS");
  std::vector<std::string> listed = split(dirs != nullptr && *dirs != '\0' ? dirs : "/usr/local/share:/usr/share", ':');
  for (const auto& d : listed) {
    if (!d.empty() && d.front() == '/') f.data_dirs.emplace_back(d);
  }
  if (const char* current = std::getenv("XDG_CURRENT_DESKTOP")) f.current_desktops = split(current, ':');
  return f;
}

bool shown_in(const DesktopEntry& entry, const std::vector<std::string>& current_desktops) {
  auto any = [&](const std::vector<std::string>& list) {
    return std::any_of(list.begin(), list.end(), [&](const std::string& d) {
      return std::find(current_desktops.begin(), current_desktops.end(), d) != current_desktops.end();
    });
  };
  if (!entry.only_show_in.empty() && !any(entry.only_show_in)) return false;
  return !any(entry.not_show_in);
}

std::vector<InstalledEntry> installed_entries(const XdgFolders& folders) {
  std::vector<InstalledEntry> out;
  std::set<std::string> decided;  // ids taken (or hidden) by an earlier folder
  for (const auto& dir : folders.data_dirs) {
    const fs::path apps = dir / "applications";
    std::error_code ec;
    if (!fs::is_directory(apps, ec)) continue;
    std::map<std::string, fs::path> found;
    for (auto it = fs::recursive_directory_iterator(apps, fs::directory_options::skip_permission_denied, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (it.depth() > 8) {
        it.disable_recursion_pending();
        continue;
      }
      const fs::path& p = it->path();
      if (p.extension() != ".desktop" || !it->is_regular_file(ec)) continue;
      std::string id = fs::relative(p, apps, ec).generic_string();
      if (ec) continue;
      std::replace(id.begin(), id.end(), '/', '-');
      found.emplace(std::move(id), p);
    }
    for (auto& [id, path] : found) {
      if (decided.contains(id)) continue;
      std::ifstream in(path, std::ios::binary);
      std::ostringstream text;
      text << in.rdbuf();
      const std::string content = text.str();
      if (content.size() > (1u << 20)) continue;
      auto entry = parse_desktop_entry(content);
      if (!entry) continue;
      decided.insert(id);
      if (entry->hidden || entry->no_display || entry->type != "Application" || entry->name.empty() ||
          !entry->exec || !shown_in(*entry, folders.current_desktops)) {
        continue;
      }
      out.push_back(InstalledEntry{id, path, std::move(*entry)});
    }
  }
  return out;
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> png_size(std::string_view bytes) {
  static constexpr unsigned char kSignature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  if (bytes.size() < 24 || bytes.compare(0, 8, std::string_view(reinterpret_cast<const char*>(kSignature), 8)) != 0 ||
      bytes.compare(12, 4, "IHDR") != 0) {
    return std::nullopt;
  }
  auto be32 = [&](std::size_t at) {
    return (std::uint32_t(std::uint8_t(bytes[at])) << 24) | (std::uint32_t(std::uint8_t(bytes[at + 1])) << 16) |
           (std::uint32_t(std::uint8_t(bytes[at + 2])) << 8) | std::uint32_t(std::uint8_t(bytes[at + 3]));
  };
  return std::pair{be32(16), be32(20)};
}

std::optional<fs::path> find_icon(const XdgFolders& folders, std::string_view icon, std::uint32_t max_size) {
  std::error_code ec;
  if (icon.empty()) return std::nullopt;
  if (icon.front() == '/') {
    if (fs::is_regular_file(fs::path(icon), ec)) return fs::path(icon);
    return std::nullopt;
  }
  if (icon.find('/') != std::string_view::npos || icon == "." || icon == "..") return std::nullopt;
  std::vector<fs::path> bases;
  if (!folders.home.empty()) bases.push_back(folders.home / ".icons");
  for (const auto& d : folders.data_dirs) bases.push_back(d / "icons");
  const std::string file = std::string(icon) + ".png";
  std::optional<fs::path> best;
  std::uint32_t best_size = 0;
  for (const auto& base : bases) {
    const fs::path theme = base / "hicolor";
    if (!fs::is_directory(theme, ec)) continue;
    for (auto it = fs::directory_iterator(theme, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
      const std::string size_dir = it->path().filename().string();
      const auto x = size_dir.find('x');
      if (x == std::string::npos) continue;
      std::uint32_t size = 0;
      try {
        size = static_cast<std::uint32_t>(std::stoul(size_dir.substr(0, x)));
      } catch (...) {
        continue;
      }
      if (size > max_size || size <= best_size) continue;
      const fs::path candidate = it->path() / "apps" / file;
      if (fs::is_regular_file(candidate, ec)) {
        best = candidate;
        best_size = size;
      }
    }
    if (best) return best;
  }
  for (const auto& d : folders.data_dirs) {
    const fs::path candidate = d / "pixmaps" / file;
    if (fs::is_regular_file(candidate, ec)) return candidate;
  }
  return std::nullopt;
}

}  // namespace platform::desktop
