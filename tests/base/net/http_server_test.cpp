#include "base/net/http_server.hpp"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <future>
#include <iterator>
#include <optional>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include <boost/asio/post.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/async/runtime.hpp"
#include "base/net/http_server_client.hpp"

namespace {

using base::net::HttpRequest;
using base::net::HttpResponse;
using boost::asio::awaitable;

awaitable<HttpResponse> echo(HttpRequest& r) {
  co_return HttpResponse::json(200, {{"method", r.method}, {"target", r.target}, {"size", r.body.size()}});
}
awaitable<HttpResponse> hello(HttpRequest&) { co_return HttpResponse::text(200, "hello"); }
// More than a loopback socket takes at once: the rest is written as the client reads. Made once,
// by doubling a 23-letter run, so that neither the handler nor the check spends its time on it.
const std::string& big_text() {
  static const std::string text = [] {
    constexpr std::size_t size = 8 << 20;
    std::string t;
    t.reserve(size);
    for (char c = 'a'; c < 'a' + 23; ++c) t += c;
    while (t.size() < size) t.append(t, 0, std::min(t.size(), size - t.size()));
    return t;
  }();
  return text;
}
// How long the client waits for each read of a large answer: only a guard against a hang, since a
// loaded machine may be slow to produce and write megabytes.
constexpr std::chrono::seconds kLargeAnswerReadLimit{120};
awaitable<HttpResponse> big(HttpRequest&) { co_return HttpResponse::text(200, big_text()); }
// An answer without a body, and one whose handler sets fields the framing owns.
awaitable<HttpResponse> no_content(HttpRequest&) { co_return HttpResponse::empty(204).with_header("x-kept", "1"); }
awaitable<HttpResponse> framed(HttpRequest&) {
  auto r = HttpResponse::text(299, "hello");
  r.with_header("Content-Length", "99").with_header("connection", "keep-alive").with_header("x-after", "2");
  co_return r;
}
awaitable<HttpResponse> throws(HttpRequest&) {
  throw std::runtime_error("handler broke");
  co_return HttpResponse::empty(200);
}

constexpr std::size_t kLimit = 64;

class HttpServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base::net::HttpRouter router;
    router.add({.path = "/text", .handlers = {{"GET", hello}}, .allow_origin = true});
    router.add({.path = "/echo", .handlers = {{"POST", echo}, {"PUT", echo}}, .body_limit = kLimit});
    router.add({.path = "/nobody", .handlers = {{"POST", echo}}});
    router.add({.path = "/throws", .handlers = {{"GET", throws}}});
    router.add({.path = "/big", .handlers = {{"GET", big}}});
    router.add({.path = "/none", .handlers = {{"GET", no_content}}});
    router.add({.path = "/framed", .handlers = {{"GET", framed}}});
    auto bound = base::net::HttpServer::bind(rt_.executor(), "127.0.0.1", 0, std::move(router),
                                             {.discard_limit = kLimit});
    ASSERT_TRUE(bound) << bound.error().text;
    server_ = std::move(*bound);
    server_->start();
  }

  base::async::Runtime rt_{{.workers = 2, .blocking = 1}};
  std::unique_ptr<base::net::HttpServer> server_;
};

TEST_F(HttpServerTest, RoutesMethodsAndFrameworkAnswers) {
  test_http::Client c(server_->port());
  auto r = c.request("GET", "/text?x=1");
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.body, "hello");
  EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8");

  r = c.request("HEAD", "/text");  // GET answers HEAD without the body
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.header("content-length"), "5");
  EXPECT_EQ(r.body, "");

  r = c.request("GET", "/missing");
  EXPECT_EQ(r.status, 404u);
  EXPECT_EQ(r.body, "");

  r = c.request("DELETE", "/echo");
  EXPECT_EQ(r.status, 405u);
  EXPECT_EQ(r.header("allow"), "POST, PUT");
  r = c.request("POST", "/text");
  EXPECT_EQ(r.header("allow"), "GET, HEAD");

  r = c.request("GET", "/throws");
  EXPECT_EQ(r.status, 500u);
  EXPECT_EQ(r.body, "handler broke");

  // Every answer above came over one kept-alive connection.
  r = c.request("POST", "/echo", "abc");
  EXPECT_EQ(nlohmann::json::parse(r.body), (nlohmann::json{{"method", "POST"}, {"target", "/echo"}, {"size", 3}}));
}

// The answers' exact bytes: status line, fields in the order they were set, blank line, body.
TEST_F(HttpServerTest, AnswersOnTheWire) {
  struct Case {
    std::string request;
    std::string answer;
  };
  const Case cases[] = {
      {"GET /text HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 200 OK\r\ncontent-type: text/plain; charset=utf-8\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello"},
      {"HEAD /text HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 200 OK\r\ncontent-type: text/plain; charset=utf-8\r\nContent-Length: 5\r\nConnection: close\r\n\r\n"},
      {"GET /missing HTTP/1.0\r\nHost: localhost\r\n\r\n", "HTTP/1.0 404 Not Found\r\nContent-Length: 0\r\n\r\n"},
      {"DELETE /echo HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 405 Method Not Allowed\r\nallow: POST, PUT\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"},
      {"GET /none HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 204 No Content\r\nx-kept: 1\r\nConnection: close\r\n\r\n"},
      {"GET /text HTTP/1.0\r\nHost: localhost\r\nConnection: keep-alive\r\n\r\nGET /text HTTP/1.0\r\nHost: localhost\r\n\r\n",
       "HTTP/1.0 200 OK\r\ncontent-type: text/plain; charset=utf-8\r\nContent-Length: 5\r\nConnection: keep-alive\r\n\r\nhello"
       "HTTP/1.0 200 OK\r\ncontent-type: text/plain; charset=utf-8\r\nContent-Length: 5\r\n\r\nhello"},
      // The framing's own fields replace the handler's, after the others; an unknown status has
      // no reason of its own.
      {"GET /framed HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 299 <unknown-status>\r\ncontent-type: text/plain; charset=utf-8\r\nx-after: 2\r\nContent-Length: 5\r\n"
       "Connection: close\r\n\r\nhello"},
      {"GET /text HTTP/1.1\r\n" + std::string(9000, 'x') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request.substr(0, 40));
    test_http::Client client(server_->port());
    client.send_raw(c.request);
    EXPECT_EQ(client.read_to_close(), c.answer);
  }
  const std::string& expected = big_text();
  test_http::Client client(server_->port(), kLargeAnswerReadLimit);
  auto r = client.request("GET", "/big");
  EXPECT_EQ(r.status, 200u);
  EXPECT_TRUE(r.body == expected) << "a large answer arrives whole, " << r.body.size() << " bytes";
  EXPECT_EQ(client.request("GET", "/text").body, "hello") << "and the connection goes on";
}

TEST_F(HttpServerTest, BodyLimitPerRoute) {
  {
    test_http::Client c(server_->port());
    auto r = c.request("POST", "/echo", std::string(kLimit, 'a'));
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(nlohmann::json::parse(r.body)["size"], kLimit);
  }
  {
    test_http::Client c(server_->port());
    auto r = c.request("POST", "/echo", std::string(kLimit + 1, 'a'));
    EXPECT_EQ(r.status, 413u);
    EXPECT_EQ(r.body, "Failed to buffer the request body: length limit exceeded");
    EXPECT_TRUE(c.closed_by_server());
  }
  {  // chunked within the limit: the chunks make one body
    test_http::Client c(server_->port());
    c.send_raw("POST /echo HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n"
               "3\r\nabc\r\n2;note=x\r\nde\r\n0\r\n\r\n");
    auto r = c.read();
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(nlohmann::json::parse(r.body)["size"], 5);
  }
  {  // chunked: the limit is met while reading
    test_http::Client c(server_->port());
    c.send_raw(fmt::format("POST /echo HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n"
                           "20\r\n{}\r\n21\r\n{}\r\n0\r\n\r\n",
                           std::string(32, 'a'), std::string(33, 'b')));
    auto r = c.read();
    EXPECT_EQ(r.status, 413u);
  }
  {  // a route that does not read the body still answers; the connection then closes
    test_http::Client c(server_->port());
    auto r = c.request("POST", "/nobody", std::string(kLimit + 1, 'a'));
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(nlohmann::json::parse(r.body)["size"], 0);
    EXPECT_TRUE(c.closed_by_server());
  }
  {  // ... and keeps the connection when the body is small
    test_http::Client c(server_->port());
    EXPECT_EQ(c.request("POST", "/nobody", "small").status, 200u);
    EXPECT_EQ(c.request("POST", "/nobody", "small").status, 200u);
  }
}

TEST_F(HttpServerTest, RefusesForeignHostsAndBrowserOrigins) {
  struct Case {
    std::string host;
    unsigned status;
  };
  for (const Case& k : std::vector<Case>{{"localhost", 200},
                                         {"LOCALHOST:8080", 200},
                                         {"127.0.0.1", 200},
                                         {"127.200.3.4:1", 200},
                                         {"[::1]:30680", 200},
                                         {"evil.example", 403},
                                         {"localhost.evil.example", 403},
                                         {"127.0.0.1.nip.io", 403},
                                         {"128.0.0.1", 403},
                                         {"[::2]", 403},
                                         {"localhost:", 403}}) {
    test_http::Client c(server_->port());
    auto r = c.request("POST", "/echo", "", {{"Host", k.host}});
    EXPECT_EQ(r.status, k.status) << k.host;
  }
  test_http::Client c(server_->port());
  auto r = c.request("POST", "/echo", "", {{"Origin", "https://example.com"}});
  EXPECT_EQ(r.status, 403u);
  EXPECT_EQ(nlohmann::json::parse(r.body)["error"], "cross-origin requests are not accepted");
  EXPECT_EQ(c.request("GET", "/text", "", {{"Origin", "https://example.com"}}).status, 200u);
  c.send_raw("GET /text HTTP/1.1\r\n\r\n");  // no Host at all
  EXPECT_EQ(c.read().status, 403u);
}

TEST(HttpServerOrigin, ARouteMayAcceptSomeBrowserRequests) {
  base::async::Runtime rt({.workers = 1, .blocking = 1});
  base::net::HttpRouter router;
  router.add({.path = "/x",
              .handlers = {{"GET", hello}, {"OPTIONS", hello}},
              .accepts_origin = [](const HttpRequest& r) { return r.method == "OPTIONS"; }});
  auto bound = base::net::HttpServer::bind(rt.executor(), "127.0.0.1", 0, std::move(router));
  ASSERT_TRUE(bound);
  (*bound)->start();
  test_http::Client c((*bound)->port());
  const std::pair<std::string, std::string> origin{"Origin", "https://example.com"};
  EXPECT_EQ(c.request("OPTIONS", "/x", "", {origin}).status, 200u);
  EXPECT_EQ(c.request("GET", "/x", "", {origin}).status, 403u);
  EXPECT_EQ(c.request("GET", "/x").status, 200u);
}

TEST_F(HttpServerTest, MalformedChunkedBodyIsAnswered400ThenClosed) {
  for (std::string_view size : {"zz", "-2", "2x", "ffffffffffffffffff"}) {
    for (std::string_view path : {"/echo", "/missing"}) {
      SCOPED_TRACE(fmt::format("{} {}", path, size));
      test_http::Client c(server_->port());
      c.send_raw(fmt::format("POST {} HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n{}\r\nab\r\n0\r\n\r\n",
                             path, size));
      EXPECT_EQ(c.read().status, path == "/echo" ? 400u : 404u);
      EXPECT_TRUE(c.closed_by_server());
    }
  }
}

TEST_F(HttpServerTest, TwoHostHeadersAre400) {
  for (auto second : {"localhost", "evil.example"}) {
    SCOPED_TRACE(second);
    test_http::Client c(server_->port());
    c.send_raw(fmt::format("GET /text HTTP/1.1\r\nHost: 127.0.0.1\r\nHost: {}\r\n\r\n", second));
    EXPECT_EQ(c.read().status, 400u);
    EXPECT_TRUE(c.closed_by_server());
  }
}

// Waits (bounded) until the server has `open` connections of which `idle` wait for a request.
void wait_connections(const base::net::HttpServer& server, std::size_t open, std::size_t idle) {
  const auto until = std::chrono::steady_clock::now() + peers::kWaitTimeout;
  while (server.open_connections() != open || server.idle_connections() != idle) {
    if (std::chrono::steady_clock::now() > until) throw peers::WaitTimeout("connections did not settle");
    std::this_thread::yield();
  }
}

TEST(HttpServerCap, BeyondTheCapTheOldestIdleConnectionMakesRoom) {
  base::async::Runtime rt({.workers = 2, .blocking = 1});
  base::net::HttpRouter router;
  router.add({.path = "/health", .handlers = {{"GET", hello}}});
  auto bound = base::net::HttpServer::bind(rt.executor(), "127.0.0.1", 0, std::move(router), {.max_connections = 3});
  ASSERT_TRUE(bound);
  auto& server = **bound;
  server.start();

  std::vector<std::unique_ptr<test_http::Client>> held;
  for (int i = 0; i < 3; ++i) {
    held.push_back(std::make_unique<test_http::Client>(server.port()));
    EXPECT_EQ(held.back()->request("GET", "/health").status, 200u);
    wait_connections(server, held.size(), held.size());
  }
  // At the cap, a new request is still answered: the longest idle connection is closed for it.
  test_http::Client fresh(server.port());
  EXPECT_EQ(fresh.request("GET", "/health").status, 200u);
  EXPECT_TRUE(held[0]->closed_by_server());
  EXPECT_EQ(held[1]->request("GET", "/health").status, 200u);

  // With every connection in the middle of a request, the newcomer is the one refused and every
  // request goes on. Several rounds: each catches the server while it starts new connections.
  held.clear();
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(fmt::format("round {}", round));
    wait_connections(server, 1, 1);
    held.push_back(std::make_unique<test_http::Client>(server.port()));
    held.push_back(std::make_unique<test_http::Client>(server.port()));
    for (auto* c : {held[0].get(), held[1].get(), &fresh}) c->send_raw("GET /health HTTP/1.1\r\n");
    wait_connections(server, 3, 0);
    test_http::Client refused(server.port());
    EXPECT_TRUE(refused.closed_by_server());
    for (auto* c : {held[0].get(), held[1].get(), &fresh}) {
      c->send_raw("Host: localhost\r\n\r\n");
      EXPECT_EQ(c->read().status, 200u);
    }
    held.clear();
  }
}

// Connections stalled in the middle of a request (another local user holding the table with
// half-sent heads) do not lock the others out: at the cap, with nobody idle, a peer over its
// stalled limit loses the connection that has been reading longest.
TEST(HttpServerCap, StalledReadersOfOnePeerMakeRoom) {
  base::async::Runtime rt({.workers = 2, .blocking = 1});
  base::net::HttpRouter router;
  router.add({.path = "/health", .handlers = {{"GET", hello}}});
  auto bound = base::net::HttpServer::bind(rt.executor(), "127.0.0.1", 0, std::move(router),
                                           {.max_connections = 4, .max_stalled_per_peer = 2});
  ASSERT_TRUE(bound);
  auto& server = **bound;
  server.start();

  std::vector<std::unique_ptr<test_http::Client>> stalled;
  // Each one is reading before the next connects, so they began reading in this order.
  auto stall = [&](std::size_t open) {
    stalled.push_back(std::make_unique<test_http::Client>(server.port()));
    stalled.back()->send_raw("GET /health HTTP/1.1\r\n");
    wait_connections(server, open, 0);
  };
  for (std::size_t i = 1; i <= 3; ++i) stall(i);
  for (std::size_t round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    stall(4);
    {
      test_http::Client fresh(server.port());
      EXPECT_EQ(fresh.request("GET", "/health").status, 200u);
      EXPECT_TRUE(stalled[round]->closed_by_server());
    }
    wait_connections(server, 3, 0);
  }
  // The stalled connections not closed still finish their requests.
  for (std::size_t i = 3; i < stalled.size(); ++i) {
    stalled[i]->send_raw("Host: localhost\r\n\r\n");
    EXPECT_EQ(stalled[i]->read().status, 200u);
  }
}

// The owner of a loopback client socket, as the server tells peers apart: found in the kernel's
// own table for a real connection, and in both table formats.
TEST(HttpServerCap, SocketOwnersAreReadFromTheTcpTable) {
  base::async::Runtime rt({.workers = 1, .blocking = 1});
  base::net::HttpRouter router;
  auto bound = base::net::HttpServer::bind(rt.executor(), "127.0.0.1", 0, std::move(router));
  ASSERT_TRUE(bound);
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_port = htons((*bound)->port());
  server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&server), sizeof server), 0);
  sockaddr_in own{};
  socklen_t own_size = sizeof own;
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&own), &own_size), 0);
  std::ifstream in("/proc/net/tcp");
  const std::string table{std::istreambuf_iterator<char>(in), {}};
  EXPECT_EQ(base::net::tcp_socket_owner_in(table, "127.0.0.1", ntohs(own.sin_port), "127.0.0.1", (*bound)->port()),
            ::geteuid());
  ::close(fd);

  const std::string rows =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      "   0: 0100007F:C350 0100007F:1F90 01 00000000:00000000 00:00000000 00000000  1001        0 1 1\n"
      "   1: 00000000000000000000000001000000:C351 00000000000000000000000001000000:1F90 01 00000000:00000000 "
      "00:00000000 00000000  1002        0 2 1\n"
      "   2: garbage\n";
  EXPECT_EQ(base::net::tcp_socket_owner_in(rows, "127.0.0.1", 50000, "127.0.0.1", 8080), 1001u);
  EXPECT_EQ(base::net::tcp_socket_owner_in(rows, "::1", 50001, "::1", 8080), 1002u);
  EXPECT_EQ(base::net::tcp_socket_owner_in(rows, "127.0.0.1", 50001, "127.0.0.1", 8080), std::nullopt);
  EXPECT_EQ(base::net::tcp_socket_owner_in(rows, "not an address", 1, "127.0.0.1", 8080), std::nullopt);
}

// Connections are served in turn on the given executors, each request's handler on its
// connection's: here the runtime's two lanes, each a thread of its own.
TEST(HttpServerLanes, ConnectionsAreServedInTurnOnTheGivenExecutors) {
  base::async::Runtime rt({.workers = 2, .blocking = 1, .lanes = 2});
  std::vector<std::thread::id> lane_threads;
  for (const auto& lane : rt.lanes()) {
    std::promise<std::thread::id> where;
    boost::asio::post(lane, [&] { where.set_value(std::this_thread::get_id()); });
    lane_threads.push_back(where.get_future().get());
  }
  std::mutex mutex;
  std::vector<std::thread::id> served;
  base::net::HttpRouter router;
  router.add({.path = "/where", .handlers = {{"GET", [&](HttpRequest&) -> awaitable<HttpResponse> {
                                                {
                                                  std::lock_guard lock(mutex);
                                                  served.push_back(std::this_thread::get_id());
                                                }
                                                co_return HttpResponse::text(200, "here");
                                              }}}});
  auto bound = base::net::HttpServer::bind(rt.executor(), "127.0.0.1", 0, std::move(router),
                                           {.connection_executors = rt.lanes()});
  ASSERT_TRUE(bound) << bound.error().text;
  (*bound)->start();
  for (int c = 0; c < 4; ++c) {
    test_http::Client client((*bound)->port());
    for (int i = 0; i < 3; ++i) EXPECT_EQ(client.request("GET", "/where").status, 200u);
  }
  std::lock_guard lock(mutex);
  ASSERT_EQ(served.size(), 12u);
  for (std::size_t i = 0; i < served.size(); ++i) EXPECT_EQ(served[i], lane_threads[(i / 3) % 2]) << i;
}

TEST(HttpServerHost, LoopbackNames) {
  for (std::string_view ok : {"localhost", "localhost.", "LocalHost:1", "127.0.0.1", "127.0.0.1:8080", "127.0.0.10:1",
                              "127.255.255.255:65535", "[::1]", "[::1]:80"}) {
    EXPECT_TRUE(base::net::is_loopback_host(ok)) << ok;
  }
  for (std::string_view bad : {"", "127.0.0", "127.0.0.256", "127.0.0.1:x", "127.0.0.1:", "127.0.0.1x",
                               "127.0.0.1:1234567", "[::1", "[::1]x", "::1", "0.0.0.0", "127.0.0.01.2",
                               "localhost:123456"}) {
    EXPECT_FALSE(base::net::is_loopback_host(bad)) << bad;
  }
  // A long name is none of them, whatever it starts with.
  EXPECT_FALSE(base::net::is_loopback_host("localhost" + std::string(100, '.')));
  EXPECT_FALSE(base::net::is_loopback_host("127.0.0.1:" + std::string(100, '1')));
}

TEST_F(HttpServerTest, StopClosesConnectionsAndReleasesThePort) {
  test_http::Client c(server_->port());
  EXPECT_EQ(c.request("GET", "/text").status, 200u);
  std::uint16_t port = server_->port();
  auto closed = server_->stop();
  ASSERT_EQ(closed.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_TRUE(c.closed_by_server());
  auto again = base::net::HttpServer::bind(rt_.executor(), "127.0.0.1", port, base::net::HttpRouter{});
  EXPECT_TRUE(again) << again.error().text;
}

TEST(HttpServerBind, AddressInUseIsReported) {
  base::async::Runtime rt({.workers = 1, .blocking = 1});
  auto first = base::net::HttpServer::bind(rt.executor(), "127.0.0.1", 0, {});
  ASSERT_TRUE(first);
  auto second = base::net::HttpServer::bind(rt.executor(), "127.0.0.1", (*first)->port(), {});
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().address_in_use);
  EXPECT_EQ(second.error().text, "Address already in use (os error 98)");
  auto bad = base::net::HttpServer::bind(rt.executor(), "192.0.2.1", 0, {});  // not this machine's
  ASSERT_FALSE(bad);
  EXPECT_FALSE(bad.error().address_in_use);
  EXPECT_EQ(bad.error().text, "Cannot assign requested address (os error 99)");
}

}  // namespace
