// Server-sent events: the incremental parser and the strict block splitter give the same events
// however the stream is cut into chunks (the first byte of the input picks the cuts), and a small
// event limit fails cleanly.
#include <string>
#include <vector>

#include "base/net/sse.hpp"
#include "fuzz_support.hpp"

namespace {

struct Parsed {
  bool ok = true;
  std::vector<base::net::SseEvent> events;
  std::string last_id;
};

Parsed parse(const std::vector<std::string_view>& pieces, std::size_t limit) {
  base::net::SseParser parser(limit);
  Parsed out;
  for (auto piece : pieces) {
    if (!parser.feed(piece, out.events)) {
      out.ok = false;
      break;
    }
  }
  out.last_id = parser.last_event_id();
  return out;
}

std::vector<std::string> blocks(const std::vector<std::string_view>& pieces) {
  base::net::SseBlockSplitter splitter;
  std::vector<std::string> out;
  for (auto piece : pieces) fuzz::check(splitter.feed(piece, out).has_value(), "a small stream overflowed the splitter");
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view stream = fuzz::text(data + 1, size - 1);
  // The stream's own bytes, from a point the first byte names, are the chunk sizes.
  const std::string_view sizes = stream.substr(std::min<std::size_t>(data[0], stream.size()));
  const std::vector<std::string_view> whole{stream};
  const auto pieces = fuzz::chunks(stream, sizes);
  std::vector<std::string_view> bytes;
  for (std::size_t i = 0; i < stream.size(); ++i) bytes.push_back(stream.substr(i, 1));

  const Parsed at_once = parse(whole, base::net::SseParser::default_max_event_bytes);
  fuzz::check(at_once.ok, "a small stream overflowed the parser");
  for (const std::vector<std::string_view>* cut : {&pieces, static_cast<const std::vector<std::string_view>*>(&bytes)}) {
    const Parsed chunked = parse(*cut, base::net::SseParser::default_max_event_bytes);
    fuzz::check(chunked.ok && chunked.events == at_once.events && chunked.last_id == at_once.last_id,
                "the parser's events depend on how the stream was cut");
    fuzz::check(blocks(*cut) == blocks(whole), "the splitter's blocks depend on how the stream was cut");
  }
  for (const auto& block : blocks(whole)) (void)base::net::sse_data_lines(block);

  // A limit small enough to be reached: a clean failure, then every later feed refused.
  base::net::SseParser small(data[0] % 32);
  std::vector<base::net::SseEvent> events;
  bool failed = false;
  for (auto piece : pieces) {
    const bool ok = small.feed(piece, events).has_value();
    fuzz::check(!(failed && ok), "a failed parser took more input");
    failed = failed || !ok;
  }
  return 0;
}
