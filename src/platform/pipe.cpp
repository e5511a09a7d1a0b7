#include "platform/pipe.hpp"

#include "platform/known_folders.hpp"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <fmt/format.h>

namespace platform::pipe {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) reset(other.release());
  return *this;
}

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

std::string last_system_error() { return std::system_category().message(errno); }

std::string user_id_string() { return fmt::format("{}", static_cast<unsigned long>(::geteuid())); }

namespace {

std::string error_of(int err) { return std::system_category().message(err); }

// A folder that only this user can reach: owned by the effective uid, no group or other access.
std::expected<void, std::string> verify_private(const std::filesystem::path& dir, const struct stat& st) {
  if (!S_ISDIR(st.st_mode)) return std::unexpected(fmt::format("{} is not a folder", dir.string()));
  if (st.st_uid != ::geteuid())
    return std::unexpected(fmt::format("{} belongs to another user", dir.string()));
  if ((st.st_mode & 077) != 0)
    return std::unexpected(fmt::format("{} is open to other users", dir.string()));
  return {};
}

std::expected<sockaddr_un, std::string> socket_address(const std::filesystem::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string& text = path.native();
  if (text.empty() || text.size() >= sizeof(addr.sun_path))
    return std::unexpected(fmt::format("the pipe path is too long: {}", text));
  std::memcpy(addr.sun_path, text.data(), text.size());
  return addr;
}

}  // namespace

std::expected<std::filesystem::path, std::string> runtime_dir_from(
    const std::optional<std::string>& xdg_runtime_dir, const std::filesystem::path& home) {
  if (xdg_runtime_dir && !xdg_runtime_dir->empty()) {
    std::filesystem::path dir(*xdg_runtime_dir);
    if (!dir.is_absolute())
      return std::unexpected(fmt::format("XDG_RUNTIME_DIR is not an absolute path: {}", dir.string()));
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0)
      return std::unexpected(fmt::format("read the runtime folder {}: {}", dir.string(), last_system_error()));
    if (auto ok = verify_private(dir, st); !ok) return std::unexpected(ok.error());
    return dir;
  }

  // Under the user's own home, never in a shared folder such as /tmp, where another user could
  // take the name first.
  if (home.empty() || !home.is_absolute())
    return std::unexpected(std::string("no private runtime folder: XDG_RUNTIME_DIR is unset and the home folder is unknown"));
  const std::filesystem::path cache = home / ".cache";
  if (::mkdir(cache.c_str(), 0700) != 0 && errno != EEXIST)
    return std::unexpected(fmt::format("create the folder {}: {}", cache.string(), last_system_error()));
  std::filesystem::path dir = cache / kHomeRuntimeFolder;
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return std::unexpected(fmt::format("create the runtime folder {}: {}", dir.string(), last_system_error()));
  // Open without following a link, so a link planted by someone else is never used.
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid())
    return std::unexpected(fmt::format("open the runtime folder {}: {}", dir.string(), last_system_error()));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0)
    return std::unexpected(fmt::format("read the runtime folder {}: {}", dir.string(), last_system_error()));
  if (!S_ISDIR(st.st_mode)) return std::unexpected(fmt::format("{} is not a folder", dir.string()));
  if (st.st_uid != ::geteuid())
    return std::unexpected(fmt::format("{} belongs to another user", dir.string()));
  if ((st.st_mode & 07777) != 0700 && ::fchmod(fd.get(), 0700) != 0)
    return std::unexpected(fmt::format("make {} private: {}", dir.string(), last_system_error()));
  return dir;
}

std::expected<std::filesystem::path, std::string> runtime_dir() {
  if (auto dir = known_folders().get(KnownFolder::RuntimeDir)) return *dir;
  return std::unexpected(std::string("no private runtime folder for this user"));
}

namespace {

// Connects without waiting for a server that is not accepting: a full backlog fails with EAGAIN
// at once instead of blocking. The connected socket is switched back to blocking mode.
std::expected<UniqueFd, int> connect_socket(const sockaddr_un& addr) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid()) return std::unexpected(errno);
  int rc;
  do {
    rc = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(sockaddr_un));
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return std::unexpected(errno);
  int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return std::unexpected(errno);
  return fd;
}

}  // namespace

std::expected<UniqueFd, std::string> connect(const std::filesystem::path& path) {
  auto addr = socket_address(path);
  if (!addr) return std::unexpected(addr.error());
  auto fd = connect_socket(*addr);
  if (!fd) return std::unexpected(error_of(fd.error()));
  return std::move(*fd);
}

std::expected<PeerCredentials, std::string> peer_credentials(int fd) {
  ucred cred{};
  socklen_t len = sizeof(cred);
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return std::unexpected(last_system_error());
  if (len != sizeof(cred)) return std::unexpected(error_of(EINVAL));
  return PeerCredentials{static_cast<std::int32_t>(cred.pid), static_cast<std::uint32_t>(cred.uid),
                         static_cast<std::uint32_t>(cred.gid)};
}

std::expected<std::int32_t, std::string> server_process_id(int fd) {
  auto cred = peer_credentials(fd);
  if (!cred) return std::unexpected(cred.error());
  // A peer without a process (pid 0) has no identity to check.
  if (cred->pid <= 0) return std::unexpected(error_of(ESRCH));
  return cred->pid;
}

std::expected<std::int32_t, std::string> client_process_id(int fd) { return server_process_id(fd); }

std::expected<void, std::string> check_same_user(int fd) {
  auto cred = peer_credentials(fd);
  if (!cred) return std::unexpected(cred.error());
  if (cred->uid != ::geteuid())
    return std::unexpected(fmt::format("refused a peer of another user (uid {})", cred->uid));
  return {};
}

std::expected<Listener, std::string> Listener::listen(const std::filesystem::path& path) {
  auto addr = socket_address(path);
  if (!addr) return std::unexpected(addr.error());

  // A socket file already there: live server → refuse; stale file of an ended server → replace.
  struct stat existing {};
  if (::lstat(path.c_str(), &existing) == 0) {
    if (!S_ISSOCK(existing.st_mode)) return std::unexpected(error_of(EADDRINUSE));
    // Only a refused connection proves the server gone; anything else may be a live server.
    auto probe = connect_socket(*addr);
    if (probe || probe.error() != ECONNREFUSED) return std::unexpected(error_of(EADDRINUSE));
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return std::unexpected(last_system_error());
  }

  // The socket is bound and listening under a private name first and only then linked to its
  // path, so a client never finds the file before the server accepts (a refused connect would
  // read as a stale file and let a second server replace a live one). The link never replaces:
  // of two servers starting together exactly one gets the path.
  static std::atomic<unsigned> sequence{0};
  const std::filesystem::path staging =
      path.parent_path() / fmt::format(".s{}-{}", ::getpid(), sequence.fetch_add(1));
  auto staging_addr = socket_address(staging);
  if (!staging_addr) return std::unexpected(staging_addr.error());

  Listener listener;
  listener.fd_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listener.fd_.valid()) return std::unexpected(last_system_error());
  ::unlink(staging.c_str());
  if (::bind(listener.fd_.get(), reinterpret_cast<const sockaddr*>(&*staging_addr), sizeof(sockaddr_un)) != 0)
    return std::unexpected(last_system_error());
  std::string error;
  if (::chmod(staging.c_str(), 0600) != 0 || ::listen(listener.fd_.get(), SOMAXCONN) != 0) {
    error = last_system_error();
  } else if (::link(staging.c_str(), path.c_str()) != 0) {
    // A folder whose file system has no hard links: a rename that never replaces does the same.
    if (errno == EEXIST || ::renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) != 0)
      error = errno == EEXIST ? error_of(EADDRINUSE) : last_system_error();
  }
  ::unlink(staging.c_str());
  if (!error.empty()) return std::unexpected(error);
  listener.path_ = path;
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    listener.dev_ = st.st_dev;
    listener.ino_ = st.st_ino;
  }
  return listener;
}

Listener::Listener(Listener&& other) noexcept
    : fd_(std::move(other.fd_)), path_(std::move(other.path_)), dev_(other.dev_), ino_(other.ino_) {
  other.path_.clear();
}

Listener& Listener::operator=(Listener&& other) noexcept {
  if (this != &other) {
    close_and_unlink();
    fd_ = std::move(other.fd_);
    path_ = std::move(other.path_);
    dev_ = other.dev_;
    ino_ = other.ino_;
    other.path_.clear();
  }
  return *this;
}

Listener::~Listener() { close_and_unlink(); }

void Listener::close_and_unlink() {
  if (!path_.empty()) {
    struct stat st {};
    // Remove the file only when it is still ours (a later server may have replaced it).
    if (::lstat(path_.c_str(), &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_) ::unlink(path_.c_str());
    path_.clear();
  }
  fd_.reset();
}

std::expected<UniqueFd, std::string> Listener::accept(std::optional<std::chrono::milliseconds> timeout) {
  if (timeout) {
    pollfd p{fd_.get(), POLLIN, 0};
    int rc;
    do {
      rc = ::poll(&p, 1, static_cast<int>(timeout->count()));
    } while (rc < 0 && errno == EINTR);
    if (rc < 0) return std::unexpected(last_system_error());
    if (rc == 0) return std::unexpected(std::string("timed out"));
  }
  int client;
  do {
    client = ::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC);
  } while (client < 0 && errno == EINTR);
  if (client < 0) return std::unexpected(last_system_error());
  UniqueFd conn(client);
  if (auto same = check_same_user(conn.get()); !same) return std::unexpected(same.error());
  return conn;
}

}  // namespace platform::pipe
