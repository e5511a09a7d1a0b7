#include "app_lib/companion_core/cli_runner/claude_stream_lines.hpp"

#include <cstring>
#include <exception>
#include <span>

#include "base/log.hpp"
#include "base/process/pipe.hpp"
#include "base/text/utf8.hpp"

namespace app_lib::companion_core::cli_runner {

namespace {
constexpr std::string_view kLinesTarget = "app_lib::companion_core::cli_runner::stdout_reader";
}

ClaudeLineReader::ClaudeLineReader(std::unique_ptr<base::process::PipeReader> source, std::size_t max_line)
    : owned_(std::move(source)), source_(owned_.get()), max_line_(max_line) {}
ClaudeLineReader::ClaudeLineReader(base::process::PipeReader& source, std::size_t max_line)
    : source_(&source), max_line_(max_line) {}

std::string ClaudeLineReader::take_unread() {
  std::string out = buf_.substr(pos_);
  buf_.clear();
  pos_ = 0;
  scan_ = 0;
  return out;
}
ClaudeLineReader::ClaudeLineReader(ClaudeLineReader&&) noexcept = default;
ClaudeLineReader& ClaudeLineReader::operator=(ClaudeLineReader&&) noexcept = default;
ClaudeLineReader::~ClaudeLineReader() = default;

void ClaudeLineReader::prepend(std::string_view bytes) {
  if (bytes.empty()) return;
  std::string next;
  next.reserve(bytes.size() + buf_.size() - pos_);
  next.append(bytes);
  next.append(buf_, pos_, std::string::npos);
  buf_ = std::move(next);
  pos_ = 0;
  scan_ = 0;
}

boost::asio::awaitable<bool> ClaudeLineReader::fill() {
  if (eof_ || !source_) {
    eof_ = true;
    co_return false;
  }
  // Drop consumed bytes before growing, so the buffer stays near one line plus one read.
  if (pos_ > 0 && (pos_ >= buf_.size() / 2 || buf_.size() + kClaudeReadBuffer > buf_.capacity())) {
    buf_.erase(0, pos_);
    pos_ = 0;
  }
  const std::size_t old = buf_.size();
  buf_.resize(old + kClaudeReadBuffer);
  std::size_t n = 0;
  try {
    auto reading = source_->read_some(std::span<char>(buf_.data() + old, kClaudeReadBuffer));
    n = co_await std::move(reading);
  } catch (const std::exception&) {
    n = 0;  // a read error ends the output
  }
  buf_.resize(old + n);
  if (n == 0) eof_ = true;
  co_return n > 0;
}

boost::asio::awaitable<ClaudeLineReader::RawLine> ClaudeLineReader::read_raw_line() {
  bool skipping = false;
  for (;;) {
    const char* base = buf_.data() + pos_;
    const std::size_t avail = buf_.size() - pos_;
    const void* nl = avail > scan_ ? std::memchr(base + scan_, '\n', avail - scan_) : nullptr;
    if (nl) {
      const std::size_t len = static_cast<const char*>(nl) - base + 1;
      RawLine out;
      if (skipping || len > max_line_ + 1) {
        out.kind = Kind::TooLong;
      } else {
        out.kind = Kind::Line;
        out.bytes.assign(base, len);
      }
      pos_ += len;
      scan_ = 0;
      co_return out;
    }
    scan_ = avail;
    if (avail > max_line_) {
      // Over the cap without a line feed: forget what is buffered and skip to the next one.
      skipping = true;
      buf_.clear();
      pos_ = 0;
      scan_ = 0;
    }
    auto filling = fill();
    if (!co_await std::move(filling)) {
      RawLine out;
      if (skipping) {
        out.kind = Kind::TooLong;
      } else if (buf_.size() > pos_) {
        out.kind = Kind::Line;
        out.bytes.assign(buf_, pos_, std::string::npos);
      }
      buf_.clear();
      pos_ = 0;
      scan_ = 0;
      co_return out;
    }
  }
}

boost::asio::awaitable<std::optional<std::string>> ClaudeLineReader::next_line(std::string_view log_key) {
  for (;;) {
    auto reading = read_raw_line();
    RawLine raw = co_await std::move(reading);
    if (raw.kind == Kind::End) co_return std::nullopt;
    if (raw.kind == Kind::TooLong) {
      base::log::warn(kLinesTarget, "stdout line of session {} exceeded {} bytes; skipped", log_key, max_line_);
      continue;
    }
    std::string line = std::move(raw.bytes);
    if (!line.empty() && line.back() == '\n') line.pop_back();
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!base::text::is_valid_utf8(line)) line = base::text::decode_utf8_lossy(line);
    co_return line;
  }
}

}  // namespace app_lib::companion_core::cli_runner
