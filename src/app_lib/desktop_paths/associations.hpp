#pragma once
// Which application the desktop opens a file or a link with, as xdg-open finds it: the file's
// MIME type from the shared MIME database's name patterns (a folder is inode/directory, a link
// scheme x-scheme-handler/<scheme>), then the desktop entry the user's and the system's
// mimeapps.list files name for that type (defaults first, then added associations), else the
// applications folders' mimeinfo.cache. The entry's Exec= program and its Name= are what the
// path checks and the open reports use.
//
// Everything reads small files anew on each call and keeps no state; blocking, like the rest of
// the path work.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace app_lib::desktop_paths {

struct AssociationFolders {
  std::vector<std::filesystem::path> config;  // mimeapps.list folders, most important first
  std::vector<std::filesystem::path> data;    // folders holding applications/ and mime/
  std::string path_list;                      // where bare program names are found
  static AssociationFolders from_environment();
};

// The MIME type of a file name by the database's patterns: the highest weight, then the longest
// pattern; case ignored unless the pattern says otherwise. None when no pattern matches.
std::optional<std::string> mime_type_for_name(std::string_view file_name, const AssociationFolders& folders);
// The parsers of the association files, for any text:
// the best "weight:type:glob[:flags]" line of a globs2 text for a file name;
struct GlobMatch {
  std::string type;
  int weight = 0;
  std::size_t pattern_length = 0;
};
std::optional<GlobMatch> best_glob_match(std::string_view globs2, std::string_view file_name);
// the entry ids listed for `key` in the [section] of an ini-style list ("a.desktop;b.desktop;").
std::vector<std::string> listed_entries(std::string_view text, std::string_view section, std::string_view key);

// The desktop entry id ("org.gnome.Evince.desktop") that opens the type; only entries that exist.
std::optional<std::string> default_entry(std::string_view mime_type, const AssociationFolders& folders);

// The program that opens a file type (".pdf") or a link scheme ("mailto").
std::optional<std::filesystem::path> default_handler_program(std::string_view extension_or_scheme,
                                                             const AssociationFolders& folders);
// The display name of the application that opens a file type or scheme, on one line.
std::optional<std::string> handler_for_extension(std::string_view extension_or_scheme,
                                                 const AssociationFolders& folders);
inline constexpr std::string_view kNoHandler = "no application is set to open this kind of file";

// The command that opens `path` with the desktop entry named for it (a folder by the folder
// handler, a file by its extension's type), the very entry whose program the path checks judge:
// the entry's Exec arguments with the path given for its file codes. kNoHandler without one.
std::expected<std::vector<std::string>, std::string> handler_command(const std::filesystem::path& path,
                                                                     const AssociationFolders& folders);

// The same for a path: folders by the folder handler, files by their extension.
std::optional<std::string> handler_for_path(const std::filesystem::path& path, const AssociationFolders& folders);

}  // namespace app_lib::desktop_paths
