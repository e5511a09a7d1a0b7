#pragma once
// The setup console: the visible terminal in which the user confirms one prepared setup command.
//
// Here the console is a POSIX shell script ("setup.sh", written into a per-session folder)
// running in a pseudo terminal of its own; its screen is a window record of the application
// shell. The program and the script talk through two small files in the folder:
// - "command.json", written by the program (staged, then renamed): {"session_id", "command"}
//   hands the console a command, {"close": true} makes it show its closing prompt;
// - "status.json", written by the script (staged, then renamed): {"session_id", "state",
//   "hwnd", "submitted", "exit_code", "error"} with the states "ready" (the command is shown and
//   waits for Enter), "submitted" (Enter was pressed), "completed" (the command exited with 0)
//   and "error" (request refused, confirmation altered or command failed).
// The script reads its request with a small awk program ("read_request.awk") and runs the
// confirmed command with `$SHELL -lc <command>` in the same terminal, where the user watches it.
//
// Console windows: every console has a window handle (a number of this program's own, never 0),
// a window record labelled "setup-terminal-<handle>" and an owning process (the script's). The
// window goes away when the console's terminal ends; closing the window record ends the console.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app_lib/companion_core/terminal_pty/setup_terminal.hpp"

namespace shell {
class App;
}

namespace app_lib::companion_core::terminal_pty::setup_console {

inline constexpr std::string_view kCommandFile = "command.json";
inline constexpr std::string_view kStatusFile = "status.json";
inline constexpr std::string_view kScriptFile = "setup.sh";
inline constexpr std::string_view kRequestReaderFile = "read_request.awk";
inline constexpr std::string_view kSetupFolder = "provider-setup";
inline constexpr std::string_view kWindowLabelPrefix = "setup-terminal-";
inline constexpr std::string_view kWindowTitle = "Korvel setup";
inline constexpr std::size_t kMaxStatusBytes = 2048;
// The marker line the console prints before each command: "Korvel setup [<session id>]".
inline constexpr std::string_view kMarkerPrefix = "Korvel setup [";

inline constexpr std::string_view kWindowGone = "The dedicated setup terminal window is no longer available.";
inline constexpr std::string_view kDisplayGone = "The dedicated setup terminal's display is unavailable.";
inline constexpr std::string_view kNoFocus = "The dedicated setup terminal did not receive keyboard focus.";

// The console script and its request reader (fixed texts; nothing of a request is built into
// them).
std::string_view console_script();
std::string_view request_reader();

// ---- the files

struct ConsoleStatus {
  std::string session_id;
  std::string state;
  std::int64_t hwnd = 0;
  bool submitted = false;
};

// The console's status when "status.json" exists, is at most 2,048 bytes, parses, names
// `session_id` and has a non-zero hwnd; none otherwise.
std::optional<ConsoleStatus> read_console_status(const std::filesystem::path& folder, std::string_view session_id);
// The same, from the file's text.
std::optional<ConsoleStatus> parse_console_status(std::string_view text, std::string_view session_id);
// Writes the command request: "could not prepare the setup command", "could not stage the setup
// command" or "could not publish the setup command".
std::expected<void, std::string> send_console_command(const std::filesystem::path& folder, std::string_view session_id,
                                                      std::string_view command);
// Writes the close request {"close": true}, with the same texts.
std::expected<void, std::string> send_console_close(const std::filesystem::path& folder);

// ---- launching

struct LaunchRequest {
  std::string session_id;
  std::string runtime;
  std::string action;
};

// Creates a new folder for the session in `<local_data>/provider-setup` (0700), writes the
// script and its reader, opens the console window and starts the script in a pseudo terminal
// (argv only) with PATH = `path_value`, in the user's home folder. The session's window handle
// is left 0 (the open verifies it from the console's status). On failure the folder is removed.
// Texts: "local setup directory is unavailable", "could not create the setup directory", "could
// not prepare the setup terminal", "could not start the setup console process", and the
// start's null-character texts.
std::expected<setup_terminal::SetupTerminalSession, std::string> launch_setup_console(
    const shell::App& app, const std::expected<std::filesystem::path, std::string>& local_data,
    const LaunchRequest& request, std::string_view path_value);

// ---- console windows

// The process that owns the window: the console's process id while its window exists, else 0.
std::uint32_t window_owner_pid(std::int64_t hwnd);
// The window's id as the desktop window list writes it: "<pid>:<handle>".
std::string window_id_of(std::uint32_t pid, std::int64_t hwnd);

struct WindowPlacement {
  std::string window_id;
  std::uint32_t display_id = 0;
  double x = 0, y = 0, width = 0, height = 0;  // logical units
};

// Where the window is: the display overlapping it most (a later display wins a tie) and the
// frame in that display's logical units. kWindowGone or kDisplayGone.
std::expected<WindowPlacement, std::string> window_placement(const shell::App& app, std::int64_t hwnd);
// Whether the focused window is the console window.
bool is_foreground_window(const shell::App& app, std::int64_t hwnd);
// Gives the console window keyboard focus; kNoFocus when it did not get it.
std::expected<void, std::string> focus_setup_terminal(const shell::App& app, std::int64_t hwnd);
// Centres the window with id `window_id` on the work area of display `screen_id`: "unknown
// screen_id: <id>", "window_id not found in current desktop state", or "window <id> was moved but
// can no longer be identified".
std::expected<void, std::string> center_window_on_display(const shell::App& app, std::string_view window_id,
                                                          std::uint32_t screen_id);
// What the console shows (its output so far, invalid UTF-8 replaced); none when the window is
// gone.
std::optional<std::string> read_terminal_window(std::int64_t hwnd);
// Keystrokes typed into the console window (the user's input; a bare "\r" is Enter).
std::expected<void, std::string> type_into_console(std::int64_t hwnd, std::string_view keys);

// The part of the console text after the last "Korvel setup [<session id>]" line (line breaks
// left out when looking for the marker), or none when the marker is absent.
std::optional<std::string> prompt_text(std::string_view console_text, std::string_view session_id);

}  // namespace app_lib::companion_core::terminal_pty::setup_console
