#include "platform/proc_net.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <expected>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/process/process.hpp"

namespace platform::proc_net {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kListen = "0A";

struct Listener {
  std::uint64_t inode = 0;
};

std::optional<unsigned long> parse_hex(std::string_view s) {
  if (s.empty() || s.size() > 16) return std::nullopt;
  unsigned long v = 0;
  for (char c : s) {
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else return std::nullopt;
    v = v * 16 + static_cast<unsigned long>(d);
  }
  return v;
}

std::expected<std::vector<Listener>, std::string> read_listeners(const fs::path& table, std::uint16_t port) {
  std::ifstream in(table);
  if (!in) return std::unexpected(base::process::os_error_text(errno ? errno : ENOENT));
  std::ostringstream text;
  text << in.rdbuf();
  std::vector<Listener> out;
  for (std::uint64_t inode : listener_inodes(text.str(), port)) out.push_back({inode});
  return out;
}

// socket inode -> the processes that hold a descriptor of it, ascending.
std::map<std::uint64_t, std::vector<pid_t>> socket_holders(const fs::path& proc_root,
                                                            const std::vector<Listener>& wanted) {
  std::map<std::uint64_t, std::vector<pid_t>> out;
  if (wanted.empty()) return out;
  for (const auto& l : wanted) out[l.inode];
  std::error_code ec;
  std::vector<pid_t> pids;
  for (const auto& entry : fs::directory_iterator(proc_root, ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
    pids.push_back(static_cast<pid_t>(std::stol(name)));
  }
  std::sort(pids.begin(), pids.end());
  const std::string root = proc_root.string();
  for (pid_t pid : pids) {
    const std::string fd_dir = root + "/" + std::to_string(pid) + "/fd";
    DIR* dir = ::opendir(fd_dir.c_str());
    if (!dir) continue;  // gone, or another user's
    // Links are read relative to the open folder: no path is built per descriptor.
    const int dir_fd = ::dirfd(dir);
    while (dirent* d = ::readdir(dir)) {
      if (d->d_name[0] == '.') continue;
      char target[128];
      ssize_t n = ::readlinkat(dir_fd, d->d_name, target, sizeof target - 1);
      if (n <= 0) continue;
      std::string_view t(target, static_cast<std::size_t>(n));
      constexpr std::string_view kPrefix = "socket:[";
      if (!t.starts_with(kPrefix) || !t.ends_with("]")) continue;
      std::uint64_t inode = 0;
      try {
        inode = std::stoull(std::string(t.substr(kPrefix.size(), t.size() - kPrefix.size() - 1)));
      } catch (...) {
        continue;
      }
      auto it = out.find(inode);
      if (it != out.end() && (it->second.empty() || it->second.back() != pid)) it->second.push_back(pid);
    }
    ::closedir(dir);
  }
  return out;
}

struct Ids {
  uid_t real;
  uid_t effective;
};

std::optional<Ids> read_uids(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Uid:", 0) == 0) {
      std::istringstream fields(line.substr(4));
      unsigned long real = 0, effective = 0;
      if (fields >> real >> effective) return Ids{static_cast<uid_t>(real), static_cast<uid_t>(effective)};
      return std::nullopt;
    }
  }
  return std::nullopt;
}

int pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
int pidfd_send_signal(int pidfd, int sig) { return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0)); }

}  // namespace

// Listener rows of the port at 0.0.0.0 or 127.0.0.1, in table order. The address is the
// kernel's 32-bit value in host order printed as hex: 127.0.0.1 reads "0100007F" here.
std::vector<std::uint64_t> listener_inodes(std::string_view table, std::uint16_t port) {
  std::vector<std::uint64_t> out;
  std::istringstream in{std::string(table)};
  std::string line;
  std::getline(in, line);  // the heading
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode)) {
      continue;
    }
    if (state != kListen) continue;
    auto colon = local.find(':');
    if (colon == std::string::npos) continue;
    auto address = parse_hex(std::string_view(local).substr(0, colon));
    auto local_port = parse_hex(std::string_view(local).substr(colon + 1));
    if (!address || !local_port || *local_port != port) continue;
    std::string addr_text = local.substr(0, colon);
    bool any = *address == 0;
    bool loopback = addr_text == "0100007F" || addr_text == "0100007f";
    if (!any && !loopback) continue;
    // Decimal digits only: stoull would read "-5" as a huge inode.
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(inode.data(), inode.data() + inode.size(), value);
    if (ec != std::errc() || end != inode.data() + inode.size()) continue;
    if (value != 0) out.push_back(value);
  }
  return out;
}

std::vector<pid_t> find_port_holder_in(std::uint16_t port, const std::filesystem::path& tcp_table,
                                       const std::filesystem::path& proc_root) {
  auto listeners = read_listeners(tcp_table, port);
  if (!listeners) {
    base::log::warn(kLogTarget, "port: could not read the TCP table: {}", listeners.error());
    return {};
  }
  auto holders = socket_holders(proc_root, *listeners);
  std::vector<pid_t> out;
  for (const auto& l : *listeners) {
    for (pid_t pid : holders[l.inode]) out.push_back(pid);
  }
  return out;
}

std::vector<pid_t> find_port_holder(std::uint16_t port) {
  return find_port_holder_in(port, "/proc/net/tcp", "/proc");
}

bool is_earlier_instance(pid_t pid) {
  if (pid <= 0 || pid == ::getpid()) return false;
  auto ids = read_uids(pid);
  if (!ids || ids->real != ::getuid() || ids->effective != ::geteuid()) return false;
  struct stat mine {};
  struct stat theirs {};
  if (::stat("/proc/self/exe", &mine) != 0) return false;
  if (::stat(fmt::format("/proc/{}/exe", pid).c_str(), &theirs) != 0) return false;
  return mine.st_dev == theirs.st_dev && mine.st_ino == theirs.st_ino;
}

std::size_t free_port(std::uint16_t port) {
  std::size_t ended = 0;
  for (pid_t pid : find_port_holder(port)) {
    if (pid == ::getpid()) continue;
    // The descriptor pins the process: the identity checked below is the one signalled.
    int fd = pidfd_open(pid);
    if (fd < 0) {
      base::log::debug(kLogTarget, "port: cannot open pid {}: {}", pid, base::process::os_error_text(errno));
      continue;
    }
    if (!is_earlier_instance(pid)) {
      base::log::debug(kLogTarget, "port: pid {} holding port {} is not an earlier instance of this program; left running",
                       pid, port);
      ::close(fd);
      continue;
    }
    if (pidfd_send_signal(fd, SIGKILL) == 0) {
      base::log::info(kLogTarget, "port: terminated stale pid {} holding port {}", pid, port);
      ++ended;
    }
    ::close(fd);
  }
  return ended;
}

}  // namespace platform::proc_net
