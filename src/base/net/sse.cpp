#include "base/net/sse.hpp"

#include <fmt/format.h>

namespace base::net {

namespace {
constexpr std::string_view kBom = "\xEF\xBB\xBF";
}

std::expected<void, std::string> SseParser::feed(std::string_view chunk, std::vector<SseEvent>& out) {
  if (failed_) return std::unexpected(std::string("event stream already failed"));
  if (!started_) {
    head_.append(chunk);
    if (head_.size() < kBom.size() && kBom.starts_with(head_)) return {};
    started_ = true;
    std::string head = std::move(head_);
    head_.clear();
    std::string_view rest(head);
    if (rest.starts_with(kBom)) rest.remove_prefix(kBom.size());
    return feed(rest, out);
  }
  std::size_t i = 0;
  while (i < chunk.size()) {
    if (after_cr_) {
      after_cr_ = false;
      if (chunk[i] == '\n') {
        ++i;
        continue;
      }
    }
    const auto end = chunk.find_first_of("\r\n", i);
    if (end == std::string_view::npos) {
      line_.append(chunk.substr(i));
      break;
    }
    line_.append(chunk.substr(i, end - i));
    if (chunk[end] == '\r') after_cr_ = true;
    i = end + 1;
    line(line_, out);
    line_.clear();
    if (data_.size() > max_) break;
  }
  if (line_.size() + data_.size() > max_) {
    failed_ = true;
    return std::unexpected(fmt::format("event exceeds {} bytes", max_));
  }
  return {};
}

void SseParser::line(std::string_view l, std::vector<SseEvent>& out) {
  if (l.empty()) {
    if (has_data_) {
      SseEvent e;
      if (!event_.empty()) e.event = std::move(event_);
      e.data = std::move(data_);
      e.id = last_id_;
      e.retry = event_retry_;
      out.push_back(std::move(e));
    }
    data_.clear();
    has_data_ = false;
    event_.clear();
    event_retry_.reset();
    return;
  }
  if (l.front() == ':') return;
  std::string_view field = l;
  std::string_view value;
  if (const auto colon = l.find(':'); colon != std::string_view::npos) {
    field = l.substr(0, colon);
    value = l.substr(colon + 1);
    if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  }
  if (field == "data") {
    if (has_data_) data_ += '\n';
    data_.append(value);
    has_data_ = true;
  } else if (field == "event") {
    event_.assign(value);
  } else if (field == "id") {
    if (value.find('\0') == std::string_view::npos) last_id_.assign(value);
  } else if (field == "retry") {
    if (!value.empty() && value.size() <= 19 &&
        value.find_first_not_of("0123456789") == std::string_view::npos) {
      std::uint64_t ms = 0;
      for (char c : value) ms = ms * 10 + static_cast<std::uint64_t>(c - '0');
      retry_ = ms;
      event_retry_ = ms;
    }
  }
}

SseReader::SseReader(ResponseStream stream, std::size_t max_event_bytes)
    : stream_(std::move(stream)), parser_(max_event_bytes) {}

boost::asio::awaitable<std::expected<std::optional<SseEvent>, Error>> SseReader::next() {
  while (next_ >= ready_.size()) {
    ready_.clear();
    next_ = 0;
    if (ended_) co_return std::optional<SseEvent>{};
    auto piece = co_await stream_.read_some();
    if (!piece) co_return std::unexpected(piece.error());
    if (piece->empty()) {
      ended_ = true;
      continue;
    }
    if (auto ok = parser_.feed(*piece, ready_); !ok) {
      stream_.close();
      co_return std::unexpected(Error{ErrorKind::TooLarge, ok.error()});
    }
  }
  co_return std::optional<SseEvent>(std::move(ready_[next_++]));
}

boost::asio::awaitable<std::expected<void, Error>> read_events(ResponseStream& stream,
                                                               std::function<bool(const SseEvent&)> on_event) {
  SseParser parser;
  std::vector<SseEvent> events;
  for (;;) {
    auto piece = co_await stream.read_some();
    if (!piece) co_return std::unexpected(piece.error());
    if (piece->empty()) co_return std::expected<void, Error>{};
    events.clear();
    if (auto ok = parser.feed(*piece, events); !ok) {
      stream.close();
      co_return std::unexpected(Error{ErrorKind::TooLarge, ok.error()});
    }
    for (const auto& e : events) {
      bool go_on = false;
      try {
        go_on = on_event(e);
      } catch (...) {
        co_return std::unexpected(Error{ErrorKind::Io, "event callback failed"});
      }
      if (!go_on) co_return std::expected<void, Error>{};
    }
  }
}

std::expected<void, std::string> SseBlockSplitter::feed(std::string_view chunk, std::vector<std::string>& blocks) {
  if (failed_) return std::unexpected(std::string("event stream already failed"));
  const std::size_t scan_from = buffer_.empty() ? 0 : buffer_.size() - 1;
  buffer_.append(chunk);
  std::size_t start = 0;
  std::size_t pos = scan_from;
  while ((pos = buffer_.find("\n\n", pos)) != std::string::npos) {
    blocks.emplace_back(buffer_, start, pos - start);
    start = pos + 2;
    pos = start;
  }
  buffer_.erase(0, start);
  if (buffer_.size() > max_) {
    failed_ = true;
    buffer_.clear();
    return std::unexpected(fmt::format("event exceeds {} bytes", max_));
  }
  return {};
}

std::vector<std::string_view> sse_data_lines(std::string_view block) {
  std::vector<std::string_view> out;
  while (!block.empty()) {
    const auto end = block.find('\n');
    std::string_view line = block.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.starts_with("data: ")) out.push_back(line.substr(6));
    if (end == std::string_view::npos) break;
    block.remove_prefix(end + 1);
  }
  return out;
}

}  // namespace base::net
