#include "app_lib/desktop_paths/path_kind.hpp"

#include "app_lib/desktop_paths/associations.hpp"

#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <fstream>
#include <system_error>

namespace app_lib::desktop_paths {
namespace {

namespace fs = std::filesystem;

struct KindRow {
  std::string_view words;
  std::vector<std::string_view> extensions;
};

const std::vector<KindRow>& kind_table() {
  static const std::vector<KindRow> table = {
      {"a macro-enabled Office document", {"docm", "dotm", "xlsm", "xltm", "pptm", "potm", "ppsm", "sldm"}},
      {"an Office add-in", {"xll", "xla", "xlam", "ppa", "ppam", "wll"}},
      {"a web page", {"html", "htm", "shtml", "shtm", "xhtml", "xht", "svg", "svgz", "mht", "mhtml"}},
      {"a script",
       {"bat", "cmd", "js", "jse", "vbs", "vbe", "wsf", "wsh", "wsc", "sct", "ps1", "hta", "sh", "bash", "zsh", "csh",
        "ksh", "fish", "command"}},
      {"a program",
       {"exe", "com", "scr", "pif", "cpl", "msc", "jar", "application", "appref-ms", "gadget", "appimage", "run"}},
      {"an installer",
       {"msi", "msp", "inf", "msix", "msixbundle", "appx", "appxbundle", "appinstaller", "deb", "rpm", "snap",
        "flatpak", "flatpakref"}},
      {"a registry file", {"reg"}},
      {"a compiled help file", {"chm"}},
      {"a troubleshooter package", {"diagcab"}},
      {"a shortcut", {"lnk", "url", "scf", "website", "settingcontent-ms", "library-ms", "search-ms", "desktop"}},
      {"a disk image", {"iso", "vhd", "vhdx"}},
  };
  return table;
}

// Stems of programs that only show a document.
constexpr std::array<std::string_view, 36> kViewerNames = {
    "write",     "excel",     "brave",       "photos",   "msedge",   "chrome",           "firefox",
    "notepad",   "wordpad",   "mspaint",     "winword",  "onenote",  "acrobat",          "microsoft.photos",
    "powerpnt",  "acrord32",  "wmplayer",    "sumatrapdf", "vlc",    "sublime_text",     "notepad++",
    "code",      "evince",    "okular",      "eog",      "gedit",    "gnome-text-editor", "libreoffice",
    "soffice",   "chromium",  "totem",       "loupe",    "papers",   "mousepad",         "ristretto",
    "atril"};

std::string kind_lower(std::string_view text) {
  std::string out(text);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string_view kind_trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n\f\v");
  return text.substr(first, last - first + 1);
}

// The extension of the last name, with trailing full stops and spaces removed; none without one.
std::optional<std::string> extension_of(const fs::path& path) {
  std::string name = path.filename().string();
  while (!name.empty() && (name.back() == '.' || name.back() == ' ')) name.pop_back();
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot + 1 == name.size()) return std::nullopt;
  return kind_lower(std::string_view(name).substr(dot + 1));
}

}  // namespace

KindContext system_kind_context() {
  KindContext context;
  context.mounts = current_mounts();
  const auto folders = std::make_shared<const AssociationFolders>(AssociationFolders::from_environment());
  context.default_program = [folders](std::string_view extension) { return default_handler_program(extension, *folders); };
  context.handler_name = [folders](const fs::path& path) { return handler_for_path(path, *folders); };
  context.open_command = [folders](const fs::path& path) { return handler_command(path, *folders); };
  for (const char* folder : {"/usr", "/opt"}) {
    std::error_code error;
    auto canonical = fs::canonical(folder, error);
    if (!error) context.trusted_folders.push_back(canonical);
  }
  return context;
}

std::optional<std::string> kind_by_extension(const fs::path& path) {
  const auto extension = extension_of(path);
  if (!extension) return std::nullopt;
  for (const auto& row : kind_table())
    for (const auto candidate : row.extensions)
      if (candidate == *extension) return std::string(row.words);
  return std::nullopt;
}

std::optional<std::string> file_kind(const fs::path& resolved, bool is_directory, const KindContext& context) {
  if (on_network_share(resolved, context.mounts)) return std::string(kNetworkShareNote);
  if (is_directory) return std::nullopt;
  const auto extension = extension_of(resolved);
  // A file anyone may run is a program whatever its name says (the stand-in for a list of
  // executable extensions).
  struct stat info {};
  if (::stat(resolved.c_str(), &info) == 0 && S_ISREG(info.st_mode) && (info.st_mode & 0111) != 0)
    return std::string("a program");
  if (!extension) return std::string("an unclassified file");
  if (context.default_program) {
    if (const auto program = context.default_program("." + *extension)) {
      std::error_code error;
      const fs::path canonical = fs::canonical(*program, error);
      if (!error) {
        const std::string stem = kind_lower(canonical.stem().string());
        const bool viewer = std::ranges::find(kViewerNames, stem) != kViewerNames.end();
        const bool trusted = std::ranges::any_of(context.trusted_folders,
                                                 [&](const fs::path& folder) { return path_within(canonical, folder); });
        if (viewer && trusted) return std::nullopt;
      }
    }
  }
  return std::string("an unclassified file");
}

bool read_download_mark(const fs::path& path) {
  std::string value(4096, '\0');
  const ssize_t size = ::getxattr(path.c_str(), "user.xdg.origin.url", value.data(), value.size());
  if (size < 0) {
    // No attribute, or a file system that cannot hold one: not downloaded.
    return !(errno == ENODATA || errno == ENOTSUP || errno == ENOENT);
  }
  value.resize(static_cast<std::size_t>(size));
  std::erase(value, '\0');
  return !kind_lower(kind_trim(value)).starts_with("file:");
}

std::string shortcut_target(const fs::path& resolved, std::string words) {
  if (words != "a shortcut" || extension_of(resolved) != "desktop") return words;
  std::ifstream in(resolved);
  std::string line;
  bool in_entry = false;
  while (std::getline(in, line)) {
    const std::string_view text = kind_trim(line);
    if (text.starts_with('[')) {
      in_entry = text == "[Desktop Entry]";
      continue;
    }
    if (!in_entry || !text.starts_with("Exec")) continue;
    const auto equals = text.find('=');
    if (equals == std::string_view::npos || kind_trim(text.substr(0, equals)) != "Exec") continue;
    std::string_view command = kind_trim(text.substr(equals + 1));
    if (command.starts_with('"')) {
      const auto close = command.find('"', 1);
      command = close == std::string_view::npos ? command.substr(1) : command.substr(1, close - 1);
    } else {
      command = command.substr(0, command.find_first_of(" \t"));
    }
    const auto slash = command.find_last_of('/');
    const std::string_view name = kind_trim(slash == std::string_view::npos ? command : command.substr(slash + 1));
    if (!name.empty()) return "a shortcut to " + std::string(name);
    break;
  }
  return words;
}

std::optional<std::string> risk_kind(const fs::path& requested, const fs::path& resolved, bool mark_counts,
                                     const KindContext& context) {
  struct stat own {};
  if (::lstat(resolved.c_str(), &own) != 0) return std::string("an unclassified file");
  auto words = kind_by_extension(requested);
  if (!words) words = kind_by_extension(resolved);
  if (words) return shortcut_target(resolved, std::move(*words));
  const bool is_link = S_ISLNK(own.st_mode);
  const bool is_directory = !is_link && S_ISDIR(own.st_mode);
  if (mark_counts && !is_directory && !is_link && read_download_mark(resolved)) return std::string("a downloaded file");
  return file_kind(resolved, is_directory, context);
}

std::optional<std::string> describe_risk(const fs::path& requested, const fs::path& resolved,
                                         const KindContext& context) {
  const auto words = risk_kind(requested, resolved, true, context);
  if (!words) return std::nullopt;
  return display_name(requested) + " is " + *words;
}

std::expected<std::optional<std::string>, std::string> item_risk(const fs::path& folder, std::string_view raw_name,
                                                                 const KindContext& context) {
  const std::string name(kind_trim(raw_name));
  if (name.empty() || name == "." || name == ".." || name.find_first_of("/\\") != std::string::npos)
    return std::unexpected(std::string("not an item name"));
  const fs::path exact = folder / name;
  if (auto kind = describe_path_kind(exact, context.mounts); !kind)
    return std::unexpected(kind.error());
  else if (*kind)
    return *kind;

  std::vector<fs::path> candidates;
  struct stat info {};
  if (::lstat(exact.c_str(), &info) == 0) candidates.push_back(exact);
  std::error_code error;
  fs::directory_iterator it(folder, error);
  if (error) return std::unexpected(std::string("the folder cannot be read"));
  std::size_t seen = 0;
  for (; it != fs::directory_iterator(); it.increment(error)) {
    if (++seen > kMaxFolderEntries) return std::unexpected(std::string("the folder holds too many items to tell"));
    const std::string entry = it->path().filename().string();
    if (entry.size() > name.size() + 1 && entry.starts_with(name) && entry[name.size()] == '.' &&
        entry.find('.', name.size() + 1) == std::string::npos)
      candidates.push_back(it->path());
  }
  if (error) return std::unexpected(std::string("the folder cannot be read"));
  if (candidates.empty()) return std::unexpected(std::string("no item by that name"));

  for (const auto& candidate : candidates) {
    if (auto kind = describe_path_kind(candidate, context.mounts); !kind)
      return std::unexpected(kind.error());
    else if (*kind)
      return *kind;
    auto resolved = resolve_path(candidate);
    if (!resolved) return std::unexpected(resolved.error());
    if (auto sentence = describe_risk(candidate, *resolved, context)) return sentence;
  }
  return std::optional<std::string>();
}

std::optional<PathDetails> file_identity(const fs::path& resolved) {
  struct stat info {};
  if (::stat(resolved.c_str(), &info) != 0) return std::nullopt;
  const auto ns = [](const timespec& t) {
    return static_cast<std::uint64_t>(t.tv_sec) * 1'000'000'000ULL + static_cast<std::uint64_t>(t.tv_nsec);
  };
  return PathDetails{{ns(info.st_ctim), static_cast<std::uint64_t>(info.st_size), ns(info.st_mtim)}, {}};
}

std::expected<fs::path, std::string> authorize_open(PendingPathApprovals& approvals, const fs::path& path,
                                                    std::string_view owner, const std::optional<std::string>& token,
                                                    const KindContext& context) {
  std::optional<PendingPathApproval> slot;
  if (token) {
    // A token the user has not answered yet stays, so the same request may come again later.
    auto presented = approvals.present(*token);
    if (presented.waiting) return std::unexpected(approval_pending_text(*presented.waiting));
    slot = std::move(presented.approval);
  }

  // A path on a share is judged on its text first, so that nothing touches the share before the
  // user agreed; the approval given for that also covers the same sentence after resolution.
  auto share = describe_path_kind(path, context.mounts);
  if (!share) return std::unexpected(share.error());
  // A local link that leads onto a share is judged like the share itself, before it is followed.
  if (!*share && leads_to_network_share(path, context.mounts))
    *share = display_name(path) + " is " + std::string(kNetworkShareNote);
  // An approval bound to a file identity was issued by the check after resolution, which this
  // request's owner only reached through an approved share check: it is left for that check.
  const bool for_resolved_file = slot && slot->details && slot->request_key == owner;
  if (!for_resolved_file) {
    if (auto allowed = require_approval(approvals, slot, owner, path, std::nullopt, *share); !allowed)
      return std::unexpected(allowed.error());
  }

  auto resolved = resolve_path(path);
  if (!resolved) return std::unexpected(resolved.error());
  const auto identity = file_identity(*resolved);
  if (!identity) return std::unexpected(std::string("path does not exist"));
  const auto reason = describe_risk(path, *resolved, context);
  if (*share && reason == *share) return *resolved;
  if (auto allowed = require_approval(approvals, slot, owner, *resolved, identity, reason); !allowed)
    return std::unexpected(allowed.error());
  return *resolved;
}

}  // namespace app_lib::desktop_paths
