#pragma once
// Server-sent events (the text/event-stream format): an incremental parser and a reader over a
// streamed HTTP response.
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/net/error.hpp"
#include "base/net/http.hpp"

namespace base::net {

struct SseEvent {
  std::string event = "message";     // the `event` field, "message" when absent
  std::string data;                  // `data` lines joined with "\n"
  std::string id;                    // the last event id seen on the stream (it carries over)
  std::optional<std::uint64_t> retry;  // a `retry` field given with this event

  bool operator==(const SseEvent&) const = default;
};

// Splits a byte stream into events. Lines end with CRLF, LF or CR (also when split across
// chunks); comment lines (":" first) and unknown fields are ignored; an event is dispatched at an
// empty line and only when it has data; a final event without its empty line is dropped.
class SseParser {
 public:
  static constexpr std::size_t default_max_event_bytes = 16 * 1024 * 1024;
  explicit SseParser(std::size_t max_event_bytes = default_max_event_bytes) : max_(max_event_bytes) {}

  // Appends the events completed by `chunk` to `out`. Fails when one line or event grows past
  // the limit; the parser is unusable afterwards.
  std::expected<void, std::string> feed(std::string_view chunk, std::vector<SseEvent>& out);

  const std::string& last_event_id() const { return last_id_; }
  std::optional<std::uint64_t> retry() const { return retry_; }

 private:
  void line(std::string_view l, std::vector<SseEvent>& out);

  std::size_t max_;
  std::string line_;
  bool after_cr_ = false;
  bool started_ = false;   // the byte-order mark is only skipped at the very start
  std::string head_;       // first bytes held back while they may be a byte-order mark
  std::string data_;
  bool has_data_ = false;
  std::string event_;
  std::string last_id_;
  std::optional<std::uint64_t> retry_;
  std::optional<std::uint64_t> event_retry_;
  bool failed_ = false;
};

// The strict framing some servers are read with: a block ends at exactly two line feeds ("\n\n";
// "\r\n\r\n" does not end one), and a block is handed over whole, undecoded, for the caller to
// pick its lines. Bytes are buffered up to `max_block_bytes`; a block that grows past it fails
// the splitter (it is unusable afterwards).
class SseBlockSplitter {
 public:
  explicit SseBlockSplitter(std::size_t max_block_bytes = SseParser::default_max_event_bytes)
      : max_(max_block_bytes) {}
  std::expected<void, std::string> feed(std::string_view chunk, std::vector<std::string>& blocks);
  void clear() { buffer_.clear(); failed_ = false; }

 private:
  std::size_t max_;
  std::string buffer_;
  bool failed_ = false;
};

// The values of a block's lines that begin with exactly "data: " (the blank included), in
// order; a carriage return before a line's end is not part of it.
std::vector<std::string_view> sse_data_lines(std::string_view block);

// Reads events from a streamed response. The caller checks status and Content-Type first.
class SseReader {
 public:
  explicit SseReader(ResponseStream stream, std::size_t max_event_bytes = SseParser::default_max_event_bytes);

  // The next event; nothing once the stream has ended.
  boost::asio::awaitable<std::expected<std::optional<SseEvent>, Error>> next();

  ResponseStream& stream() { return stream_; }
  const SseParser& parser() const { return parser_; }

 private:
  ResponseStream stream_;
  SseParser parser_;
  std::vector<SseEvent> ready_;
  std::size_t next_ = 0;
  bool ended_ = false;
};

// Hands every event to `on_event` until the stream ends (success) or `on_event` returns false.
boost::asio::awaitable<std::expected<void, Error>> read_events(ResponseStream& stream,
                                                               std::function<bool(const SseEvent&)> on_event);

}  // namespace base::net
