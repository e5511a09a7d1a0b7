#pragma once
// Who is at the other end of the browser bridge's pipe. On this platform an executable is "the
// same Korvel app" when it is the very same file (device and inode, which is what a canonical
// final path names) and its process runs as this user; the user's private runtime folder and the
// socket's uid check stand where the Windows build checks a code signature.
#include <cstdint>
#include <filesystem>
#include <optional>

namespace app_lib::companion_core::korvel_browser::host_peer_windows {

// True when process `pid` runs the same executable file as this process and runs as this user;
// false otherwise, including every failure to read the process.
bool is_this_korvel_app(std::int32_t pid);

// The same check against a given executable in place of this process's own.
bool is_same_app(std::int32_t pid, const std::filesystem::path& executable);

// True when both paths exist and resolve to the same file.
bool same_file_path(const std::filesystem::path& a, const std::filesystem::path& b);

// The real and effective uid of a process, when both can be read.
struct ProcessUsers {
  std::uint32_t real = 0;
  std::uint32_t effective = 0;
};
std::optional<ProcessUsers> process_users(std::int32_t pid);

}  // namespace app_lib::companion_core::korvel_browser::host_peer_windows
