#pragma once
// One step of finding a Chromium-based desktop application's main process among the running
// processes: read one process's command line and ask the user-data folder matcher about it.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace app_lib::claude_app_shortcuts {

// One entry of the process list.
struct ProcessEntry {
  std::uint32_t pid = 0;
  // The entry's other fields, handed to the matcher unchanged.
  std::uint32_t parent_pid = 0;
  std::string executable;  // the program's file name
};

using CommandLine = std::optional<std::vector<std::string>>;

// Whether a process is the application's main process and which candidate user-data folder
// (its --user-data-dir) it uses: that folder, or none.
using UserDataDirMatch = std::optional<std::filesystem::path>;
using UserDataDirMatcher = std::function<UserDataDirMatch(
    std::uint32_t pid, const CommandLine& arguments, const ProcessEntry& entry,
    std::span<const std::filesystem::path> candidates)>;

// Reads a process's command line split into arguments; none when it cannot be read.
using CommandLineReader = std::function<CommandLine(std::uint32_t pid)>;

// The process's arguments from <proc_root>/<pid>/cmdline (NUL-separated); none when the process
// is gone, access is denied or the command line is empty (a kernel thread, a process that
// ended).
CommandLine read_process_command_line(std::uint32_t pid, const std::filesystem::path& proc_root = "/proc");

// Reads the entry's command line (none when it cannot be read) and returns the matcher's answer
// for it; a process whose command line cannot be read still reaches the matcher.
UserDataDirMatch probe_process_user_data_dir(std::span<const std::filesystem::path> candidates,
                                             const ProcessEntry& entry, const UserDataDirMatcher& matcher,
                                             const CommandLineReader& read_command_line = {});

}  // namespace app_lib::claude_app_shortcuts
