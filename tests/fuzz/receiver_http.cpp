// HTTP requests to the local event receiver: the real route table served in-process on a
// loopback port; each input is the bytes of one connection (any number of requests, cut off
// anywhere), written, then the writing side closed. The server answers and closes within a few
// seconds, and every answer it writes is an HTTP/1.1 status line. "@TOKEN@" in the input stands
// for the process's desktop token, so the guarded routes' handlers are reached too.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "app_lib/companion_core/event_receiver/routes.hpp"
#include "app_lib/companion_core/event_receiver/server.hpp"
#include "app_lib/companion_core/event_receiver/state.hpp"
#include "app_lib/companion_core/event_receiver/token.hpp"
#include "base/async/runtime.hpp"
#include "fuzz_support.hpp"

namespace {

namespace er = app_lib::companion_core::event_receiver;

struct Receiver {
  base::async::Runtime runtime{{.workers = 1, .blocking = 1}};
  std::unique_ptr<er::ServeTask> task;
};

Receiver* receiver = nullptr;

std::string exchange(std::uint16_t port, std::string_view request) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) fuzz::fail("socket");
  timeval timeout{.tv_sec = 10, .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    // The fuzzer's timer signal can interrupt the connect, which then goes on by itself.
    if (errno != EINTR) fuzz::fail(std::string("connect: ") + std::strerror(errno));
    pollfd ready{.fd = fd, .events = POLLOUT, .revents = 0};
    while (::poll(&ready, 1, 10'000) < 0 && errno == EINTR) {
    }
    int error = 0;
    socklen_t length = sizeof error;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
    if (error != 0) fuzz::fail(std::string("connect: ") + std::strerror(error));
  }
  // The server may answer and close before it has read everything: a failed write ends the
  // request early, as it would for a real client.
  for (std::size_t done = 0; done < request.size();) {
    ssize_t n = ::send(fd, request.data() + done, request.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  std::string answer;
  char buffer[4096];
  for (;;) {
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) fuzz::fail("the receiver did not finish the connection");
    if (n <= 0) break;
    answer.append(buffer, static_cast<std::size_t>(n));
  }
  // Closed with a reset: this side closed its writing first, and a thousand connections a second
  // left in TIME_WAIT would use up the local ports within a minute.
  linger reset{.l_onoff = 1, .l_linger = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  ::close(fd);
  return answer;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::discard_logs();
  receiver = new Receiver;  // lives as long as the process
  auto started = receiver->runtime.block_on(
      er::start_receiver(receiver->runtime.executor(), std::make_shared<er::EventReceiverState>(), {.port = 0}));
  if (!started) fuzz::fail(started.error());
  receiver->task = std::move(*started);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string request(fuzz::text(data, size));
  // The seeds' bodies speak for the execution "e1".
  static const std::string token = er::execution_token("e1");
  for (std::size_t at = 0; (at = request.find("@TOKEN@", at)) != std::string::npos;) {
    request.replace(at, 7, token);
    at += token.size();
  }
  const std::string answer = exchange(receiver->task->port(), request);
  // An HTTP/1.0 request is answered in HTTP/1.0.
  if (!answer.empty() && !answer.starts_with("HTTP/1.1 ") && !answer.starts_with("HTTP/1.0 "))
    fuzz::fail("the receiver wrote something other than an answer: " + answer.substr(0, 200));
  return 0;
}
