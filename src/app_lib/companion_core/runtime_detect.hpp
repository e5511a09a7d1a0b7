#pragma once
// Where the agent programs are: the program search, the OpenCode starter shipped in the
// application's resources folder, and the switch that limits detection to the starter.
//
// Two searches: find_executable_on_path follows the host (":"-separated list, the execute bit,
// no extensions) and is the one the program uses; find_executable_windows_style is the Windows
// command processor's rule (";"-separated list, quoted entries, PATHEXT extensions), kept as
// pure data handling for search lists written in that form.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace app_lib::companion_core::runtime_detect {

inline constexpr std::string_view kStarterOpencodeVariable = "KORVEL_STARTER_OPENCODE_BIN";
inline constexpr std::string_view kStarterOnlyVariable = "KORVEL_FORCE_BUNDLED_OPENCODE_ONLY";
inline constexpr std::string_view kDefaultPathExt = ".COM;.EXE;.BAT;.CMD";

// The full path of the first executable file named `name` in a folder of `search_list`.
std::optional<std::string> find_executable_on_path(std::string_view name, std::string_view search_list);

// The Windows rule: entries split at ";", trimmed and stripped of surrounding double quotes
// (empty ones skipped); in each entry the name as given (only when it has an extension of its
// own: a "." anywhere but first), then the name with each extension of `pathext` (nothing: the
// default list; split at ";", trimmed, empty pieces dropped, case kept). The first candidate
// that is a regular file (links followed) wins, as text (invalid characters replaced).
std::optional<std::string> find_executable_windows_style(std::string_view name, std::string_view search_list,
                                                         std::optional<std::string_view> pathext);

// The OpenCode starter: a non-empty override; else KORVEL_STARTER_OPENCODE_BIN when set and
// valid text (even empty); else <folder of the running program>/resources/opencode-x86_64/bin/
// opencode. Existence is not checked. Nothing when the program's own path is unknown.
std::optional<std::string> starter_opencode_path(std::optional<std::string_view> override_path);
// The same with the environment value and the program's path given (for tests).
std::optional<std::string> starter_opencode_path(std::optional<std::string_view> override_path,
                                                 std::optional<std::string_view> variable,
                                                 std::optional<std::filesystem::path> executable);

// True exactly when KORVEL_FORCE_BUNDLED_OPENCODE_ONLY is "true", "TRUE" or "1".
bool starter_only();
bool starter_only(std::optional<std::string_view> variable);

}  // namespace app_lib::companion_core::runtime_detect
