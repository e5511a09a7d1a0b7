#include "base/net/http.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <nlohmann/json.hpp>

#include "base/net/sse.hpp"
#include "peers/refused_port.hpp"
#include "test_server.hpp"

namespace base::net {
namespace {

using namespace net_test;
using namespace std::chrono_literals;
using Result = std::expected<Response, Error>;

// A JSON description of what arrived.
std::string describe(const http::request<http::string_body>& req) {
  nlohmann::json seen;
  seen["method"] = std::string(req.method_string());
  seen["target"] = std::string(req.target());
  seen["body"] = req.body();
  for (const auto& f : req) {
    std::string name(f.name_string());
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    seen["headers"][name] = std::string(f.value());
  }
  return seen.dump();
}

// Answers every request with the description of what arrived.
asio::awaitable<void> echo(Plain& s) {
  beast::flat_buffer buffer;
  auto req = co_await read_request(s, buffer);
  if (req) co_await respond(s, 201, describe(*req), "X-Reply", "yes");
}

std::string sha256_hex(std::string_view data) {
  unsigned char md[32];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  std::string out;
  for (unsigned i = 0; i < len; ++i) out += fmt::format("{:02x}", md[i]);
  return out;
}

struct TempDir {
  TempDir() {
    path = std::filesystem::temp_directory_path() / fmt::format("korvel-net-{}-{}", ::getpid(), counter++);
    std::filesystem::create_directories(path);
  }
  ~TempDir() { std::filesystem::remove_all(path); }
  std::filesystem::path path;
  static inline int counter = 0;
};

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(NetHttp, SendsRequestAndReadsResponse) {
  Server server(echo);
  auto r = run(request_json("POST", server.url("http", "/api/v1/things?x=1"), R"({"a":1})", "tok123"));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->status, 201);
  EXPECT_EQ(r->reason, "Created");
  EXPECT_EQ(r->header("x-reply").value_or(""), "yes");
  auto seen = nlohmann::json::parse(r->body);
  EXPECT_EQ(seen["method"], "POST");
  EXPECT_EQ(seen["target"], "/api/v1/things?x=1");
  EXPECT_EQ(seen["body"], R"({"a":1})");
  EXPECT_EQ(seen["headers"]["authorization"], "Bearer tok123");
  EXPECT_EQ(seen["headers"]["content-type"], "application/json");
  EXPECT_EQ(seen["headers"]["content-length"], "7");
  EXPECT_EQ(seen["headers"]["host"], fmt::format("127.0.0.1:{}", server.port()));
}

TEST(NetHttp, AnyStatusIsAResponse) {
  Server server([](Plain& s) -> asio::awaitable<void> {
    beast::flat_buffer b;
    if (co_await read_request(s, b)) co_await respond(s, 503, "busy");
  });
  auto r = run(request("GET", server.url("http", "/")));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 503);
  EXPECT_EQ(r->body, "busy");
  EXPECT_FALSE(r->ok());
}

TEST(NetHttp, BasicAuthFromHelperAndFromAddress) {
  EXPECT_EQ(basic_auth("user", "pass"), "Basic dXNlcjpwYXNz");
  Server server(echo);
  auto url = fmt::format("http://agent:s%3Acret@127.0.0.1:{}/", server.port());
  auto r = run(request("GET", url));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(nlohmann::json::parse(r->body)["headers"]["authorization"], basic_auth("agent", "s:cret"));
}

TEST(NetHttp, BodyOverTheLimitFails) {
  Server server([](Plain& s) -> asio::awaitable<void> {
    beast::flat_buffer b;
    if (co_await read_request(s, b)) co_await respond(s, 200, std::string(1000, 'x'));
  });
  RequestOptions options;
  options.max_body_bytes = 100;
  auto r = run(request("GET", server.url("http"), {}, {}, options));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::TooLarge);
}

TEST(NetHttp, SilentServerHitsTheTimeLimit) {
  Server server([](Plain& s) { return hold_open(s); });
  RequestOptions options;
  options.timeout = 100ms;
  auto r = run(request("GET", server.url("http"), {}, {}, options));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::Timeout);
  EXPECT_EQ(r.error().message, "request timed out after 100 ms");
}

TEST(NetHttp, ClassifiesFailuresBeforeTheExchange) {
  peers::RefusedPort closed;
  auto refused = run(request("GET", fmt::format("http://127.0.0.1:{}/", closed.port())));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ErrorKind::Connect);

  auto bad_url = run(request("GET", "not a url"));
  ASSERT_FALSE(bad_url);
  EXPECT_EQ(bad_url.error().kind, ErrorKind::InvalidUrl);

  Server server(echo);
  auto injected = run(request("GET", server.url("http"), {{"Authorization", "Bearer x\r\nX-Evil: 1"}}));
  ASSERT_FALSE(injected);
  EXPECT_EQ(injected.error().kind, ErrorKind::InvalidRequest);
  EXPECT_EQ(injected.error().message, "invalid value for header `Authorization`");  // the value stays out
  auto bad_method = run(request("GE T", server.url("http")));
  ASSERT_FALSE(bad_method);
  EXPECT_EQ(bad_method.error().kind, ErrorKind::InvalidRequest);
  EXPECT_EQ(server.accepted(), 0);
}

TEST(NetHttp, CancellationAbortsAHangingRequestAtOnce) {
  asio::cancellation_signal signal;
  std::optional<asio::any_io_executor> client;
  Server server([&](Plain& s) -> asio::awaitable<void> {
    beast::flat_buffer b;
    if (co_await read_request(s, b)) {
      asio::post(*client, [&] { signal.emit(asio::cancellation_type::terminal); });
      co_await hold_open(s);
    }
  });
  auto r = run([&]() -> asio::awaitable<Result> {
    client = co_await asio::this_coro::executor;
    RequestOptions options;
    options.timeout = 60s;  // the run guard (10 s) fails the test if cancellation does not act
    co_return co_await asio::co_spawn(*client, request("GET", server.url("http"), {}, {}, options),
                                      asio::bind_cancellation_slot(signal.slot(), asio::use_awaitable));
  }());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::Cancelled);
}

TEST(NetHttp, RedirectsAreFollowedOnlyWhenAsked) {
  Server other(echo);
  Server server([&](Plain& s) -> asio::awaitable<void> {
    beast::flat_buffer b;
    auto req = co_await read_request(s, b);
    if (!req) co_return;
    if (req->target() == "/start") co_await respond(s, 302, "", "Location", "/landing");
    else if (req->target() == "/see-other") co_await respond(s, 303, "", "Location", "/landing");
    else if (req->target() == "/away") co_await respond(s, 307, "", "Location", other.url("http", "/there"));
    else co_await respond(s, 201, describe(*req));
  });
  auto stay = run(request("GET", server.url("http", "/start")));
  ASSERT_TRUE(stay);
  EXPECT_EQ(stay->status, 302);

  RequestOptions follow;
  follow.max_redirects = 3;
  auto moved = run(request("GET", server.url("http", "/start"), {}, {}, follow));
  ASSERT_TRUE(moved) << moved.error().message;
  EXPECT_EQ(moved->status, 201);
  EXPECT_EQ(moved->url, server.url("http", "/landing"));

  auto see_other = run(request("POST", server.url("http", "/see-other"), {{"Content-Type", "text/plain"}}, "data", follow));
  ASSERT_TRUE(see_other);
  auto seen = nlohmann::json::parse(see_other->body);
  EXPECT_EQ(seen["method"], "GET");
  EXPECT_EQ(seen["body"], "");

  // Credentials stay with their origin.
  auto away = run(request("GET", server.url("http", "/away"), {{"Authorization", "Bearer secret"}, {"X-Keep", "1"}}, {}, follow));
  ASSERT_TRUE(away);
  auto there = nlohmann::json::parse(away->body);
  EXPECT_EQ(there["target"], "/there");
  EXPECT_FALSE(there["headers"].contains("authorization"));
  EXPECT_EQ(there["headers"]["x-keep"], "1");
}

// ---- downloads ----

asio::awaitable<void> serve_bytes(Plain& s, const std::string& data, bool with_length, std::size_t send = std::string::npos) {
  beast::flat_buffer b;
  if (!co_await read_request(s, b)) co_return;
  std::string head = "HTTP/1.1 200 OK\r\nConnection: close\r\n";
  if (with_length) head += fmt::format("Content-Length: {}\r\n", data.size());
  co_await write_raw(s, head + "\r\n");
  const std::size_t n = std::min(send, data.size());
  for (std::size_t i = 0; i < n; i += 40'000) co_await write_raw(s, std::string_view(data).substr(i, std::min<std::size_t>(40'000, n - i)));
  s.socket().shutdown(tcp::socket::shutdown_send);
}

std::string test_bytes(std::size_t n) {
  std::string out(n, '\0');
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>((i * 131 + i / 7) & 0xff);
  return out;
}

TEST(NetHttp, DownloadsToAFileWithProgressAndDigest) {
  const std::string data = test_bytes(300'000);
  Server server([&](Plain& s) { return serve_bytes(s, data, true); });
  TempDir dir;
  std::vector<std::pair<std::uint64_t, std::optional<std::uint64_t>>> calls;
  auto r = run(download(server.url("http", "/model.bin"), dir.path / "model.partial", {},
                        [&](std::uint64_t done, std::optional<std::uint64_t> total) { calls.emplace_back(done, total); }));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->bytes, data.size());
  EXPECT_EQ(r->sha256, sha256_hex(data));
  EXPECT_EQ(read_file(dir.path / "model.partial"), data);
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back(), std::make_pair(std::uint64_t{300'000}, std::optional<std::uint64_t>(300'000)));
  for (std::size_t i = 1; i < calls.size(); ++i) EXPECT_GT(calls[i].first, calls[i - 1].first);
  EXPECT_EQ(std::filesystem::status(dir.path / "model.partial").permissions() & std::filesystem::perms::group_all,
            std::filesystem::perms::none);
}

TEST(NetHttp, DownloadWithoutLengthHasNoTotal) {
  const std::string data = test_bytes(50'000);
  Server server([&](Plain& s) { return serve_bytes(s, data, false); });
  TempDir dir;
  std::optional<std::uint64_t> last_total = 1;
  auto r = run(download(server.url("http"), dir.path / "f", {}, [&](std::uint64_t, std::optional<std::uint64_t> t) { last_total = t; }));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->sha256, sha256_hex(data));
  EXPECT_EQ(last_total, std::nullopt);
}

TEST(NetHttp, DownloadFailures) {
  const std::string data = test_bytes(100'000);
  TempDir dir;
  DownloadOptions limited;
  limited.max_bytes = 10'000;
  {
    SCOPED_TRACE("announced length over the limit: nothing written");
    Server server([&](Plain& s) { return serve_bytes(s, data, true); });
    auto r = run(download(server.url("http"), dir.path / "a", limited));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::TooLarge);
    EXPECT_FALSE(std::filesystem::exists(dir.path / "a"));
  }
  {
    SCOPED_TRACE("unannounced length over the limit");
    Server server([&](Plain& s) { return serve_bytes(s, data, false); });
    auto r = run(download(server.url("http"), dir.path / "b", limited));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::TooLarge);
    EXPECT_LE(std::filesystem::file_size(dir.path / "b"), 10'000u);
  }
  {
    SCOPED_TRACE("error status");
    Server server([](Plain& s) -> asio::awaitable<void> {
      beast::flat_buffer b;
      if (co_await read_request(s, b)) co_await respond(s, 404, "no such model");
    });
    auto r = run(download(server.url("http"), dir.path / "c"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::HttpStatus);
    EXPECT_EQ(r.error().http_status, 404);
    EXPECT_EQ(r.error().message, "HTTP 404 Not Found");
    EXPECT_FALSE(std::filesystem::exists(dir.path / "c"));
  }
  {
    SCOPED_TRACE("connection lost half way");
    Server server([&](Plain& s) { return serve_bytes(s, data, true, 30'000); });
    auto r = run(download(server.url("http"), dir.path / "d"));
    ASSERT_FALSE(r);
  }
  {
    SCOPED_TRACE("stalled body hits the idle limit");
    Server server([&](Plain& s) -> asio::awaitable<void> {
      beast::flat_buffer b;
      if (!co_await read_request(s, b)) co_return;
      co_await write_raw(s, "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc");
      co_await hold_open(s);
    });
    DownloadOptions idle;
    idle.idle_timeout = 100ms;
    auto r = run(download(server.url("http"), dir.path / "e", idle));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::Timeout);
  }
}

// ---- streamed responses and server-sent events ----

TEST(NetHttp, ServerSentEventsArriveWhileTheStreamIsOpen) {
  // The server sends its second event only after the client has seen the first one.
  Server server([&](Plain& s) -> asio::awaitable<void> {
    beast::flat_buffer b;
    if (!co_await read_request(s, b)) co_return;
    co_await write_raw(s, "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n");
    co_await write_raw(s, "17\r\nevent: hello\ndata: one\n\r\n");
    co_await write_raw(s, "1\r\n\n\r\n");
    co_await server.wait_gate();
    co_await write_raw(s, "11\r\nid: 2\r\ndata: a\r\nd\r\n");
    co_await write_raw(s, "a\r\nata: b\r\n\r\n\r\n0\r\n\r\n");
  });
  using Events = std::vector<SseEvent>;
  auto events = run([&]() -> asio::awaitable<std::expected<Events, Error>> {
    Headers accept{{"Accept", "text/event-stream"}};
    auto opened = co_await open_stream("GET", server.url("http", "/events"), accept);
    if (!opened) co_return std::unexpected(opened.error());
    EXPECT_EQ(opened->status(), 200);
    EXPECT_EQ(opened->header("content-type").value_or(""), "text/event-stream");
    SseReader reader(std::move(*opened));
    Events out;
    for (;;) {
      auto e = co_await reader.next();
      if (!e) co_return std::unexpected(e.error());
      if (!*e) break;
      out.push_back(**e);
      if (out.size() == 1) server.open_gate();
    }
    co_return out;
  }());
  ASSERT_TRUE(events) << events.error().message;
  EXPECT_EQ(*events, (Events{{"hello", "one", "", {}}, {"message", "a\nb", "2", {}}}));
}

TEST(NetHttp, StreamIdleLimitAndCallbackReader) {
  Server server([&](Plain& s) -> asio::awaitable<void> {
    beast::flat_buffer b;
    if (!co_await read_request(s, b)) co_return;
    co_await write_raw(s, "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n\r\ndata: 1\n\ndata: 2\n\n");
    co_await hold_open(s);
  });
  StreamOptions options;
  options.idle_timeout = 100ms;
  auto r = run([&]() -> asio::awaitable<std::expected<std::vector<std::string>, Error>> {
    auto opened = co_await open_stream("GET", server.url("http"), {}, {}, options);
    if (!opened) co_return std::unexpected(opened.error());
    std::vector<std::string> seen;
    auto done = co_await read_events(*opened, [&](const SseEvent& e) {
      seen.push_back(e.data);
      return true;
    });
    EXPECT_FALSE(done);
    if (!done) {
      EXPECT_EQ(done.error().kind, ErrorKind::Timeout);
    }
    co_return seen;
  }());
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (std::vector<std::string>{"1", "2"}));
}

}  // namespace
}  // namespace base::net
