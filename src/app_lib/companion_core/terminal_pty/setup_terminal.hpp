#pragma once
// Setup terminals: the terminal in which onboarding installs or signs in an agent program. Here
// the setup console is a program started in a pseudo terminal of its own; its terminal session
// plays the kill-on-close job (ending it ends everything the console started). The process-wide
// registry keeps at most one active setup terminal, the one being launched (pending) and the
// ones released gracefully (retired); closing a terminal ends its console, waits for it and
// removes its session folder.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::pty {
class PtyChild;
class PtyMaster;
}  // namespace platform::pty

namespace app_lib::companion_core::terminal_pty::setup_terminal {

inline constexpr std::string_view kInvalidSessionId = "invalid setup session id";
inline constexpr std::string_view kCouldNotClose = "could not close setup terminal";
inline constexpr std::string_view kAlreadyActive = "a setup terminal is already active";
inline constexpr std::string_view kLaunchCancelled = "setup terminal launch was cancelled";
inline constexpr std::chrono::milliseconds kConsoleWait{5000};
inline constexpr int kFolderRemovalAttempts = 10;
inline constexpr std::chrono::milliseconds kFolderRemovalPause{100};

// The console's window (see setup_console.hpp); closing it removes its window record.
class ConsoleWindow;
void close_console_window(const std::shared_ptr<ConsoleWindow>& window);

// A started setup console: the process, the terminal it runs in and, once it has one, its window.
struct SetupConsoleProcess {
  std::uint32_t process_id = 0;
  std::shared_ptr<platform::pty::PtyChild> process;
  std::shared_ptr<platform::pty::PtyMaster> terminal;
  std::shared_ptr<ConsoleWindow> window;
};

// Starts `argv` (never a shell string) in a new pseudo terminal, with PATH set to `path_value`
// and the rest of this program's environment. "setup console PATH contains a null character",
// "setup console argument contains a null character", or "could not create the setup console
// process".
std::expected<SetupConsoleProcess, std::string> start_setup_console(
    const std::vector<std::string>& argv, std::string_view path_value,
    const std::optional<std::filesystem::path>& cwd = std::nullopt);
// Ends the console when it still runs: "could not stop the setup console process", "could not
// check the setup console process".
std::expected<void, std::string> stop_setup_console(platform::pty::PtyChild& process);
// Waits up to 5 s: "could not wait for the setup console process", "setup console returned an
// unexpected wait result" (also when the time ran out).
std::expected<void, std::string> wait_setup_console(platform::pty::PtyChild& process);
// Ends the console and all it started, waits for it and removes the setup folder (up to ten
// attempts 100 ms apart). Reports nothing.
void release_setup_console(SetupConsoleProcess console, const std::filesystem::path& folder);

// One live setup terminal. Closing it (close(), or dropping it) releases its console and folder.
struct SetupTerminalSession {
  std::string session_id;
  std::string runtime;
  std::string action;
  std::filesystem::path folder;
  SetupConsoleProcess console;
  std::int64_t window = 0;  // the console window's handle; 0 until its ownership was verified
  bool submitted = false;
  bool completed = false;
  bool credential_saved = false;

  SetupTerminalSession() = default;
  SetupTerminalSession(SetupTerminalSession&& other) noexcept;
  SetupTerminalSession& operator=(SetupTerminalSession&& other) noexcept;
  ~SetupTerminalSession();
  void close();
};

// 1 to 128 characters, each an ASCII letter, digit, "-" or "_".
bool validate_session_id(std::string_view session_id);

// ---- the registry

struct SetupTerminalRegistry {
  std::optional<std::string> pending;           // a terminal being launched
  std::optional<SetupTerminalSession> active;    // the terminal in use
  std::vector<SetupTerminalSession> retired;     // released gracefully, showing their closing prompt
};

// The process-wide registry under its one lock. Hold it only for short reads and changes, never
// across a wait; sessions taken out are closed after the lock is released.
struct LockedRegistry {
  std::unique_lock<std::mutex> lock;
  SetupTerminalRegistry& registry;
};
LockedRegistry lock_registry();

// A new terminal reserves the registry: "a setup terminal is already active" while one is
// pending or active; otherwise `pending` becomes the id and the retired terminals are handed
// back for the caller to close.
std::expected<std::vector<SetupTerminalSession>, std::string> reserve_new_terminal(std::string_view session_id);
// Ends a reservation after a failed launch (only when it still holds this id).
void cancel_reservation(std::string_view session_id);
// Makes a launched terminal active. When a release intervened since the reservation, the
// terminal is closed and the answer is "setup terminal launch was cancelled".
std::expected<void, std::string> activate_terminal(SetupTerminalSession session);
// Releases one terminal at once: the id's reservation is cleared and its active terminal taken
// out and closed. "invalid setup session id"; an id that matches nothing succeeds.
std::expected<void, std::string> release_terminal_now(std::string_view session_id);
// Empties the registry (pending, active and retired) and closes every terminal it held.
void release_active_terminals();
// Whether the active terminal of this id was confirmed: its flag, else its console's status;
// false for any other id. "invalid setup session id".
std::expected<bool, std::string> was_submitted(std::string_view session_id);
// The active session's id and its console's process id, for observers.
std::optional<std::pair<std::string, std::uint32_t>> active_terminal();

}  // namespace app_lib::companion_core::terminal_pty::setup_terminal
