#include "platform/pty.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

#include "base/process/process.hpp"

namespace platform::pty {

using base::process::os_error_text;

namespace detail {

// The controlling side's descriptor, shared by the master, its readers and its writer so that
// the number stays valid (and cannot be reused) while any of them is blocked on it. Closing
// the master raises `closed`, which wakes and ends every blocked read and write.
struct MasterShared {
  int fd = -1;
  int closed = -1;  // eventfd
  ~MasterShared() {
    if (fd >= 0) ::close(fd);
    if (closed >= 0) ::close(closed);
  }
  void close_side() const {
    std::uint64_t one = 1;
    ssize_t ignored = ::write(closed, &one, sizeof one);
    (void)ignored;
  }
};

struct ChildState {
  explicit ChildState(base::process::Child c) : child(std::move(c)) {}
  base::process::Child child;  // destroyed: ends the child's whole session and reaps it
};

}  // namespace detail

namespace {

using detail::ChildState;
using detail::MasterShared;

// A shell's form of an exit: the code, or 128 + the signal that ended it.
std::expected<std::uint32_t, std::string> code_from(const base::process::ExitStatus& status) {
  if (status.code) return static_cast<std::uint32_t>(*status.code);
  if (status.signal) return 128U + static_cast<std::uint32_t>(*status.signal);
  return std::unexpected(os_error_text(ECHILD));  // reaped elsewhere: the status is lost
}

winsize to_winsize(const PtySize& size) {
  winsize ws{};
  ws.ws_row = size.rows;
  ws.ws_col = size.cols;
  ws.ws_xpixel = size.pixel_width;
  ws.ws_ypixel = size.pixel_height;
  return ws;
}

}  // namespace

// ---- reader and writer

std::expected<std::size_t, std::string> PtyReader::read(std::span<char> buffer) {
  if (buffer.empty()) return 0;
  for (;;) {
    pollfd fds[2] = {{shared_->fd, POLLIN, 0}, {shared_->closed, POLLIN, 0}};
    int rc = ::poll(fds, 2, -1);
    if (rc < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error_text(errno));
    }
    if (fds[1].revents != 0) return 0;
    if (fds[0].revents == 0) continue;
    ssize_t n = ::read(shared_->fd, buffer.data(), buffer.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR || errno == EAGAIN) continue;
    if (errno == EIO) return 0;  // every holder of the client side has closed it
    return std::unexpected(os_error_text(errno));
  }
}

std::expected<void, std::string> PtyWriter::write_all(std::string_view bytes) {
  while (!bytes.empty()) {
    pollfd closed{shared_->closed, POLLIN, 0};
    if (::poll(&closed, 1, 0) > 0) return std::unexpected(os_error_text(EPIPE));
    ssize_t n = ::write(shared_->fd, bytes.data(), bytes.size());
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) return std::unexpected(os_error_text(errno));
    pollfd fds[2] = {{shared_->fd, POLLOUT, 0}, {shared_->closed, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) return std::unexpected(os_error_text(errno));
    if (fds[1].revents != 0) return std::unexpected(os_error_text(EPIPE));
  }
  return {};
}

// ---- child

PtyChild& PtyChild::operator=(PtyChild&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
  }
  return *this;
}

PtyChild::~PtyChild() { release(); }

void PtyChild::release() { state_.reset(); }

pid_t PtyChild::pid() const { return state_->child.pid(); }

std::expected<void, std::string> PtyChild::kill() { return state_->child.kill(); }

std::expected<std::optional<std::uint32_t>, std::string> PtyChild::try_wait() {
  auto status = state_->child.try_wait();
  if (!status) return std::nullopt;
  return code_from(*status);
}

std::expected<std::uint32_t, std::string> PtyChild::wait() { return code_from(state_->child.wait_blocking()); }

std::expected<bool, std::string> PtyChild::wait_for(std::chrono::milliseconds timeout) {
  return state_->child.wait_for(timeout).has_value();
}

// ---- client side

PtyClient& PtyClient::operator=(PtyClient&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

PtyClient::~PtyClient() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<PtyChild, std::string> PtyClient::spawn(const PtyCommand& command) const {
  if (fd_ < 0) return std::unexpected(os_error_text(EBADF));
  base::process::Command cmd(command.argv);
  cmd.cwd = command.cwd;
  for (const auto& [key, value] : command.env) cmd.set_env(key, value);
  // The leader of a new session on the client side, which is its controlling terminal and its
  // three standard streams. It ends with this program.
  cmd.stdio_from(fd_);
  cmd.session_terminal = fd_;
  cmd.kill_on_parent_death = true;
  auto child = base::process::spawn(cmd);
  if (!child) return std::unexpected(child.error());
  return PtyChild(std::make_shared<ChildState>(std::move(*child)));
}

// ---- controlling side

PtyMaster& PtyMaster::operator=(PtyMaster&& other) noexcept {
  if (this != &other) {
    close();
    shared_ = std::move(other.shared_);
    writer_taken_ = other.writer_taken_;
  }
  return *this;
}

PtyMaster::~PtyMaster() { close(); }

void PtyMaster::close() {
  if (shared_) shared_->close_side();
  shared_.reset();
}

std::expected<PtyReader, std::string> PtyMaster::reader() const {
  if (!shared_) return std::unexpected(os_error_text(EBADF));
  return PtyReader(shared_);
}

std::expected<PtyWriter, std::string> PtyMaster::take_writer() {
  if (!shared_) return std::unexpected(os_error_text(EBADF));
  if (writer_taken_) return std::unexpected(std::string("cannot take writer more than once"));
  writer_taken_ = true;
  return PtyWriter(shared_);
}

std::expected<void, std::string> PtyMaster::resize(const PtySize& size) const {
  if (!shared_) return std::unexpected(os_error_text(EBADF));
  winsize ws = to_winsize(size);
  if (::ioctl(shared_->fd, TIOCSWINSZ, &ws) != 0) return std::unexpected(os_error_text(errno));
  return {};
}

std::expected<PtySize, std::string> PtyMaster::size() const {
  if (!shared_) return std::unexpected(os_error_text(EBADF));
  winsize ws{};
  if (::ioctl(shared_->fd, TIOCGWINSZ, &ws) != 0) return std::unexpected(os_error_text(errno));
  return PtySize{ws.ws_row, ws.ws_col, ws.ws_xpixel, ws.ws_ypixel};
}

std::expected<PtyPair, std::string> open_pty(const PtySize& size) {
  auto shared = std::make_shared<MasterShared>();
  shared->fd = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (shared->fd < 0) return std::unexpected(os_error_text(errno));
  if (::grantpt(shared->fd) != 0 || ::unlockpt(shared->fd) != 0) return std::unexpected(os_error_text(errno));
  int flags = ::fcntl(shared->fd, F_GETFL);
  if (flags < 0 || ::fcntl(shared->fd, F_SETFL, flags | O_NONBLOCK) != 0) return std::unexpected(os_error_text(errno));
  char name[128];
  if (::ptsname_r(shared->fd, name, sizeof name) != 0) return std::unexpected(os_error_text(errno));
  shared->closed = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (shared->closed < 0) return std::unexpected(os_error_text(errno));
  winsize ws = to_winsize(size);
  if (::ioctl(shared->fd, TIOCSWINSZ, &ws) != 0) return std::unexpected(os_error_text(errno));
  const int client = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (client < 0) return std::unexpected(os_error_text(errno));
  return PtyPair{PtyMaster(std::move(shared)), PtyClient(client)};
}

}  // namespace platform::pty
