#include "app_lib/companion_core/korvel_browser/host_channel.hpp"

#include <string>
#include <thread>
#include <vector>

#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "app_lib/companion_core/korvel_browser/host_channel_async.hpp"
#include "app_lib/companion_core/korvel_browser/native_host.hpp"

namespace app_lib::companion_core::korvel_browser::host_channel {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes prefix(std::uint32_t length) {
  return {static_cast<std::uint8_t>(length), static_cast<std::uint8_t>(length >> 8),
          static_cast<std::uint8_t>(length >> 16), static_cast<std::uint8_t>(length >> 24)};
}

Bytes framed(const std::string& body) {
  Bytes out = prefix(static_cast<std::uint32_t>(body.size()));
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// A JSON string whose compact text is exactly `size` bytes.
nlohmann::json string_of_size(std::size_t size) { return std::string(size - 2, 'a'); }

TEST(EncodeFrame, LimitBoundsTheJsonTextOnly) {
  auto fits = encode_frame(string_of_size(kOneMiB), kOneMiB);
  ASSERT_TRUE(fits);
  EXPECT_EQ(fits->size(), kOneMiB + 4);
  EXPECT_EQ(Bytes(fits->begin(), fits->begin() + 4), prefix(static_cast<std::uint32_t>(kOneMiB)));

  // One byte over, at both limits (serialising 16 MiB is slow in this build, so only once).
  for (std::size_t limit : {kOneMiB, kSixteenMiB}) {
    auto over = encode_frame(string_of_size(limit + 1), limit);
    ASSERT_FALSE(over) << limit;
    EXPECT_EQ(over.error().kind, IoErrorKind::InvalidData);
    EXPECT_EQ(over.error().message, "the message is too large");
  }
}

TEST(EncodeFrame, WritesLittleEndianLengthAndCompactSortedJson) {
  auto seven = encode_frame(nlohmann::json::parse(R"("abcde")"), kOneMiB);
  ASSERT_TRUE(seven);
  EXPECT_EQ(*seven, (Bytes{7, 0, 0, 0, '"', 'a', 'b', 'c', 'd', 'e', '"'}));

  const std::string spaced = R"( { "b" : [1, 2] , "a" : {"d":null, "c":true} } )";
  auto reread = parse_frame_body(std::span(reinterpret_cast<const std::uint8_t*>(spaced.data()), spaced.size()));
  ASSERT_TRUE(reread);
  auto again = encode_frame(*reread, kOneMiB);
  ASSERT_TRUE(again);
  EXPECT_EQ(std::string(again->begin() + 4, again->end()), R"({"a":{"c":true,"d":null},"b":[1,2]})");

  auto larger = encode_frame(string_of_size(0x0304), kOneMiB);
  ASSERT_TRUE(larger);
  EXPECT_EQ(Bytes(larger->begin(), larger->begin() + 4), (Bytes{0x04, 0x03, 0, 0}));
}

// ---------------------------------------------------------------------------------------------
// Both frame readers follow the same rules; each case runs through both.

// One read's outcome in words: "value <json>", "end", or "error <kind> <message>".
std::string describe(const FrameRead& read) {
  if (!read) {
    const char* kind = read.error().kind == IoErrorKind::InvalidData   ? "invalid-data"
                       : read.error().kind == IoErrorKind::UnexpectedEof ? "unexpected-eof"
                                                                         : "other";
    return std::string("error ") + kind;
  }
  if (!*read) return "end";
  return "value " + (*read)->dump();
}

// Reads frames until the end or an error; the list of outcomes in words.
std::vector<std::string> read_all_blocking(const Bytes& bytes, std::size_t limit) {
  int fd = ::memfd_create("frames", MFD_CLOEXEC);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  ::lseek(fd, 0, SEEK_SET);
  std::vector<std::string> out;
  for (;;) {
    auto read = native_host::read_message(fd, limit);
    out.push_back(describe(read));
    if (!read || !*read) break;
  }
  ::close(fd);
  return out;
}

std::vector<std::string> read_all_async(const Bytes& bytes, std::size_t limit) {
  int fds[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  std::thread writer([&bytes, fd = fds[1]] {
    std::size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    ::shutdown(fd, SHUT_WR);
  });
  boost::asio::io_context io;
  PipeSocket socket(io, boost::asio::local::stream_protocol(), fds[0]);
  std::vector<std::string> out;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        for (;;) {
          auto read = co_await read_frame(socket, limit);
          out.push_back(describe(read));
          if (!read || !*read) break;
        }
        socket.close();  // lets the writer finish when the body was left unread
      },
      boost::asio::detached);
  io.run();
  writer.join();
  ::close(fds[1]);
  return out;
}

struct ReaderCase {
  const char* name;
  Bytes bytes;
  std::size_t limit;
  std::vector<std::string> outcomes;
  // Where the host's standard-input reader differs: a prefix cut short lost a frame there.
  std::vector<std::string> blocking_outcomes = {};
};

Bytes concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(FrameReaders, FollowTheReadingRules) {
  const std::vector<ReaderCase> cases = {
      {"empty stream", {}, 16, {"end"}},
      {"end inside the prefix", {2, 0}, 16, {"end"}, {"error unexpected-eof"}},
      {"one prefix byte", {2}, 16, {"end"}, {"error unexpected-eof"}},
      {"three prefix bytes", {9, 0, 0}, 16, {"end"}, {"error unexpected-eof"}},
      {"a frame, then a prefix cut short", concat(framed("{}"), {1, 0, 0}), 16, {"value {}", "end"},
       {"value {}", "error unexpected-eof"}},
      {"one frame then end", framed("{}"), 16, {"value {}", "end"}},
      {"frames back to back", concat(framed("[1,2]"), framed(R"("text")")), 16,
       {"value [1,2]", R"(value "text")", "end"}},
      {"white space around the value", framed(R"( {"b":1,"a":2} )"), 32, {R"(value {"a":2,"b":1})", "end"}},
      {"length equal to the limit", framed(R"("123456")"), 8, {R"(value "123456")", "end"}},
      {"length over the limit, body not read", concat(prefix(9), Bytes(9, ' ')), 8, {"error invalid-data"}},
      {"end inside the body", concat(prefix(5), {'1', '2', '3'}), 16, {"error unexpected-eof"}},
      {"empty body", prefix(0), 16, {"error invalid-data"}},
      {"text after the value", framed("{} x"), 16, {"error invalid-data"}},
      {"text after a NUL", framed(std::string("{}\0x", 4)), 16, {"error invalid-data"}},
      {"a NUL after the value", framed(std::string("[1]\0", 4)), 16, {"error invalid-data"}},
      {"not UTF-8", framed("\"\xff\""), 16, {"error invalid-data"}},
      {"512 levels of nesting", framed(std::string(512, '[') + std::string(512, ']')), 2048,
       {"value " + std::string(512, '[') + std::string(512, ']'), "end"}},
      {"513 levels of nesting", framed(std::string(513, '[') + std::string(513, ']')), 2048,
       {"error invalid-data"}},
      {"a 4 GiB length, nothing allocated", concat(prefix(0xFFFFFFFFu), {'x'}), kSixteenMiB, {"error invalid-data"}},
      {"100,000 levels of nesting", framed(std::string(100'000, '[') + std::string(100'000, ']')), kSixteenMiB,
       {"error invalid-data"}},
      {"brackets inside strings do not nest", framed("[\"" + std::string(600, '[') + "\\\"\"]"), 2048,
       {"value [\"" + std::string(600, '[') + "\\\"\"]", "end"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_all_blocking(c.bytes, c.limit), c.blocking_outcomes.empty() ? c.outcomes : c.blocking_outcomes)
        << c.name << " (blocking reader)";
    EXPECT_EQ(read_all_async(c.bytes, c.limit), c.outcomes) << c.name << " (pipe reader)";
  }
}

TEST(FrameReaders, SixteenMiBIsReadAndOneByteMoreIsRefusedUnread) {
  // A body of exactly 16 MiB: the number 0 padded with white space.
  Bytes exact = prefix(static_cast<std::uint32_t>(kSixteenMiB));
  exact.push_back('0');
  exact.resize(4 + kSixteenMiB, ' ');
  // The standard-input reader's limit; the pipe reader's boundary is in the table above.
  EXPECT_EQ(read_all_blocking(exact, kSixteenMiB), (std::vector<std::string>{"value 0", "end"}));

  auto over = concat(prefix(kSixteenMiB + 1), {'x'});
  int fd = ::memfd_create("frames", MFD_CLOEXEC);
  ASSERT_EQ(::write(fd, over.data(), over.size()), static_cast<ssize_t>(over.size()));
  ::lseek(fd, 0, SEEK_SET);
  auto read = native_host::read_message(fd, kSixteenMiB);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().kind, IoErrorKind::InvalidData);
  EXPECT_EQ(read.error().message, "the message is too large");
  // The body was not touched: the next byte is still the one after the prefix.
  char next = 0;
  EXPECT_EQ(::read(fd, &next, 1), 1);
  EXPECT_EQ(next, 'x');
  ::close(fd);
}

}  // namespace
}  // namespace app_lib::companion_core::korvel_browser::host_channel
