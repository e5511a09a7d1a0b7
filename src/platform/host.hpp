#pragma once
// How the host system names things that the program's Windows-shaped logic asks about: which
// paths are absolute, how PATH lists are split, the user's profile folder and the computer's
// name. Decided here once so the rest of the program follows the host.
//
// Paths: a POSIX path is absolute when it begins with '/'. Drive letters, UNC shares and
// device prefixes have no meaning here ("C:\x" is a relative name). Code that handles Windows
// path data sent by a peer keeps its own rules; local paths go through this one.
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace platform::host {

// True when `path` names a location independent of the current folder: it begins with '/'.
// The empty text is not absolute.
bool is_absolute_path(std::string_view path);
bool is_absolute_path(const std::filesystem::path& path);

// The separator of the entries of a PATH-like list.
inline constexpr char kPathListSeparator = ':';

using Env = std::map<std::string, std::string>;

// The user's profile folder (what USERPROFILE names on Windows): HOME when it is absolute.
std::optional<std::filesystem::path> user_profile();
std::optional<std::filesystem::path> user_profile(const Env& env);

// The computer's name (what COMPUTERNAME names on Windows): COMPUTERNAME when set and not
// empty, else the host name; the empty text when neither is known.
std::string computer_name();
std::string computer_name(const Env& env, std::string_view host_name);

}  // namespace platform::host
