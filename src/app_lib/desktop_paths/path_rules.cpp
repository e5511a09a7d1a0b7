#include "app_lib/desktop_paths/path_rules.hpp"

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <deque>
#include <fstream>
#include <sstream>
#include <system_error>

namespace app_lib::desktop_paths {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kStreamsError = "alternate data streams cannot be opened";
constexpr std::string_view kAbsoluteError = "path must be absolute";
constexpr std::string_view kPlaceError = "only paths on a drive or a network share can be opened";
constexpr std::string_view kMissingError = "path does not exist";

// The kernel's own trees: devices and process/system views, never documents.
constexpr std::array<std::string_view, 3> kKernelTrees = {"/dev", "/proc", "/sys"};

constexpr std::array<std::string_view, 22> kNetworkTypes = {
    "nfs",       "nfs4",       "cifs",         "smb3",          "smbfs",     "ncpfs",       "afs",     "9p",
    "ceph",      "glusterfs",  "lustre",       "gfs2",          "ocfs2",     "davfs",       "fuse.sshfs",
    "fuse.gvfsd-fuse", "fuse.rclone", "fuse.davfs2", "fuse.s3fs", "fuse.glusterfs", "fuse.cephfs", "sshfs"};

std::string decode_mount_escapes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto digit = [&](std::size_t k) { return text[k] >= '0' && text[k] <= '7'; };
    if (text[i] == '\\' && i + 3 < text.size() && digit(i + 1) && digit(i + 2) && digit(i + 3)) {
      out.push_back(static_cast<char>(((text[i + 1] - '0') << 6) | ((text[i + 2] - '0') << 3) | (text[i + 3] - '0')));
      i += 3;
      continue;
    }
    out.push_back(text[i]);
  }
  return out;
}

std::size_t mount_depth(const fs::path& path) {
  std::size_t n = 0;
  for (const auto& part : path)
    if (!part.empty()) ++n;
  return n;
}

}  // namespace

bool path_within(const fs::path& inner, const fs::path& outer) {
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o) {
    if (o->empty()) continue;  // a trailing separator
    if (i == inner.end() || *i != *o) return false;
    ++i;
  }
  return true;
}

std::vector<MountEntry> parse_mountinfo(std::string_view text) {
  std::vector<MountEntry> mounts;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(start, end - start);
    start = end + 1;
    // id parent major:minor root mount-point options [optional...] - fstype source super-options
    std::vector<std::string_view> fields;
    std::size_t pos = 0;
    while (pos < line.size()) {
      while (pos < line.size() && line[pos] == ' ') ++pos;
      if (pos >= line.size()) break;
      std::size_t stop = line.find(' ', pos);
      if (stop == std::string_view::npos) stop = line.size();
      fields.push_back(line.substr(pos, stop - pos));
      pos = stop;
    }
    if (fields.size() < 7) continue;
    std::size_t dash = 6;
    while (dash < fields.size() && fields[dash] != "-") ++dash;
    if (dash + 1 >= fields.size()) continue;
    mounts.push_back(MountEntry{fs::path(decode_mount_escapes(fields[4])), std::string(fields[dash + 1])});
  }
  return mounts;
}

std::vector<MountEntry> current_mounts() {
  std::ifstream in("/proc/self/mountinfo", std::ios::binary);
  if (!in) return {};
  std::ostringstream text;
  text << in.rdbuf();
  return parse_mountinfo(text.str());
}

bool is_network_fs_type(std::string_view fs_type) {
  for (const auto type : kNetworkTypes)
    if (fs_type == type) return true;
  return false;
}

bool on_network_share(const fs::path& path, const std::vector<MountEntry>& mounts) {
  const fs::path normal = path.lexically_normal();
  const MountEntry* best = nullptr;
  std::size_t best_depth = 0;
  for (const auto& mount : mounts) {
    if (!path_within(normal, mount.mount_point)) continue;
    const std::size_t d = mount_depth(mount.mount_point);
    // The later of two equal mount points is the one on top.
    if (best == nullptr || d >= best_depth) {
      best = &mount;
      best_depth = d;
    }
  }
  return best != nullptr && is_network_fs_type(best->fs_type);
}

std::expected<void, std::string> reject_alternate_streams(const fs::path& path) {
  for (const auto& part : path) {
    if (part == "." || part == ".." || part.empty() || part == part.root_directory()) continue;
    if (part.native().find(':') != std::string::npos) return std::unexpected(std::string(kStreamsError));
  }
  return {};
}

std::expected<std::optional<std::string>, std::string> check_openable(const fs::path& path,
                                                                      const std::vector<MountEntry>& mounts) {
  if (auto streams = reject_alternate_streams(path); !streams) return std::unexpected(streams.error());
  if (!path.is_absolute()) return std::unexpected(std::string(kAbsoluteError));
  const fs::path normal = path.lexically_normal();
  for (const auto tree : kKernelTrees)
    if (path_within(normal, fs::path(tree))) return std::unexpected(std::string(kPlaceError));
  if (on_network_share(normal, mounts)) return std::optional<std::string>(std::string(kNetworkShareNote));
  return std::optional<std::string>();
}

std::expected<std::optional<std::string>, std::string> check_openable(const fs::path& path) {
  return check_openable(path, current_mounts());
}

std::string display_name(const fs::path& path) {
  std::string last;
  for (const auto& part : path)
    if (!part.empty() && part != part.root_directory() && part != "." && part != "..") last = part.string();
  return last.empty() ? path.string() : last;
}

std::expected<std::optional<std::string>, std::string> describe_path_kind(const fs::path& path,
                                                                          const std::vector<MountEntry>& mounts) {
  auto openable = check_openable(path, mounts);
  if (!openable) return std::unexpected(openable.error());
  if (!*openable) return std::optional<std::string>();
  return std::optional<std::string>(display_name(path) + " is " + **openable);
}

std::expected<std::optional<std::string>, std::string> describe_path_kind(const fs::path& path) {
  return describe_path_kind(path, current_mounts());
}

bool leads_to_network_share(const fs::path& path, const std::vector<MountEntry>& mounts) {
  if (!path.is_absolute()) return false;
  std::deque<std::string> pending;
  for (const auto& part : path.relative_path()) pending.push_back(part.string());
  fs::path current = "/";
  int links = 0;
  while (!pending.empty()) {
    const std::string part = std::move(pending.front());
    pending.pop_front();
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      current = current.parent_path();
      continue;
    }
    const fs::path next = current / part;
    if (on_network_share(next, mounts)) return true;
    struct stat info {};
    if (::lstat(next.c_str(), &info) != 0) return false;
    if (!S_ISLNK(info.st_mode)) {
      current = next;
      continue;
    }
    if (++links > 40) return false;  // a loop: resolving fails anyway
    std::string target(PATH_MAX, '\0');
    const ssize_t length = ::readlink(next.c_str(), target.data(), target.size());
    if (length <= 0) return false;
    target.resize(static_cast<std::size_t>(length));
    const fs::path link(target);
    std::vector<std::string> parts;
    for (const auto& p : link.relative_path()) parts.push_back(p.string());
    pending.insert(pending.begin(), parts.begin(), parts.end());
    if (link.is_absolute()) current = "/";
  }
  return false;
}

std::expected<fs::path, std::string> resolve_path(const fs::path& path) {
  std::error_code error;
  fs::path canonical = fs::canonical(path, error);
  if (error) return std::unexpected(std::string(kMissingError));
  if (auto streams = reject_alternate_streams(canonical); !streams) return std::unexpected(streams.error());
  return canonical;
}

std::optional<std::string> path_problem(const fs::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) == 0) return std::nullopt;
  return errno == EACCES ? std::string("denied") : std::string("missing");
}

}  // namespace app_lib::desktop_paths
