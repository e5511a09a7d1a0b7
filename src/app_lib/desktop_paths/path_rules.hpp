#pragma once
// Rules for local path texts handed in by agents and the web UI: whether a path names a place on
// a disk of this computer or on a network share, which forms are refused, and the resolved form
// under which an existing path is opened and compared.
//
// On Linux a "network share" is a path under a mount point whose file system type is a network
// one (NFS, SMB/CIFS, sshfs, GVFS and the like). That is decided from the mount table's text
// alone: nothing here stats, lists or canonicalises a path to find out whether it is on a share,
// so a dead server can never hang the question. The kernel's own trees (/dev, /proc, /sys) stand
// in for the device namespace and are refused.
//
// Everything is synchronous and keeps no state; callers on the asynchronous runtime run it on the
// blocking pool.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace app_lib::desktop_paths {

inline constexpr std::string_view kNetworkShareNote = "a file on a network share";

// One line of the mount table: where a file system is mounted and its type.
struct MountEntry {
  std::filesystem::path mount_point;
  std::string fs_type;
};

// Parses /proc/<pid>/mountinfo text; malformed lines are skipped. Octal escapes (\040 for a
// space) in the mount point are decoded.
std::vector<MountEntry> parse_mountinfo(std::string_view text);
// The mount table of this process, read anew on each call; empty when it cannot be read.
std::vector<MountEntry> current_mounts();
bool is_network_fs_type(std::string_view fs_type);
// True when the lexically normalised absolute `path` lies on a network file system of `mounts`
// (the deepest mount point that contains it decides).
bool on_network_share(const std::filesystem::path& path, const std::vector<MountEntry>& mounts);

// `inner` lies at or under `outer`, component by component.
bool path_within(const std::filesystem::path& inner, const std::filesystem::path& outer);

// Nothing, or "alternate data streams cannot be opened" when a name holds a colon.
std::expected<void, std::string> reject_alternate_streams(const std::filesystem::path& path);

// Success with the note "a file on a network share" or without a note, or an error text.
std::expected<std::optional<std::string>, std::string> check_openable(const std::filesystem::path& path,
                                                                      const std::vector<MountEntry>& mounts);
std::expected<std::optional<std::string>, std::string> check_openable(const std::filesystem::path& path);

// The sentence "<name> is a file on a network share", nothing for a local path, or the error of
// check_openable.
std::expected<std::optional<std::string>, std::string> describe_path_kind(const std::filesystem::path& path,
                                                                          const std::vector<MountEntry>& mounts);
std::expected<std::optional<std::string>, std::string> describe_path_kind(const std::filesystem::path& path);

// Whether following the path's symbolic links leads onto a network share. Links are read only on
// local file systems: the walk stops at the first place that lies on a share, before touching it.
bool leads_to_network_share(const std::filesystem::path& path, const std::vector<MountEntry>& mounts);

// The canonical path (links followed), or "path does not exist" / the stream error.
std::expected<std::filesystem::path, std::string> resolve_path(const std::filesystem::path& path);

// Nothing when the path's own entry can be inspected (a dangling link counts as present), else
// "denied" (permission refused) or "missing".
std::optional<std::string> path_problem(const std::filesystem::path& path);

// The path's last name as text, or its whole text when it has none (the root).
std::string display_name(const std::filesystem::path& path);

}  // namespace app_lib::desktop_paths
