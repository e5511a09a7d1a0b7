#pragma once
// A folder opened once and worked in by name: every entry is reached through the folder's own
// descriptor (openat, renameat, unlinkat, fstatat), and no link is followed, neither the folder
// itself nor an entry in it. A folder swapped for a link or another folder after it was opened
// never leads a read, a write or a removal somewhere else; `same_as` tells whether the path still
// names the folder that was opened.
//
// Failures are errno values. Thread contract: a handle may be used from one thread at a time;
// separate handles of the same folder may be used at once.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace base::fs {

// Closes a descriptor when it leaves scope.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const noexcept { return fd_; }
  explicit operator bool() const noexcept { return fd_ >= 0; }
  int release() noexcept;
  // Closes now; the close's errno when it failed, else 0.
  int reset() noexcept;

 private:
  int fd_ = -1;
};

// An entry's own metadata (a link is described as a link).
struct EntryInfo {
  enum class Type : std::uint8_t { regular, directory, symlink, other };
  Type type = Type::other;
  std::uint64_t size = 0;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
};

// The outcome of reading a whole entry with a size limit.
struct EntryRead {
  enum class Kind : std::uint8_t {
    ok,
    not_found,    // ENOENT
    not_regular,  // a folder, a link or another special file
    too_large,    // more than the limit, by metadata or by what was read
    io,           // any other failure: `error` holds errno
  };
  Kind kind = Kind::ok;
  int error = 0;
  std::string bytes;
};

class DirHandle {
 public:
  // Opens the folder itself (not a link to one).
  static std::expected<DirHandle, int> open(const std::filesystem::path& folder);

  int fd() const noexcept { return fd_.get(); }

  std::expected<EntryInfo, int> entry_info(const std::string& name) const;
  // Reads at most `max_bytes + 1` bytes of a regular file.
  EntryRead read_entry(const std::string& name, std::size_t max_bytes) const;
  // Creates a new private (0600) file for writing; fails with EEXIST when the name is taken.
  std::expected<UniqueFd, int> create_new_file(const std::string& name) const;
  // Renames an entry of this folder to another name in it (replacing a file of that name), or
  // into another open folder.
  std::expected<void, int> rename(const std::string& from, const std::string& to) const;
  std::expected<void, int> rename_into(const std::string& from, const DirHandle& target, const std::string& to) const;
  std::expected<void, int> remove_file(const std::string& name) const;
  // Removes an empty sub-folder.
  std::expected<void, int> remove_dir(const std::string& name) const;
  // Makes the folder's entries (creations, renames, removals) durable.
  std::expected<void, int> sync() const;
  // The names of the entries, "." and ".." left out, in the file system's order.
  std::expected<std::vector<std::string>, int> list() const;
  // Opens a sub-folder, creating it (0700) first when asked; a link there fails with ELOOP or
  // ENOTDIR.
  std::expected<DirHandle, int> open_subdir(const std::string& name, bool create) const;
  // Whether `path`, looked at without following a final link, is still this folder.
  std::expected<bool, int> same_as(const std::filesystem::path& path) const;

 private:
  explicit DirHandle(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
};

// Writes every byte then flushes the file to the disk; errno on failure.
std::expected<void, int> write_and_sync(int fd, std::string_view bytes);

}  // namespace base::fs
