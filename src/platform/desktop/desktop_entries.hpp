#pragma once
// The installed applications of an XDG desktop: the desktop entries (applications/*.desktop under
// XDG_DATA_HOME and each of XDG_DATA_DIRS, the first folder holding an id winning), the command
// line of an entry's Exec key as an argument vector (never a shell string), and an entry's icon
// as found in the icon theme (the hicolor theme, then the pixmaps folder).
//
// Threads: the parsers are pure; the folder scans block their caller on the file system.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::desktop {

// The keys of an entry's [Desktop Entry] group that the application list reads.
struct DesktopEntry {
  std::string type;
  std::string name;
  std::optional<std::string> exec;
  std::optional<std::string> try_exec;
  std::optional<std::string> icon;
  bool no_display = false;
  bool hidden = false;
  std::vector<std::string> only_show_in, not_show_in;
  friend bool operator==(const DesktopEntry&, const DesktopEntry&) = default;
};

// One entry file's text. Errors: "no [Desktop Entry] group", "a line of the entry is malformed".
// Keys with a locale ("Name[de]") are not read; a key given twice keeps its first value.
std::expected<DesktopEntry, std::string> parse_desktop_entry(std::string_view text);

// The entry's Exec value as arguments, with its field codes expanded and no file or address
// given: %f %F %u %U (and the deprecated %d %D %n %N %v %m) give nothing, %i gives "--icon" and
// the icon, %c the name, %k the entry file's path, %% a "%". Quoting follows desktop entry
// files (double quotes; \" \` \$ \\ inside them). Errors: "the Exec value is empty",
// "the Exec value has an unterminated quote", "the Exec value has an unknown field code %x".
// With `file`, the entry opens that local file: %f %F %u %U give it (as one argument, or inside a
// word), and it is added as the last argument when the value has none of them.
std::expected<std::vector<std::string>, std::string> exec_arguments(std::string_view exec, std::string_view name,
                                                                    std::string_view icon, std::string_view entry_path,
                                                                    std::optional<std::string_view> file = std::nullopt);

// Where entries and icons are looked for.
struct XdgFolders {
  std::vector<std::filesystem::path> data_dirs;  // XDG_DATA_HOME first, then XDG_DATA_DIRS
  std::filesystem::path home;
  std::vector<std::string> current_desktops;     // XDG_CURRENT_DESKTOP, split at ":"
  // From the environment, with the XDG base directory defaults (~/.local/share; /usr/local/share
  // and /usr/share).
  static XdgFolders from_environment();
};

struct InstalledEntry {
  std::string id;  // the desktop-file id: its path below applications/, "/" made "-"
  std::filesystem::path path;
  DesktopEntry entry;
};

// The entries an application menu shows, in folder order and then by id: applications
// (Type=Application) with a name and an Exec value, not Hidden (a hidden entry also hides the
// same id in later folders), not NoDisplay, and shown in the current desktop.
std::vector<InstalledEntry> installed_entries(const XdgFolders& folders);
// OnlyShowIn / NotShowIn against the current desktops.
bool shown_in(const DesktopEntry& entry, const std::vector<std::string>& current_desktops);

// The icon file of an entry's Icon value: an absolute path when it exists; otherwise a PNG of the
// hicolor theme (~/.icons, then each data folder's icons/) of the largest size not above
// `max_size`, else a PNG of that name in a data folder's pixmaps/.
std::optional<std::filesystem::path> find_icon(const XdgFolders& folders, std::string_view icon, std::uint32_t max_size = 64);
// A PNG's width and height from its header; none when the bytes are not a PNG.
std::optional<std::pair<std::uint32_t, std::uint32_t>> png_size(std::string_view bytes);

}  // namespace platform::desktop
