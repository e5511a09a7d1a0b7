#include "shell/single_instance.hpp"

#include "base/json/text.hpp"
#include "platform/known_folders.hpp"

#include <algorithm>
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
#include <vector>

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

using SteadyClock = std::chrono::steady_clock;

// Milliseconds left until `deadline` for poll (at least 0).
int poll_wait(SteadyClock::time_point deadline) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - SteadyClock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, 60'000));
}

// Waits until `fd` is ready for `events` or the deadline passes (false).
bool wait_ready(int fd, short events, SteadyClock::time_point deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, poll_wait(deadline));
    if (n > 0) return true;
    if (n < 0 && errno == EINTR) continue;
    if (n == 0 && SteadyClock::now() < deadline) continue;
    return false;
  }
}

// Sends everything before the deadline on a non-blocking socket.
bool send_all(int fd, std::string_view data, SteadyClock::time_point deadline) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n > 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && wait_ready(fd, POLLOUT, deadline)) continue;
    return false;
  }
  return true;
}

constexpr std::string_view kNoAnswer = "the running instance does not answer";

std::expected<void, std::string> forward(const sockaddr_un& addr, const Launch& launch,
                                         std::chrono::milliseconds limit) {
  nlohmann::json frame{{"args", launch.args}, {"cwd", launch.cwd}};
  std::string text = frame.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  const auto deadline = SteadyClock::now() + limit;
  // The running instance may be between taking its place and listening, or its queue of
  // connections may be full: try again until the deadline.
  for (;;) {
    Fd s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!s) return std::unexpected(errno_text("cannot create a socket"));
    if (::connect(s.fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
      if (errno == ECONNREFUSED || errno == ENOENT || errno == EAGAIN || errno == EINTR) {
        if (SteadyClock::now() + std::chrono::milliseconds(20) >= deadline) return std::unexpected(std::string(kNoAnswer));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        continue;
      }
      return std::unexpected(errno_text("cannot reach the running instance"));
    }
    if (!send_all(s.fd, text, deadline)) {
      if (SteadyClock::now() >= deadline) return std::unexpected(std::string(kNoAnswer));
      return std::unexpected(errno_text("cannot hand the launch over"));
    }
    ::shutdown(s.fd, SHUT_WR);
    // The running instance closes once it has read the launch.
    char c;
    for (;;) {
      ssize_t n = ::recv(s.fd, &c, 1, 0);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) return {};
      if (n < 0 && errno != EINTR && !wait_ready(s.fd, POLLIN, deadline)) return std::unexpected(std::string(kNoAnswer));
    }
  }
}

// A launching copy being read.
struct PendingLaunch {
  Fd conn;
  std::string data;
  SteadyClock::time_point deadline;
};

}  // namespace

std::optional<Launch> parse_launch(const std::string& data) {
  auto v = base::json::parse_outside_or_discarded(data);
  if (!v.is_object() || !v.contains("args") || !v["args"].is_array()) return std::nullopt;
  Launch launch;
  for (const auto& a : v["args"]) {
    if (!a.is_string()) return std::nullopt;
    launch.args.push_back(a.get<std::string>());
  }
  if (auto cwd = v.find("cwd"); cwd != v.end() && cwd->is_string()) launch.cwd = cwd->get<std::string>();
  return launch;
}

struct SingleInstance::Impl {
  Fd lock;
  Fd listener;
  Fd stop_read, stop_write;
  std::filesystem::path socket_path;
  std::function<void(Launch)> on_launch;
  SingleInstanceOptions options;
  std::thread thread;
  std::vector<PendingLaunch> pending;

  void serve() {
    while (true) {
      // With every slot taken, newcomers wait in the listener's queue (their own deadline decides).
      const short accepting = pending.size() < options.max_pending ? POLLIN : 0;
      std::vector<pollfd> fds{{listener.fd, accepting, 0}, {stop_read.fd, POLLIN, 0}};
      auto next = SteadyClock::time_point::max();
      for (const auto& p : pending) {
        fds.push_back({p.conn.fd, POLLIN, 0});
        next = std::min(next, p.deadline);
      }
      const int wait = next == SteadyClock::time_point::max() ? -1 : poll_wait(next);
      if (::poll(fds.data(), fds.size(), wait) < 0) {
        if (errno == EINTR) continue;
        base::log::error(kLog, "single instance: poll failed: {}", std::strerror(errno));
        return;
      }
      if (fds[1].revents) return;
      // Connections first (their indexes follow the two fixed ones), then the newcomers.
      std::vector<Launch> ready;
      for (std::size_t i = pending.size(); i-- > 0;) {
        if (fds[i + 2].revents && read_some(pending[i], ready)) pending.erase(pending.begin() + static_cast<std::ptrdiff_t>(i));
      }
      const auto now = SteadyClock::now();
      std::erase_if(pending, [&](const PendingLaunch& p) {
        if (now < p.deadline) return false;
        base::log::warn(kLog, "single instance: dropped a launch that did not arrive in time");
        return true;
      });
      if (fds[0].revents & POLLIN) accept_all(now);
      for (auto& launch : ready) {
        try {
          on_launch(std::move(launch));
        } catch (const std::exception& e) {
          base::log::error(kLog, "single instance: launch handler failed: {}", e.what());
        }
      }
    }
  }

  // Reads what has arrived; true once the connection is done with (a whole launch, queued in
  // `ready`, or a failure).
  bool read_some(PendingLaunch& p, std::vector<Launch>& ready) {
    char buf[4096];
    for (;;) {
      ssize_t n = ::recv(p.conn.fd, buf, sizeof buf, 0);
      if (n > 0) {
        p.data.append(buf, static_cast<std::size_t>(n));
        if (p.data.size() > kMaxFrame) {
          base::log::warn(kLog, "single instance: ignored an oversized launch");
          return true;
        }
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
      if (n < 0) return true;
      auto launch = parse_launch(p.data);
      if (!launch) {
        base::log::warn(kLog, "single instance: ignored an unreadable launch");
        return true;
      }
      ready.push_back(std::move(*launch));
      return true;  // closing the connection tells the launching copy it was taken
    }
  }

  void accept_all(SteadyClock::time_point now) {
    while (pending.size() < options.max_pending) {
      Fd conn(::accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
      if (!conn) return;  // none left (or a failed accept: the next poll tells)
      ucred cred{};
      socklen_t len = sizeof cred;
      if (::getsockopt(conn.fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::getuid()) {
        base::log::warn(kLog, "single instance: refused a launch from another user");
        continue;
      }
      pending.push_back(PendingLaunch{std::move(conn), {}, now + options.launch_deadline});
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
  return acquire(folder, launch, std::move(on_launch), SingleInstanceOptions{});
}

std::expected<SingleInstance::Acquired, std::string> SingleInstance::acquire(const std::filesystem::path& folder,
                                                                             const Launch& launch,
                                                                             std::function<void(Launch)> on_launch,
                                                                             const SingleInstanceOptions& options) {
  if (auto r = private_folder(folder); !r) return std::unexpected(r.error());
  auto socket_path = folder / "instance.sock";
  auto addr = socket_address(socket_path);
  if (!addr) return std::unexpected(addr.error());

  Fd lock(::open((folder / "instance.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!lock) return std::unexpected(errno_text("cannot open the instance lock"));
  if (::flock(lock.fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK) return std::unexpected(errno_text("cannot take the instance lock"));
    if (auto r = forward(*addr, launch, options.forward_deadline); !r) return std::unexpected(r.error());
    return Acquired{Forwarded{}};
  }

  auto impl = std::make_unique<Impl>();
  impl->lock = std::move(lock);
  impl->socket_path = socket_path;
  impl->on_launch = std::move(on_launch);
  impl->options = options;
  ::unlink(socket_path.c_str());  // left behind by an instance that did not end cleanly
  impl->listener = Fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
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
