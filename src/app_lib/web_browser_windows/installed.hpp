#pragma once
// The browsers installed on this desktop, found by the names people and agents give them, and
// the default browser as a program. Here a registered browser is an XDG desktop entry that
// handles https links; the entry's Exec= line names its program. Browsers run through a package
// sandbox (Flatpak, Snap) are packaged applications: a link reaches them only as the default
// browser. Everything here reads files or runs a program: call it off the runtime's workers.
#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace app_lib::web_browser_windows {

// The keys of a desktop entry's [Desktop Entry] group that the lookups read (first value of each).
struct DesktopEntry {
  std::optional<std::string> name;
  std::optional<std::string> exec;
  std::optional<std::string> type;
  std::vector<std::string> mime_types;
  bool hidden = false;
  bool handles_https() const;
};
DesktopEntry parse_desktop_entry(std::string_view text);

struct RegisteredBrowser {
  std::string name;  // the entry's Name=, else its id
  std::string key;   // the entry's id without ".desktop" ("chromium")
  std::string exe;   // the program of its Exec= line, as a path
  friend bool operator==(const RegisteredBrowser&, const RegisteredBrowser&) = default;
};

struct InstalledBrowser {
  std::string name;  // the program's display name
  std::string exe;
  friend bool operator==(const InstalledBrowser&, const InstalledBrowser&) = default;
};

// What the lookups read: the folders holding applications/<id>.desktop, most important first,
// and the PATH that bare program names are found on.
struct EntryFolders {
  std::vector<std::filesystem::path> data;
  std::string path_list;
  static EntryFolders from_environment();
};

// The browsers of the desktop entries, in folder order then file-name order. An entry id in an
// earlier folder hides the same id further on; a program listed twice keeps its first entry.
std::vector<RegisteredBrowser> registered_browsers_in(const EntryFolders& folders);
// The names of the packaged browsers among the entries (their Name=, else their id).
std::vector<std::string> packaged_browser_names_in(const EntryFolders& folders);
// This desktop's registered browsers, read again at most every 5 seconds.
std::vector<RegisteredBrowser> registered_browsers();
// The program of an entry id's Exec= line in the folders (the first folder holding the id).
std::optional<std::string> entry_program(const std::string& id, const EntryFolders& folders);

// The browser a name stands for: by name, by key, by program file name, by one word of the
// name (ASCII case ignored; the first tier with one match wins). Errors: "ambiguous: …",
// "browser_url_unsupported: …" (a packaged app of that name) and "not_a_browser: …".
std::expected<InstalledBrowser, std::string> find_installed_browser(std::string_view name,
                                                                    const std::vector<RegisteredBrowser>& browsers,
                                                                    const std::vector<std::string>& packaged_apps);
std::expected<InstalledBrowser, std::string> find_installed_browser(std::string_view name);
// The found browser's name, or the lookup's error.
std::expected<std::string, std::string> installed_browser_name(std::string_view name);

// The default browser as a record; none when there is none, when its program cannot be
// resolved, or when it is a packaged one. The name of a program outside the catalogue is its
// registered entry's, else its file name.
std::optional<InstalledBrowser> default_browser_from(const std::optional<std::string>& exe,
                                                     const std::vector<RegisteredBrowser>& browsers);
std::optional<InstalledBrowser> default_browser();

}  // namespace app_lib::web_browser_windows
