#pragma once
// The running processes with their executable names, from the host's process table (/proc).
// Blocking; keeps no state; safe from any thread.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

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

}  // namespace app_lib::claude_app_process
