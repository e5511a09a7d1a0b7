#pragma once
// The named pipe of this user, as a Unix domain socket in the user's private runtime folder.
// The socket file is 0600 inside a 0700 folder; the server checks every client's uid with
// SO_PEERCRED and refuses a peer of another user. One listening socket serves every client, so
// there is no separate "instance" per waiting client as on Windows.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace platform::pipe {

// Owns one file descriptor; closes it on destruction.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// Who is at the other end of a connected socket (as of connect() or listen()).
struct PeerCredentials {
  std::int32_t pid = 0;
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
};

// The text of the current errno, as the system words it.
std::string last_system_error();

// The effective uid of this process as decimal text: the per-user part of pipe names.
std::string user_id_string();

// The folder under the user's home that stands in for an unset XDG_RUNTIME_DIR.
inline constexpr std::string_view kHomeRuntimeFolder = "korvel-runtime";

// The per-user runtime folder: $XDG_RUNTIME_DIR when set (it must be an absolute folder owned by
// this user with no group or other access), else `<home>/.cache/korvel-runtime`, created 0700
// when missing and verified (a real folder, not a link, owned by this user; its mode is set to
// 0700). Without either there is none: a shared folder is never used.
std::expected<std::filesystem::path, std::string> runtime_dir_from(
    const std::optional<std::string>& xdg_runtime_dir, const std::filesystem::path& home = {});
// The same over the process environment.
std::expected<std::filesystem::path, std::string> runtime_dir();

// Client: connects to the socket at `path` (blocking, close-on-exec). Error: the system's text.
std::expected<UniqueFd, std::string> connect(const std::filesystem::path& path);

// The peer's credentials of a connected socket (SO_PEERCRED). Error: the system's text.
std::expected<PeerCredentials, std::string> peer_credentials(int fd);

// Client side: the process id of the server (the counterpart of GetNamedPipeServerProcessId).
std::expected<std::int32_t, std::string> server_process_id(int fd);
// Server side: the process id of the client (the counterpart of GetNamedPipeClientProcessId).
std::expected<std::int32_t, std::string> client_process_id(int fd);

// Server: one listening socket at a path.
class Listener {
 public:
  // Binds and listens at `path` with mode 0600. A live server already listening there makes this
  // fail ("Address already in use"), the counterpart of a refused first pipe instance; a stale
  // socket file left by an ended server is replaced. The path's folder must exist.
  static std::expected<Listener, std::string> listen(const std::filesystem::path& path);

  Listener(Listener&&) noexcept;
  Listener& operator=(Listener&&) noexcept;
  ~Listener();  // closes the socket and removes its file when it is still the one bound here

  // Waits for the next client (up to `timeout` when given: "timed out" after it). A client that
  // runs as another user is disconnected and reported as an error; the listener stays usable.
  std::expected<UniqueFd, std::string> accept(
      std::optional<std::chrono::milliseconds> timeout = std::nullopt);

  // The listening socket, for callers that wait on it with their own event loop and then call
  // `accept`; `check_same_user` is the peer check to apply to such a connection.
  int fd() const { return fd_.get(); }
  const std::filesystem::path& path() const { return path_; }

 private:
  Listener() = default;
  void close_and_unlink();

  UniqueFd fd_;
  std::filesystem::path path_;
  std::uint64_t dev_ = 0;
  std::uint64_t ino_ = 0;
};

// Fails unless the peer of a connected socket runs as this process's effective user.
std::expected<void, std::string> check_same_user(int fd);

}  // namespace platform::pipe
