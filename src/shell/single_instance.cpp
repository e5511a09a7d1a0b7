#include "shell/single_instance.hpp"

#include "platform/known_folders.hpp"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/log.hpp"

namespace shell {
namespace {

constexpr std::string_view kLog = "shell";
constexpr std::size_t kMaxFrame = 1 << 20;

std::string errno_text(const char* what) { return fmt::format("{}: {}", what, std::strerror(errno)); }

struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd = std::exchange(o.fd, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  explicit operator bool() const { return fd >= 0; }
};

std::expected<void, std::string> private_folder(const std::filesystem::path& folder) {
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(errno_text("cannot create the instance folder"));
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) return std::unexpected(errno_text("cannot inspect the instance folder"));
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 077) != 0)
    return std::unexpected(fmt::format("the instance folder {} is not a private folder of this user", folder.string()));
  return {};
}

std::expected<sockaddr_un, std::string> socket_address(const std::filesystem::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string s = path.string();
  if (s.size() >= sizeof(addr.sun_path)) return std::unexpected(fmt::format("socket path too long: {}", s));
  std::memcpy(addr.sun_path, s.c_str(), s.size() + 1);
  return addr;
}

void set_timeout(int fd, int seconds) {
  timeval tv{seconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::expected<void, std::string> forward(const sockaddr_un& addr, const Launch& launch) {
  nlohmann::json frame{{"args", launch.args}, {"cwd", launch.cwd}};
  std::string text = frame.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  // The running instance may be between taking its place and listening: try for about a second.
  for (int attempt = 0; attempt < 50; ++attempt) {
    Fd s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!s) return std::unexpected(errno_text("cannot create a socket"));
    if (::connect(s.fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
      if (errno == ECONNREFUSED || errno == ENOENT) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        continue;
      }
      return std::unexpected(errno_text("cannot reach the running instance"));
    }
    set_timeout(s.fd, 5);
    if (!write_all(s.fd, text)) return std::unexpected(errno_text("cannot hand the launch over"));
    ::shutdown(s.fd, SHUT_WR);
    char c;
    while (::recv(s.fd, &c, 1, 0) > 0) {
    }  // the running instance closes once it has read the launch
    return {};
  }
  return std::unexpected(std::string("the running instance does not answer"));
}

std::optional<Launch> read_launch(int fd) {
  std::string data;
  char buf[4096];
  while (data.size() <= kMaxFrame) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  if (data.size() > kMaxFrame) return std::nullopt;
  auto v = nlohmann::json::parse(data, nullptr, false);
  if (!v.is_object() || !v.contains("args") || !v["args"].is_array()) return std::nullopt;
  Launch launch;
  for (const auto& a : v["args"]) {
    if (!a.is_string()) return std::nullopt;
    launch.args.push_back(a.get<std::string>());
  }
  if (auto cwd = v.find("cwd"); cwd != v.end() && cwd->is_string()) launch.cwd = cwd->get<std::string>();
  return launch;
}

}  // namespace

struct SingleInstance::Impl {
  Fd lock;
  Fd listener;
  Fd stop_read, stop_write;
  std::filesystem::path socket_path;
  std::function<void(Launch)> on_launch;
  std::thread thread;

  void serve() {
    while (true) {
      pollfd fds[2] = {{listener.fd, POLLIN, 0}, {stop_read.fd, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        base::log::error(kLog, "single instance: poll failed: {}", std::strerror(errno));
        return;
      }
      if (fds[1].revents) return;
      if (!(fds[0].revents & POLLIN)) continue;
      Fd conn(::accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC));
      if (!conn) continue;
      ucred cred{};
      socklen_t len = sizeof cred;
      if (::getsockopt(conn.fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::getuid()) {
        base::log::warn(kLog, "single instance: refused a launch from another user");
        continue;
      }
      set_timeout(conn.fd, 2);
      auto launch = read_launch(conn.fd);
      conn.reset();
      if (!launch) {
        base::log::warn(kLog, "single instance: ignored an unreadable launch");
        continue;
      }
      try {
        on_launch(std::move(*launch));
      } catch (const std::exception& e) {
        base::log::error(kLog, "single instance: launch handler failed: {}", e.what());
      }
    }
  }
};

SingleInstance::SingleInstance(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

SingleInstance::~SingleInstance() {
  if (!impl_) return;
  char c = 1;
  [[maybe_unused]] auto n = ::write(impl_->stop_write.fd, &c, 1);
  if (impl_->thread.joinable()) impl_->thread.join();
  impl_->listener.reset();
  ::unlink(impl_->socket_path.c_str());
  impl_->lock.reset();  // last: the place is free only once the socket is gone
}

std::filesystem::path SingleInstance::default_folder(std::string_view identifier) {
  if (auto runtime = platform::known_folders().get(platform::KnownFolder::RuntimeDir))
    return *runtime / std::string(identifier);
  return std::filesystem::path("/tmp") / fmt::format("{}-{}", identifier, ::getuid());
}

std::expected<SingleInstance::Acquired, std::string> SingleInstance::acquire(const std::filesystem::path& folder,
                                                                             const Launch& launch,
                                                                             std::function<void(Launch)> on_launch) {
  if (auto r = private_folder(folder); !r) return std::unexpected(r.error());
  auto socket_path = folder / "instance.sock";
  auto addr = socket_address(socket_path);
  if (!addr) return std::unexpected(addr.error());

  Fd lock(::open((folder / "instance.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!lock) return std::unexpected(errno_text("cannot open the instance lock"));
  if (::flock(lock.fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK) return std::unexpected(errno_text("cannot take the instance lock"));
    if (auto r = forward(*addr, launch); !r) return std::unexpected(r.error());
    return Acquired{Forwarded{}};
  }

  auto impl = std::make_unique<Impl>();
  impl->lock = std::move(lock);
  impl->socket_path = socket_path;
  impl->on_launch = std::move(on_launch);
  ::unlink(socket_path.c_str());  // left behind by an instance that did not end cleanly
  impl->listener = Fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!impl->listener) return std::unexpected(errno_text("cannot create the instance socket"));
  mode_t old = ::umask(077);
  int bound = ::bind(impl->listener.fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr);
  ::umask(old);
  if (bound != 0) return std::unexpected(errno_text("cannot bind the instance socket"));
  if (::listen(impl->listener.fd, 16) != 0) return std::unexpected(errno_text("cannot listen on the instance socket"));
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return std::unexpected(errno_text("cannot create the stop pipe"));
  impl->stop_read = Fd(pipe_fds[0]);
  impl->stop_write = Fd(pipe_fds[1]);
  Impl* raw = impl.get();
  impl->thread = std::thread([raw] { raw->serve(); });
  return Acquired{std::unique_ptr<SingleInstance>(new SingleInstance(std::move(impl)))};
}

}  // namespace shell
