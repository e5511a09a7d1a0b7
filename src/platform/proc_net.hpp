#pragma once
// TCP port holders and process identities, read from /proc: which processes listen on a local
// port, whether a process is an earlier instance of this program, and ending those that are.
// Log records use the target "app_lib::windows_port_holder".
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace platform::proc_net {

inline constexpr std::string_view kLogTarget = "app_lib::windows_port_holder";

// The processes that hold an IPv4 TCP listener on `port` at 0.0.0.0 or 127.0.0.1, in the order
// of the listener table (one entry per listener and holder; duplicates kept). Only processes
// whose descriptors this user may read are found. Never fails: an unreadable table gives an
// empty list and the warning "port: could not read the TCP table: <error>".
std::vector<pid_t> find_port_holder(std::uint16_t port);

// The same, from a listener table in the /proc/net/tcp format and a proc root (for tests).
std::vector<pid_t> find_port_holder_in(std::uint16_t port, const std::filesystem::path& tcp_table,
                                       const std::filesystem::path& proc_root);

// The socket inodes of the IPv4 TCP listeners on `port` at 0.0.0.0 or 127.0.0.1 in a table of
// the /proc/net/tcp format (its first line the heading), in table order. Rows of another form
// are skipped.
std::vector<std::uint64_t> listener_inodes(std::string_view table, std::uint16_t port);

// True when `pid` is another process run by this user (real and effective uid equal to ours)
// whose executable is the same file (device and inode) as this process's. False for this
// process itself, for processes that are gone and for what cannot be read.
bool is_earlier_instance(pid_t pid);

// Ends (SIGKILL, the stand-in for termination with exit code 1) every holder of `port` that is
// an earlier instance of this program; never this process and never anyone else's process.
// Returns how many were ended. Each ending is logged at info ("port: terminated stale pid <pid>
// holding port <port>"); a holder left running at debug.
std::size_t free_port(std::uint16_t port);

}  // namespace platform::proc_net
