#pragma once
// The line reader over a Claude Code child's standard output. One reader serves the start-up
// handshake (which sees whole lines with their line endings) and then the stream reader (which
// sees each line without its ending, as valid UTF-8). Output the handshake set aside goes back in
// front of the unread bytes, so the stream reader sees the child's whole output in order.
//
// Lines are capped: a line longer than the cap is dropped with a warning and reading resumes at
// the next line feed, so a child cannot make this program buffer without bound.
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

namespace base::process {
class PipeReader;
}

namespace app_lib::companion_core::cli_runner {

inline constexpr std::size_t kClaudeReadBuffer = 8192;
inline constexpr std::size_t kClaudeMaxLine = 4 * 1024 * 1024;

class ClaudeLineReader {
 public:
  enum class Kind { Line, End, TooLong };
  struct RawLine {
    Kind kind = Kind::End;
    std::string bytes;  // Line: the line with its ending ("\n"); the last line of the output may have none
  };

  explicit ClaudeLineReader(std::unique_ptr<base::process::PipeReader> source,
                            std::size_t max_line = kClaudeMaxLine);
  // Reads through a pipe owned elsewhere (the handshake before the stream reader takes the pipe);
  // take_unread() then hands over what was read ahead.
  explicit ClaudeLineReader(base::process::PipeReader& source, std::size_t max_line = kClaudeMaxLine);
  ClaudeLineReader(ClaudeLineReader&&) noexcept;
  ClaudeLineReader& operator=(ClaudeLineReader&&) noexcept;
  ~ClaudeLineReader();

  // Puts `bytes` in front of everything not yet read.
  void prepend(std::string_view bytes);
  // The bytes read from the pipe but not yet returned as lines.
  std::string take_unread();

  // The next line as read. A line over the cap is skipped up to its line feed and reported as
  // TooLong (its bytes are not kept). A read error counts as the end of the output.
  boost::asio::awaitable<RawLine> read_raw_line();

  // The next line without its ending (LF or CR LF), bytes that are not UTF-8 replaced by U+FFFD;
  // over-long lines are skipped with a warning (logged under `log_key`). Nothing at the end.
  boost::asio::awaitable<std::optional<std::string>> next_line(std::string_view log_key);

 private:
  boost::asio::awaitable<bool> fill();
  std::unique_ptr<base::process::PipeReader> owned_;
  base::process::PipeReader* source_ = nullptr;
  std::size_t max_line_;
  std::string buf_;
  std::size_t pos_ = 0;   // first unread byte
  std::size_t scan_ = 0;  // bytes after pos_ already known to hold no line feed
  bool eof_ = false;
};

}  // namespace app_lib::companion_core::cli_runner
