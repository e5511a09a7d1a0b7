#pragma once
// Files that hold secrets, and files written below folders that someone else may have prepared.
//
// - Private folders and files: a folder of this user's secrets is a real folder (never a link)
//   owned by the effective user with mode 0700; a file in it is a regular file owned by the
//   effective user with mode 0600. Reads open without following a link and without blocking (a
//   FIFO in place of the file fails at once instead of hanging the reader).
// - Replacing a file below an open folder: the new content goes to a temporary sibling created
//   exclusively (a file or link of that name is never written through), is flushed, renamed over
//   the name (a link in its place is replaced, never followed) and the folder is flushed too, so
//   the rename survives a crash.
//
// Everything here is synchronous file work; callers on the asynchronous runtime run it on the
// blocking pool.
#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <sys/types.h>

#include "base/fs/file.hpp"

namespace base::fs {

// Creates `folder` when missing (missing folders above it with the usual mode) and makes the
// folder itself private: it must be a real folder owned by the effective user, and its mode is
// forced to 0700. Errors: "<folder> is a link", "<folder> is not a folder", "<folder> belongs to
// another user", or the system's error text.
std::expected<void, std::string> ensure_private_folder(const std::filesystem::path& folder);

// Reads a private file whole (as read_file, with the same limit and kinds). The file is opened
// without following a link and without blocking; it must be a regular file owned by the
// effective user (Kind::Io "not a regular file" / "the file belongs to another user"), and a
// mode that gives the group or others any access is forced to 0600.
std::expected<std::string, ReadFailure> read_private_file(const std::filesystem::path& path, std::size_t max_bytes);

// Replaces `target` with `bytes` as a private file (mode 0600) in its existing folder, through a
// temporary sibling (see replace_file_at). `temporary_name`: a fixed temporary name instead of a
// unique one; whatever has that name is unlinked first (never written through).
std::expected<void, std::string> write_private_file_atomically(const std::filesystem::path& target,
                                                               std::string_view bytes,
                                                               std::optional<std::string_view> temporary_name = {});

// Opens the folder `name` (one path component) of the open folder `parent_fd` without following
// a link, creating it with `mode` (less the umask) when missing. The new descriptor, or errno
// (ELOOP or ENOTDIR for a link or a file in its place, EINVAL for a name that is not one plain
// component).
std::expected<int, int> open_folder_at(int parent_fd, std::string_view name, mode_t mode);

// Replaces the entry `name` (one path component) of the open folder `dir_fd` with a regular file
// holding `bytes` and the mode `mode` (less the umask): a temporary sibling is created
// exclusively, written, flushed, renamed over `name`, and the folder is flushed. `temporary_name`
// as above. errno on failure (no temporary file is left).
std::expected<void, int> replace_file_at(int dir_fd, std::string_view name, std::string_view bytes, mode_t mode,
                                         std::optional<std::string_view> temporary_name = {});

// Flushes a folder's entries (a rename or link in it) to disk. The system's error text.
std::expected<void, std::string> sync_folder(const std::filesystem::path& folder);

// Renames an unreadable file to a sibling "<name>.unreadable-<UTC time>-<random>" so a fresh one
// can take its place and the old bytes are kept. The new path, or the system's error text.
std::expected<std::filesystem::path, std::string> move_aside(const std::filesystem::path& path);

// True for a text that names exactly one entry of a folder: not empty, not "." or "..", without
// "/" or NUL.
bool is_plain_name(std::string_view name);

}  // namespace base::fs
