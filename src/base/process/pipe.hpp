#pragma once
// The parent's ends of a child's standard streams, read and written from coroutines. The asio
// descriptor is made on first use, on the executor of the coroutine that uses it.
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

namespace base::process {

inline constexpr std::size_t kDefaultMaxLine = 16 * 1024 * 1024;

class PipeReader {
 public:
  explicit PipeReader(int fd);  // takes ownership
  PipeReader(PipeReader&&) noexcept;
  PipeReader& operator=(PipeReader&&) noexcept;
  ~PipeReader();

  // Up to buf.size() bytes; 0 at the end of the stream (a read error also ends it). Cancellation
  // throws boost::system::system_error (operation_aborted); a later call continues.
  boost::asio::awaitable<std::size_t> read_some(std::span<char> buf);

  // The next line without its "\n" (a "\r" before it is kept). At the end of the stream: the
  // last unterminated line if any, then nullopt. A line longer than `max_line` bytes comes in
  // chunks of `max_line` bytes, so a peer cannot make the reader buffer without bound.
  boost::asio::awaitable<std::optional<std::string>> read_line(std::size_t max_line = kDefaultMaxLine);

  // Everything up to the end of the stream; bytes beyond `max_bytes` are read and dropped
  // (`*truncated` tells). Data still buffered by read_line comes first.
  boost::asio::awaitable<std::string> read_to_end(std::size_t max_bytes = SIZE_MAX, bool* truncated = nullptr);

  void close();
  bool is_open() const;
  int native_handle() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

class PipeWriter {
 public:
  explicit PipeWriter(int fd);  // takes ownership
  PipeWriter(PipeWriter&&) noexcept;
  PipeWriter& operator=(PipeWriter&&) noexcept;
  ~PipeWriter();

  // Writes every byte. Error: the system's text ("Broken pipe (os error 32)" when the child has
  // closed its end). Cancellation throws boost::system::system_error (operation_aborted).
  boost::asio::awaitable<std::expected<void, std::string>> write_all(std::string_view data);

  // Closes the pipe: the child reads the end of its input.
  void close();
  bool is_open() const;
  int native_handle() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace base::process
