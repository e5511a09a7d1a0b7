// Native-messaging frames (a 4-byte length, then one JSON value) as the browser sends them to the
// host: the host's blocking reader over a pipe and the asynchronous reader over a socket read
// the same stream to the same values and the same failure (but for a prefix cut short), every
// value read encodes to a frame that reads back to it, and a hello is recognised from any value.
// The first byte picks the size limit.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include <boost/asio/local/stream_protocol.hpp>
#include <nlohmann/json.hpp>

#include "app_lib/companion_core/korvel_browser/host_channel.hpp"
#include "app_lib/companion_core/korvel_browser/host_channel_async.hpp"
#include "app_lib/companion_core/korvel_browser/native_host.hpp"
#include "app_lib/companion_core/korvel_browser/native_host_relay.hpp"
#include "base/async/test_loop.hpp"
#include "fuzz_support.hpp"

namespace {

namespace hc = app_lib::companion_core::korvel_browser::host_channel;
namespace kb = app_lib::companion_core::korvel_browser;

void write_all(int fd, std::string_view bytes) {
  for (std::size_t done = 0; done < bytes.size();) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) fuzz::fail("write");
    done += static_cast<std::size_t>(n);
  }
}

// Every read up to the end or the first failure (the stream is out of step after one).
std::vector<hc::FrameRead> read_blocking(std::string_view stream, std::size_t limit) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) fuzz::fail("pipe");
  ::fcntl(fds[1], F_SETPIPE_SZ, 1 << 20);
  write_all(fds[1], stream);
  ::close(fds[1]);
  std::vector<hc::FrameRead> out;
  for (;;) {
    out.push_back(kb::native_host::read_message(fds[0], limit));
    if (!out.back() || !*out.back()) break;
  }
  ::close(fds[0]);
  return out;
}

std::vector<hc::FrameRead> read_async(std::string_view stream, std::size_t limit) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) fuzz::fail("socketpair");
  const int buffer = 1 << 20;
  ::setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
  ::setsockopt(fds[0], SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
  write_all(fds[1], stream);
  ::close(fds[1]);
  base::async::TestLoop loop;
  hc::PipeSocket socket(loop.io(), boost::asio::local::stream_protocol(), fds[0]);
  auto reading = [&]() -> boost::asio::awaitable<std::vector<hc::FrameRead>> {
    std::vector<hc::FrameRead> out;
    for (;;) {
      auto next = hc::read_frame(socket, limit);
      out.push_back(co_await std::move(next));
      if (!out.back() || !*out.back()) break;
    }
    co_return out;
  };
  return loop.run(reading());
}

// The one intended difference: input that ends inside a length prefix is a clean end for the pipe
// reader and a frame cut short for the host's standard input.
bool prefix_cut_short(const hc::FrameRead& blocking, const hc::FrameRead& async) {
  return !blocking && blocking.error().kind == hc::IoErrorKind::UnexpectedEof && async && !*async;
}

bool same(const hc::FrameRead& a, const hc::FrameRead& b) {
  if (prefix_cut_short(a, b)) return true;
  if (a.has_value() != b.has_value()) return false;
  if (!a) return a.error().kind == b.error().kind;
  return *a == *b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0 || size > (1u << 19)) return 0;
  const std::size_t limit = data[0] % 2 ? 64 : hc::kOneMiB;
  const std::string_view stream = fuzz::text(data + 1, size - 1);

  const auto blocking = read_blocking(stream, limit);
  const auto async = read_async(stream, limit);
  fuzz::check(blocking.size() == async.size(), "the two readers read a different number of frames");
  for (std::size_t i = 0; i < blocking.size(); ++i) {
    fuzz::check(same(blocking[i], async[i]), "the two readers disagree on a frame");
    if (!blocking[i] || !*blocking[i]) continue;
    const nlohmann::json& value = **blocking[i];
    auto frame = hc::encode_frame(value, hc::kSixteenMiB);
    fuzz::check(frame.has_value() && frame->size() >= 4, "a value read cannot be written");
    std::array<std::uint8_t, 4> prefix{(*frame)[0], (*frame)[1], (*frame)[2], (*frame)[3]};
    fuzz::check(hc::frame_length(prefix) == frame->size() - 4, "a frame's prefix is not its length");
    auto back = hc::parse_frame_body(std::span(*frame).subspan(4));
    fuzz::check(back.has_value() && *back == value, "an encoded frame does not read back");
    (void)kb::native_host_relay::hello_of(value);
  }
  (void)hc::parse_frame_body(std::span(data, size));
  return 0;
}
