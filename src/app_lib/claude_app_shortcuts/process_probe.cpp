#include "app_lib/claude_app_shortcuts/process_probe.hpp"

#include <exception>

#include <fmt/format.h>

#include "base/fs/file.hpp"

namespace app_lib::claude_app_shortcuts {

namespace {
// Chromium command lines can be long, but not this long.
constexpr std::size_t kMaxCommandLineBytes = 1 << 20;
}  // namespace

CommandLine read_process_command_line(std::uint32_t pid, const std::filesystem::path& proc_root) {
  auto bytes = base::fs::read_file(proc_root / fmt::format("{}", pid) / "cmdline", kMaxCommandLineBytes);
  if (!bytes || bytes->empty()) return std::nullopt;
  std::vector<std::string> arguments;
  std::string_view rest = *bytes;
  // Every argument ends with a NUL; a process that rewrote its arguments may leave the last open.
  while (!rest.empty()) {
    const auto end = rest.find('\0');
    arguments.emplace_back(rest.substr(0, end));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return arguments;
}

UserDataDirMatch probe_process_user_data_dir(std::span<const std::filesystem::path> candidates,
                                             const ProcessEntry& entry, const UserDataDirMatcher& matcher,
                                             const CommandLineReader& read_command_line) {
  CommandLine arguments;
  try {
    arguments = read_command_line ? read_command_line(entry.pid) : read_process_command_line(entry.pid);
  } catch (const std::exception&) {
    arguments.reset();  // unreadable: the matcher decides without arguments
  }
  if (!matcher) return std::nullopt;
  return matcher(entry.pid, arguments, entry, candidates);
}

}  // namespace app_lib::claude_app_shortcuts
