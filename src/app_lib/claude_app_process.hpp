#pragma once
// The running processes with their executable names, from the host's process table (/proc), and
// the Claude desktop app's main processes: found with their profiles, asked to quit, started
// again. Blocking; keeps no state; safe from any thread.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace platform {
class KnownFolders;
}

namespace app_lib::claude_app_process {

struct RunningProcess {
  std::uint32_t pid = 0;
  std::string exe_name;  // the executable's file name, no folder, lower-cased (full Unicode)
  bool operator==(const RunningProcess&) const = default;
};

// Every process of the table in ascending pid order. Never fails: an unreadable table gives the
// processes read so far. The executable's name comes from the process's executable link, else
// from its first argument, else from its short name.
std::vector<RunningProcess> list_processes(const std::filesystem::path& proc_root = "/proc");

// The full path of the process's executable; none when the process is gone or not readable.
std::optional<std::string> process_image_path(std::uint32_t pid, const std::filesystem::path& proc_root = "/proc");

// One process's parent id and command line (arguments joined by single spaces, empty when the
// process has none); none when the process is gone.
struct ProcessLine {
  std::uint32_t pid = 0;
  std::uint32_t parent_pid = 0;
  std::string command_line;
};
std::vector<ProcessLine> list_process_lines(const std::filesystem::path& proc_root = "/proc");

// Full Unicode lower-casing of UTF-8 text (invalid bytes replaced).
std::string lower_unicode(std::string_view text);

// ---- the Claude desktop app's main processes ----

// Which settings a Claude process uses: the standard settings folders, a folder of its own
// (normalised), or unknown (unreadable command line, or a relative --user-data-dir).
struct ClaudeProcessProfile {
  enum class Kind { Default, Custom, Unknown };
  Kind kind = Kind::Unknown;
  std::filesystem::path folder;  // Custom only
  bool operator==(const ClaudeProcessProfile&) const = default;
};

struct ClaudeAppProcess {
  std::optional<std::string> user_data_dir;          // the switch's value as given
  std::optional<std::filesystem::path> image_path;   // the executable, when readable
  ClaudeProcessProfile profile;
  std::uint32_t pid = 0;
  bool operator==(const ClaudeAppProcess&) const = default;
};

// What the Claude operations touch on the host; tests replace each piece.
struct ClaudeHost {
  const platform::KnownFolders* folders = nullptr;
  std::filesystem::path proc_root = "/proc";
  // Asks a process to close, not by force (the default sends SIGTERM).
  std::function<void(std::uint32_t pid)> ask_to_close;
  // Opens a link with the desktop's opener ("claude://hotkey").
  std::function<std::expected<void, std::string>(std::string_view link)> open_link;
  // Starts a program with arguments without waiting for it.
  std::function<std::expected<void, std::string>(const std::filesystem::path& program,
                                                 const std::vector<std::string>& args)>
      start_program;
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<void(std::chrono::milliseconds)> sleep;
};

// The host's own pieces over the process environment's known folders.
const ClaudeHost& system_claude_host();

// One kept "claude.exe" process read and classified; none for a helper process.
std::optional<ClaudeAppProcess> classify_process(const ClaudeHost& host, std::uint32_t pid,
                                                 std::optional<std::filesystem::path> image_path,
                                                 std::span<const std::filesystem::path> standard_folders);

// The Claude desktop app's main processes, in the process table's order.
std::vector<ClaudeAppProcess> running_claude_processes(const ClaudeHost& host);

// Asks each process to close and waits up to 10 seconds (polling every 200 ms) for all of them
// to leave the list of Claude processes; true when none is left.
bool stop_claude(const ClaudeHost& host, std::span<const std::uint32_t> pids);

// Starts Claude again once per record; failures are logged and skipped.
void start_claude(const ClaudeHost& host, std::span<const ClaudeAppProcess> processes);

}  // namespace app_lib::claude_app_process
