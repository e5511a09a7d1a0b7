#pragma once
// Pseudo terminals: the program's pseudo console. A pair is opened with a size; a command (an
// argument vector, never a shell string) is started on its client side as the leader of a new
// session whose controlling terminal it is; the controlling side gives an output reader, the
// input writer and resizing. The child ends with its whole session (job-control groups
// included) on kill(), and with this program (parent-death signal).
//
//   auto pair = platform::pty::open_pty({24, 80});
//   platform::pty::PtyCommand cmd{{"/bin/sh"}};
//   auto child = pair->client.spawn(cmd);   // the client side may be released afterwards
//   auto reader = pair->master.reader();
//   auto writer = pair->master.take_writer();
//   writer->write_all("echo hi\n");
//   std::size_t n = *reader->read(buf);       // 0: the output has ended
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform::pty {

struct PtySize {
  std::uint16_t rows = 24;
  std::uint16_t cols = 80;
  std::uint16_t pixel_width = 0;
  std::uint16_t pixel_height = 0;
};

// What to start: argv[0] is a path (with a "/") or a name searched on PATH (the child's PATH
// when `env` sets one). The environment is this program's with `env` added (or replaced).
struct PtyCommand {
  std::vector<std::string> argv;
  std::optional<std::filesystem::path> cwd;
  std::map<std::string, std::string> env;
};

namespace detail {
struct MasterShared;
struct ChildState;
}  // namespace detail

// The output side. Blocking reads; a read answers 0 once the output has ended: every process
// holding the client side has closed it (EIO on Linux reads as the end), or the controlling
// side was closed.
class PtyReader {
 public:
  explicit PtyReader(std::shared_ptr<detail::MasterShared> shared) : shared_(std::move(shared)) {}
  std::expected<std::size_t, std::string> read(std::span<char> buffer);

 private:
  std::shared_ptr<detail::MasterShared> shared_;
};

// The input side.
class PtyWriter {
 public:
  explicit PtyWriter(std::shared_ptr<detail::MasterShared> shared) : shared_(std::move(shared)) {}
  // Writes every byte, waiting while the terminal's input buffer is full. Fails with the
  // system's text, or "Broken pipe (os error 32)" once the controlling side was closed.
  std::expected<void, std::string> write_all(std::string_view bytes);

 private:
  std::shared_ptr<detail::MasterShared> shared_;
};

// A started command. Destroying it without an exit seen ends its session and reaps it.
class PtyChild {
 public:
  explicit PtyChild(std::shared_ptr<detail::ChildState> state) : state_(std::move(state)) {}
  PtyChild(PtyChild&&) noexcept = default;
  PtyChild& operator=(PtyChild&&) noexcept;
  ~PtyChild();

  pid_t pid() const;
  // SIGKILL to every process of the child's session (its own group and the job-control groups
  // its shell made). Processes that left the session by setsid() are not reached.
  std::expected<void, std::string> kill();
  // The exit code when the child has ended, nothing while it runs. A child ended by a signal
  // reads as 128 + the signal number, as a shell reports it.
  std::expected<std::optional<std::uint32_t>, std::string> try_wait();
  // Blocks until the child has ended.
  std::expected<std::uint32_t, std::string> wait();
  // Blocks up to `timeout`; true when the child has ended.
  std::expected<bool, std::string> wait_for(std::chrono::milliseconds timeout);

 private:
  void release();
  std::shared_ptr<detail::ChildState> state_;
};

// The client side. Released (closed) when it goes away; the started child keeps its own copy.
class PtyClient {
 public:
  explicit PtyClient(int fd) : fd_(fd) {}
  PtyClient(PtyClient&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  PtyClient& operator=(PtyClient&& other) noexcept;
  ~PtyClient();
  std::expected<PtyChild, std::string> spawn(const PtyCommand& command) const;

 private:
  int fd_ = -1;
};

// The controlling side. Destroying it closes the pseudo terminal: readers see the end of the
// output and writers fail.
class PtyMaster {
 public:
  explicit PtyMaster(std::shared_ptr<detail::MasterShared> shared) : shared_(std::move(shared)) {}
  PtyMaster(PtyMaster&&) noexcept = default;
  PtyMaster& operator=(PtyMaster&&) noexcept;
  ~PtyMaster();

  std::expected<PtyReader, std::string> reader() const;
  // The writer can be taken once: "cannot take writer more than once" after that.
  std::expected<PtyWriter, std::string> take_writer();
  std::expected<void, std::string> resize(const PtySize& size) const;
  std::expected<PtySize, std::string> size() const;

 private:
  void close();
  std::shared_ptr<detail::MasterShared> shared_;
  bool writer_taken_ = false;
};

struct PtyPair {
  PtyMaster master;
  PtyClient client;
};

// Opens a pseudo terminal of the given size. Errors are the system's text.
std::expected<PtyPair, std::string> open_pty(const PtySize& size);

}  // namespace platform::pty
