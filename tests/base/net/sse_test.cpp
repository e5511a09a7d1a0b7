#include "base/net/sse.hpp"

#include <gtest/gtest.h>

namespace base::net {
namespace {

SseEvent ev(std::string data, std::string event = "message", std::string id = "", std::optional<std::uint64_t> retry = {}) {
  return SseEvent{std::move(event), std::move(data), std::move(id), retry};
}

std::vector<SseEvent> parse_all(std::string_view text) {
  SseParser p;
  std::vector<SseEvent> out;
  EXPECT_TRUE(p.feed(text, out));
  return out;
}

TEST(NetSse, ParsesTheEventStreamFormat) {
  struct Case {
    std::string name;
    std::string text;
    std::vector<SseEvent> events;
  };
  const std::vector<Case> cases = {
      {"single data line", "data: hello\n\n", {ev("hello")}},
      {"multi-line data joined with LF", "data: a\ndata: b\ndata:c\n\n", {ev("a\nb\nc")}},
      {"event name and id", "event: update\nid: 7\ndata: {}\n\n", {ev("{}", "update", "7")}},
      {"id carries over to later events", "id: 1\ndata: a\n\ndata: b\n\n", {ev("a", "message", "1"), ev("b", "message", "1")}},
      {"comments ignored", ": keep-alive\ndata: x\n: more\n\n", {ev("x")}},
      {"CRLF endings", "event: e\r\ndata: x\r\n\r\n", {ev("x", "e")}},
      {"CR endings", "data: x\rdata: y\r\r", {ev("x\ny")}},
      {"no data no event", "event: lonely\n\ndata: z\n\n", {ev("z")}},
      {"event name resets after dispatch", "event: a\ndata: 1\n\ndata: 2\n\n", {ev("1", "a"), ev("2")}},
      {"only one leading space stripped", "data:  two spaces\n\n", {ev(" two spaces")}},
      {"field without colon", "data\n\n", {ev("")}},
      {"empty data line keeps a line", "data\ndata\n\n", {ev("\n")}},
      {"retry with digits", "retry: 2500\ndata: r\n\n", {ev("r", "message", "", 2500)}},
      {"retry not digits ignored", "retry: 25x\ndata: r\n\n", {ev("r")}},
      {"unknown fields ignored", "foo: bar\ndata: k\n\n", {ev("k")}},
      {"byte-order mark skipped", "\xEF\xBB\xBF" "data: bom\n\n", {ev("bom")}},
      {"unterminated final event dropped", "data: a\n\ndata: partial\n", {ev("a")}},
      {"id with NUL ignored", std::string("id: 5\ndata: a\n\nid: x\0y\ndata: b\n\n", 32), {ev("a", "message", "5"), ev("b", "message", "5")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_all(c.text), c.events);
  }
}

TEST(NetSse, SameEventsWhateverTheChunking) {
  const std::string text = "\xEF\xBB\xBFid: 9\r\nevent: delta\r\ndata: one\r\ndata: two\r\n\r\n: c\rdata: three\r\r";
  const auto whole = parse_all(text);
  ASSERT_EQ(whole.size(), 2u);
  for (std::size_t size = 1; size <= 5; ++size) {
    SCOPED_TRACE(size);
    SseParser p;
    std::vector<SseEvent> out;
    for (std::size_t i = 0; i < text.size(); i += size) ASSERT_TRUE(p.feed(std::string_view(text).substr(i, size), out));
    EXPECT_EQ(out, whole);
  }
}

TEST(NetSse, CrLfSplitAcrossChunksIsOneLineEnd) {
  SseParser p;
  std::vector<SseEvent> out;
  ASSERT_TRUE(p.feed("data: a\r", out));
  ASSERT_TRUE(p.feed("\ndata: b\r", out));
  ASSERT_TRUE(p.feed("\n\r\n", out));
  EXPECT_EQ(out, std::vector<SseEvent>{ev("a\nb")});
}

TEST(NetSse, OversizedEventFails) {
  SseParser p(16);
  std::vector<SseEvent> out;
  EXPECT_TRUE(p.feed("data: 0123456789\n", out));
  EXPECT_FALSE(p.feed("data: 0123456789\n", out));
  EXPECT_FALSE(p.feed("\n", out));
  SseParser line_only(16);
  EXPECT_FALSE(line_only.feed(std::string(40, 'x'), out));
  EXPECT_TRUE(out.empty());
}

}  // namespace
}  // namespace base::net
