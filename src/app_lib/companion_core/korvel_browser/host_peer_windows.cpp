#include "app_lib/companion_core/korvel_browser/host_peer_windows.hpp"

#include <cerrno>
#include <fstream>
#include <sstream>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "app_lib/companion_core/korvel_browser/catalogue.hpp"

namespace app_lib::companion_core::korvel_browser::host_peer_windows {

namespace fs = std::filesystem;

namespace {

// The whole of a /proc file; none when it cannot be opened or read. A process that ends while its
// file is read makes the read fail (ESRCH), which is an answer like any other here.
std::optional<std::string> read_proc_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

}  // namespace

bool same_file_path(const fs::path& a, const fs::path& b) {
  struct stat sa {};
  struct stat sb {};
  if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) return false;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

std::optional<ProcessUsers> process_users(std::int32_t pid) {
  if (pid <= 0) return std::nullopt;
  std::ifstream status(fmt::format("/proc/{}/status", pid));
  if (!status) return std::nullopt;
  std::string line;
  while (std::getline(status, line)) {
    if (!line.starts_with("Uid:")) continue;
    std::istringstream fields(line.substr(4));
    long long real = -1;
    long long effective = -1;
    if (!(fields >> real >> effective) || real < 0 || effective < 0) return std::nullopt;
    return ProcessUsers{static_cast<std::uint32_t>(real), static_cast<std::uint32_t>(effective)};
  }
  return std::nullopt;
}

namespace {

bool runs_as_me(std::int32_t pid) {
  auto users = process_users(pid);
  const auto me = static_cast<std::uint32_t>(::geteuid());
  return users && users->real == me && users->effective == me;
}

std::string proc_exe(std::int32_t pid) { return fmt::format("/proc/{}/exe", pid); }

// The fields of /proc/<pid>/stat after the command name (which may hold spaces and parentheses).
std::optional<std::vector<std::string>> stat_fields(std::int32_t pid) {
  if (pid <= 0) return std::nullopt;
  auto read = read_proc_file(fmt::format("/proc/{}/stat", pid));
  if (!read) return std::nullopt;
  const std::string& text = *read;
  auto close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(text.substr(close + 1));
  std::vector<std::string> fields;
  for (std::string field; rest >> field;) fields.push_back(field);
  return fields;
}

std::optional<std::uint64_t> to_u64(const std::string& text) {
  if (text.empty() || text.size() > 20) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return value;
}

}  // namespace

bool is_same_app(std::int32_t pid, const fs::path& executable) {
  if (pid <= 0) return false;
  // /proc/<pid>/exe leads to the file the process runs, even one renamed or deleted since.
  if (!same_file_path(proc_exe(pid), executable)) return false;
  return runs_as_me(pid);
}

bool is_this_korvel_app(std::int32_t pid) { return is_same_app(pid, "/proc/self/exe"); }

// ---------------------------------------------------------------------------------------------
// Signers

SignerTable::SignerTable(std::vector<SignerEntry> entries, bool system_files_only)
    : entries_(std::move(entries)), system_files_only_(system_files_only) {}

std::optional<std::string> SignerTable::signer_of(const fs::path& path) const {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  // A file its owner (or anyone else) could have rewritten stands for no package's signer.
  if (system_files_only_ && (st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0)) return std::nullopt;
  for (const auto& entry : entries_) {
    struct stat named {};
    if (::stat(entry.path.c_str(), &named) != 0) continue;
    if (named.st_dev == st.st_dev && named.st_ino == st.st_ino) return entry.signer;
  }
  return std::nullopt;
}

const SignerTable& SignerTable::system() {
  static const SignerTable table = [] {
    std::vector<SignerEntry> entries;
    for (const auto& row : catalogue()) {
      if (row.linux_publishers.empty()) continue;
      for (auto exe : row.linux_executables)
        entries.push_back({fs::path(std::string(exe)), std::string(row.linux_publishers.front())});
    }
    return SignerTable(std::move(entries), true);
  }();
  return table;
}

std::optional<std::string> file_signer_name(const fs::path& path, const SignerTable& signers) {
  return signers.signer_of(path);
}

// ---------------------------------------------------------------------------------------------
// Processes

std::optional<fs::path> process_image_path(std::int32_t pid) {
  if (pid <= 0) return std::nullopt;
  std::error_code ec;
  auto target = fs::read_symlink(proc_exe(pid), ec);
  if (ec || target.empty()) return std::nullopt;
  return target;
}

std::optional<std::vector<std::string>> process_command_line(std::int32_t pid) {
  if (pid <= 0) return std::nullopt;
  auto read = read_proc_file(fmt::format("/proc/{}/cmdline", pid));
  if (!read) return std::nullopt;
  const std::string& text = *read;
  if (text.empty()) return std::nullopt;
  std::vector<std::string> args;
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\0', start);
    if (end == std::string::npos) end = text.size();
    args.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return args;
}

std::optional<std::uint64_t> process_creation_time(std::int32_t pid) {
  auto fields = stat_fields(pid);
  // Field 22 of the file (starttime) is the 20th after the command name.
  if (!fields || fields->size() < 20) return std::nullopt;
  return to_u64((*fields)[19]);
}

std::optional<std::int32_t> parent_process_id(std::int32_t pid) {
  auto fields = stat_fields(pid);
  if (!fields || fields->size() < 2) return std::nullopt;
  auto parent = to_u64((*fields)[1]);
  if (!parent || *parent == 0 || *parent > INT32_MAX) return std::nullopt;
  const auto ppid = static_cast<std::int32_t>(*parent);
  // A parent id that now names a process started after the child is a reused id.
  auto parent_started = process_creation_time(ppid);
  auto child_started = process_creation_time(pid);
  if (!parent_started || !child_started || *child_started < *parent_started) return std::nullopt;
  return ppid;
}

std::optional<SupportedBrowser> supported_browser_of_process(std::int32_t pid, const SignerTable& signers) {
  auto path = process_image_path(pid);
  if (!path) return std::nullopt;
  const BrowserDescriptor* row = browser_for_executable(*path);
  if (row == nullptr || row->linux_executables.empty()) return std::nullopt;
  if (!runs_as_me(pid)) return std::nullopt;
  // The signer of the file the process runs, which the path may no longer name.
  auto signer = file_signer_name(proc_exe(pid), signers);
  if (!signer) return std::nullopt;
  bool published = false;
  for (auto publisher : row->linux_publishers) published = published || publisher == *signer;
  if (!published) return std::nullopt;
  return SupportedBrowser{path->string(), std::string(row->app_name), pid};
}

// ---------------------------------------------------------------------------------------------
// Switches and the Korvel profile

std::optional<std::string> switch_value(const std::vector<std::string>& args, std::string_view name,
                                        bool windows_style) {
  std::optional<std::string> found;
  for (std::size_t i = 1; i < args.size(); ++i) {
    std::string_view arg = args[i];
    while (!arg.empty() && (arg.front() == ' ' || arg.front() == '\t' || arg.front() == '\n' || arg.front() == '\r'))
      arg.remove_prefix(1);
    while (!arg.empty() && (arg.back() == ' ' || arg.back() == '\t' || arg.back() == '\n' || arg.back() == '\r'))
      arg.remove_suffix(1);
    if (arg == "--") break;
    std::string_view text;
    if (arg.starts_with("--")) {
      text = arg.substr(2);
    } else if (arg.size() > 1 && (arg.front() == '-' || (windows_style && arg.front() == '/'))) {
      text = arg.substr(1);
    } else {
      continue;
    }
    auto eq = text.find('=');
    std::string_view key = text.substr(0, eq);
    std::string_view value = eq == std::string_view::npos ? std::string_view() : text.substr(eq + 1);
    if (windows_style ? ascii_equal_ignoring_case(key, "single-argument") : key == "single-argument") break;
    if (windows_style ? ascii_equal_ignoring_case(key, name) : key == name) found = std::string(value);
  }
  return found;
}

bool is_korvel_profile_browser(std::int32_t browser_pid, const std::optional<fs::path>& profile_dir) {
  if (!profile_dir) return false;
  auto args = process_command_line(browser_pid);
  if (!args) return false;
  auto value = switch_value(*args, "user-data-dir", false);
  if (!value) return false;
  fs::path dir(*value);
  if (!dir.is_absolute()) return false;
  return same_file_path(dir, *profile_dir);
}

std::expected<HostPeer, std::string> check_host_peer(std::int32_t host_pid, const PeerCheckOptions& options) {
  if (!is_same_app(host_pid, options.own_executable)) return std::unexpected(std::string(kNotThisApp));
  auto parent = parent_process_id(host_pid);
  if (!parent) return std::unexpected(std::string(kNotFromBrowser));
  // Chromium-family browsers start their hosts themselves here: no intermediate process passes.
  auto browser = supported_browser_of_process(*parent, *options.signers);
  if (!browser) return std::unexpected(std::string(kNotFromBrowser));
  HostPeer peer;
  peer.exe_path = browser->exe_path;
  peer.browser = browser->app_name;
  peer.browser_pid = static_cast<std::uint32_t>(browser->pid);
  peer.host_pid = static_cast<std::uint32_t>(host_pid);
  peer.korvel_profile =
      is_korvel_profile_browser(browser->pid, options.korvel_profile_dir ? options.korvel_profile_dir() : std::nullopt);
  return peer;
}

}  // namespace app_lib::companion_core::korvel_browser::host_peer_windows
