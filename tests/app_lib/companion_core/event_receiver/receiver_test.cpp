#include "app_lib/companion_core/event_receiver/server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "peers/held_process.hpp"
#include "peers/log_capture.hpp"
#include <nlohmann/json.hpp>

#include "base/async/runtime.hpp"
#include "base/async/test_loop.hpp"
#include "base/log.hpp"
#include "base/net/http_server_client.hpp"
#include "app_lib/companion_core/event_receiver/held_address.hpp"
#include "app_lib/lib/commands/command_test_app.hpp"
#include "app_lib/companion_core/event_receiver/token.hpp"

extern char** environ;

namespace {

namespace er = app_lib::companion_core::event_receiver;
using base::net::HttpRequest;
using base::net::HttpResponse;
using boost::asio::awaitable;
using namespace std::chrono_literals;

using peers::LogCapture;
using peers::Logged;

// A route that reads the body (as /events will), for the body limit and the token guard.
awaitable<HttpResponse> body_size(const std::shared_ptr<er::EventReceiverState>&, HttpRequest& r) {
  auto json = er::json_body(r);
  if (!json) co_return json.error();
  co_return HttpResponse::json(200, {{"size", r.body.size()}, {"status", "ok"}});
}

std::vector<er::ReceiverRoute> test_routes() {
  er::ReceiverRoute guarded;
  for (auto& row : er::route_table()) {
    if (row.path == "/desktop") guarded = row;
  }
  guarded.path = "/test-guarded";
  guarded.handler = body_size;
  return {{.path = "/test-body", .method = "POST", .reads_body = true, .handler = body_size}, guarded};
}

class ReceiverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    er::ReceiverOptions options{.port = 0, .extra_routes = test_routes()};
    auto started = rt_.block_on(er::start_receiver(rt_.executor(), std::make_shared<er::EventReceiverState>(),
                                                   std::move(options)));
    ASSERT_TRUE(started) << started.error();
    task_ = std::move(*started);
  }
  std::uint16_t port() const { return task_->port(); }

  LogCapture logs_;
  base::async::Runtime rt_{{.workers = 2, .blocking = 1}};
  std::unique_ptr<er::ServeTask> task_;
};

TEST_F(ReceiverTest, HealthAnswers) {
  EXPECT_TRUE(logs_.has(base::log::Level::Info, er::kLogTarget,
                        fmt::format("Event receiver listening on 127.0.0.1:{}", port())));
  test_http::Client c(port());
  auto r = c.request("GET", "/health");
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.body, R"({"status":"ok"})");
  EXPECT_EQ(r.header("content-type"), "application/json");
  EXPECT_EQ(r.header("access-control-allow-origin"), "*");

  r = c.request("HEAD", "/health");
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.header("content-length"), "15");

  r = c.request("OPTIONS", "/health");
  EXPECT_EQ(r.status, 204u);
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(r.header("content-length"), std::nullopt);
  EXPECT_EQ(r.header("access-control-allow-origin"), "*");
  EXPECT_EQ(r.header("access-control-allow-methods"), "POST, GET, OPTIONS");
  EXPECT_EQ(r.header("access-control-allow-headers"), "content-type");

  r = c.request("POST", "/health");
  EXPECT_EQ(r.status, 405u);
  EXPECT_EQ(r.header("allow"), "GET, HEAD, OPTIONS");

  // A web page may ask whether the receiver is there, and only that.
  r = c.request("GET", "/health", "", {{"Origin", "https://app.example"}});
  EXPECT_EQ(r.status, 200u);
  r = c.request("OPTIONS", "/health", "", {{"Origin", "https://app.example"}});
  EXPECT_EQ(r.status, 204u);
}

TEST_F(ReceiverTest, WakeAndUnmountedRoutes) {
  test_http::Client c(port());
  for (std::string body : {"", "anything", "{\"x\":1}"}) {
    auto r = c.request("POST", "/wake", body);
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.body, R"({"action":"noop","status":"ok"})");
    EXPECT_EQ(r.header("access-control-allow-origin"), "*");
  }
  auto r = c.request("OPTIONS", "/wake");
  EXPECT_EQ(r.status, 204u);
  EXPECT_EQ(r.header("access-control-allow-methods"), "POST, GET, OPTIONS");
  EXPECT_EQ(c.request("GET", "/wake").status, 405u);

  for (std::string path : {"/nope", "/browser/extra"}) {
    r = c.request("POST", path, "{}", {{"content-type", "application/json"}});
    EXPECT_EQ(r.status, 404u) << path;
    EXPECT_EQ(r.body, "") << path;
  }
  // No preflight on /events: it is no route for web pages.
  r = c.request("OPTIONS", "/events");
  EXPECT_EQ(r.status, 405u);
  EXPECT_EQ(r.header("allow"), "POST");
}

// A web page may find and wake the program and send preflights; anything else it sends needs the
// desktop token. The Host check holds for every request.
TEST_F(ReceiverTest, CrossOriginRequests) {
  using Headers = std::vector<std::pair<std::string, std::string>>;
  const std::pair<std::string, std::string> origin{"Origin", "https://evil.example"};
  const std::pair<std::string, std::string> json{"content-type", "application/json"};
  const std::pair<std::string, std::string> token{"x-korvel-desktop-token", er::execution_token("exec-a")};
  const std::pair<std::string, std::string> wrong{"x-korvel-desktop-token", std::string(32, '0')};
  struct Case {
    std::string method, path;
    Headers headers;
    unsigned status;
  };
  const Case cases[] = {
      {"GET", "/health", {origin}, 200},
      {"POST", "/wake", {origin}, 200},
      {"OPTIONS", "/wake", {origin}, 204},
      {"OPTIONS", "/health", {origin}, 204},
      {"OPTIONS", "/test-guarded", {origin}, 204},  // the preflight of a guarded route
      {"POST", "/test-guarded", {origin, json}, 403},
      {"POST", "/test-guarded", {origin, json, wrong}, 403},
      {"POST", "/test-guarded", {origin, json, token}, 200},
      {"POST", "/test-body", {origin, json}, 403},
      {"POST", "/test-body", {origin, json, token}, 200},
      {"POST", "/test-body", {json}, 200},
      {"GET", "/health", {origin, {"Host", "attacker.example:30680"}}, 403},
      {"GET", "/health", {{"Host", "attacker.example:30680"}}, 403},
      {"POST", "/test-guarded", {origin, json, token, {"Host", "attacker.example"}}, 403},
      {"GET", "/health", {{"Host", "localhost:30680"}}, 200},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(fmt::format("{} {} with {} headers", k.method, k.path, k.headers.size()));
    test_http::Client c(port());
    auto r = c.request(k.method, k.path, k.method == "POST" ? "{}" : "", k.headers);
    EXPECT_EQ(r.status, k.status);
    if (k.status == 403 && k.path != "/health" && k.headers.size() < 4) {
      EXPECT_EQ(nlohmann::json::parse(r.body)["error"], "cross-origin requests are not accepted");
    }
  }
}

// A question reaches the user as the companion's own: only a holder of the desktop token may ask.
TEST_F(ReceiverTest, QuestionsRequireTheDesktopToken) {
  const std::pair<std::string, std::string> json{"content-type", "application/json"};
  const std::pair<std::string, std::string> token{"x-korvel-desktop-token", er::execution_token("ex")};
  const std::string body = R"({"execution_id":"ex","question":"Deploy?"})";
  test_http::Client c(port());
  auto r = c.request("POST", "/questions", body, {json});
  EXPECT_EQ(r.status, 401u);
  EXPECT_EQ(r.body, R"({"error":"questions require the companion's token"})");
  EXPECT_TRUE(logs_.has(base::log::Level::Warn, er::kLogTarget, "questions: refused a request without a valid token"));
  r = c.request("POST", "/questions", body, {json, {"x-korvel-desktop-token", std::string(32, '0')}});
  EXPECT_EQ(r.status, 401u);
  r = c.request("POST", "/questions", body, {json, token, {"Origin", "https://app.example"}});
  EXPECT_EQ(r.status, 403u);
  EXPECT_EQ(nlohmann::json::parse(r.body)["error"], "Browser requests are not allowed");
  // With the token the question is taken; no runner runs a turn that could wait for it.
  r = c.request("POST", "/questions", body, {json, token});
  EXPECT_EQ(r.status, 400u);
  EXPECT_EQ(nlohmann::json::parse(r.body)["error"].get<std::string>().substr(0, 38), "No active Korvel turn can wait for thi");
}

TEST_F(ReceiverTest, BodyLimitIsOneMebibyte) {
  const std::pair<std::string, std::string> json{"content-type", "application/json"};
  std::string exact = "\"" + std::string(er::kBodyLimit - 2, 'a') + "\"";
  ASSERT_EQ(exact.size(), 1'048'576u);
  {
    test_http::Client c(port());
    auto r = c.request("POST", "/test-body", exact, {json});
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(nlohmann::json::parse(r.body)["size"], 1'048'576);
    EXPECT_EQ(c.request("POST", "/test-body", "{}", {json}).status, 200u);  // still kept alive
  }
  {
    test_http::Client c(port());
    auto r = c.request("POST", "/test-body", exact + " ", {json});
    EXPECT_EQ(r.status, 413u);
    EXPECT_EQ(r.body, "Failed to buffer the request body: length limit exceeded");
  }
  {  // the limit comes before the token check
    test_http::Client c(port());
    EXPECT_EQ(c.request("POST", "/test-guarded", exact + " ", {json}).status, 413u);
  }
}

TEST_F(ReceiverTest, JsonBodyAnswers) {
  test_http::Client c(port());
  auto r = c.request("POST", "/test-body", "{}");
  EXPECT_EQ(r.status, 415u);
  EXPECT_EQ(r.body, "Expected request with `Content-Type: application/json`");
  r = c.request("POST", "/test-body", "{nope", {{"content-type", "application/json; charset=utf-8"}});
  EXPECT_EQ(r.status, 400u);
  EXPECT_TRUE(r.body.starts_with("Failed to parse the request body as JSON")) << r.body;
  EXPECT_EQ(c.request("POST", "/test-body", "[1]", {{"content-type", "application/vnd.x+json"}}).status, 200u);

  // One nesting limit for every body; brackets inside strings do not count.
  const std::pair<std::string, std::string> json{"content-type", "application/json"};
  auto nested = [](std::size_t n) { return std::string(n, '[') + std::string(n, ']'); };
  EXPECT_EQ(c.request("POST", "/test-body", nested(er::kMaxBodyNesting), {json}).status, 200u);
  EXPECT_EQ(c.request("POST", "/test-body", "[\"" + std::string(5000, '[') + "\"]", {json}).status, 200u);
  for (std::string body : {nested(er::kMaxBodyNesting + 1), nested(100'000), "{\"a\":\n" + nested(er::kMaxBodyNesting + 1) + "}"}) {
    r = c.request("POST", "/test-body", body, {json});
    EXPECT_EQ(r.status, 400u);
    EXPECT_TRUE(r.body.starts_with("Failed to parse the request body as JSON: recursion limit exceeded at line ")) << r.body;
  }
  EXPECT_TRUE(r.body.ends_with("at line 2 column 127")) << r.body;  // the object counts too

  // A syntax error quotes only a short excerpt of what was read. (100 kB is far past any excerpt,
  // and small enough for the unoptimised sanitizer builds on a busy machine.)
  for (std::string body : {"tru" + std::string(100'000, 'e'), "\"" + std::string(100'000, 'x') + "\n\"",
                           "1" + std::string(100'000, '0') + "e"}) {
    r = c.request("POST", "/test-body", body, {json});
    EXPECT_EQ(r.status, 400u);
    EXPECT_TRUE(r.body.starts_with("Failed to parse the request body as JSON: ")) << r.body.substr(0, 200);
    EXPECT_LT(r.body.size(), 400u) << r.body.substr(0, 400);
  }
}

TEST_F(ReceiverTest, DesktopTokenGuard) {
  const std::string token = er::execution_token("exec-a");
  std::string changed = token;
  changed.back() = changed.back() == '0' ? '1' : '0';
  struct Case {
    std::optional<std::string> value;
    unsigned status;
  };
  test_http::Client c(port());
  for (const Case& k : std::vector<Case>{{std::nullopt, 401},
                                         {"", 401},
                                         {token + "0", 401},
                                         {token.substr(1), 401},
                                         {changed, 401},
                                         {std::string(32, '0'), 401},
                                         {token, 200}}) {
    std::vector<std::pair<std::string, std::string>> headers{{"content-type", "application/json"}};
    if (k.value) headers.emplace_back("X-Korvel-Desktop-Token", *k.value);
    auto r = c.request("POST", "/test-guarded", "{}", headers);
    EXPECT_EQ(r.status, k.status) << k.value.value_or("(none)");
    if (k.status == 401) {
      EXPECT_EQ(r.body, R"({"error":"desktop actions require the companion's token"})");
    }
  }
  EXPECT_TRUE(logs_.has(base::log::Level::Warn, "app_lib::companion_core::event_receiver_desktop",
                        "desktop: refused a request without a valid token"));
  for (const auto& l : logs_.records()) EXPECT_EQ(l.message.find(token), std::string::npos) << l.message;
}

// Two executions' tokens: each speaks for its own execution only, whatever the body claims.
TEST_F(ReceiverTest, ATokenSpeaksOnlyForItsOwnExecution) {
  const std::string a = er::execution_token("exec-a");
  const std::string b = er::execution_token("exec-b");
  ASSERT_NE(a, b);
  // The execution named in the token with the other one's code: not a token of either.
  const std::string forged = b.substr(0, b.find('.')) + a.substr(a.find('.'));
  struct Case {
    std::string token;
    std::string body;
    unsigned status;
  };
  test_http::Client c(port());
  for (const Case& k : std::vector<Case>{
           {a, R"({"execution_id":"exec-a"})", 200},
           {b, R"({"execution_id":"exec-b"})", 200},
           {a, R"({"execution_id":"exec-b"})", 403},
           {b, R"({"execution_id":"exec-a"})", 403},
           {a, R"({"execution_id":"exec-b","execution_id":"exec-a"})", 200},  // the last one counts
           {a, R"({"execution_id":"exec-a","execution_id":"exec-b"})", 403},
           {a, R"({"other":1})", 200},  // names no execution: acts for none
           {forged, R"({"execution_id":"exec-b"})", 401},
       }) {
    auto r = c.request("POST", "/test-guarded", k.body, {{"content-type", "application/json"}, {"x-korvel-desktop-token", k.token}});
    EXPECT_EQ(r.status, k.status) << k.body;
    if (k.status == 403) {
      EXPECT_EQ(r.body, R"({"error":"this token belongs to another execution"})");
    }
  }
}

TEST(DesktopToken, EachExecutionHasItsOwnStableToken) {
  std::string seen[4];
  std::vector<std::thread> threads;
  for (auto& s : seen) threads.emplace_back([&s] { s = er::execution_token("exec-1"); });
  for (auto& t : threads) t.join();
  const std::string token = er::execution_token("exec-1");
  for (auto& s : seen) EXPECT_EQ(s, token);
  EXPECT_NE(token, er::execution_token("exec-2"));
  EXPECT_NE(er::execution_token(""), er::execution_token("exec-1"));
  // The execution's id in hexadecimal, a dot, and 64 hexadecimal digits of the code.
  EXPECT_EQ(token.substr(0, token.find('.')), "657865632d31");
  EXPECT_EQ(token.size() - token.find('.') - 1, 64u);
  for (const std::string& id : std::vector<std::string>{"exec-1", "", "é \t\"x\"", std::string(512, 'z')})
    EXPECT_EQ(er::token_execution(er::execution_token(id)), id) << id;
  for (const std::string& bad : std::vector<std::string>{"", ".", "zz." + token.substr(token.find('.') + 1), token + "0",
                                                        token.substr(1), "657865632d32" + token.substr(token.find('.'))})
    EXPECT_EQ(er::token_execution(bad), std::nullopt) << bad;
  // Right after the good token was accepted, one changed digit of its code is still refused.
  std::string forged = token;
  forged.back() = forged.back() == '0' ? '1' : '0';
  EXPECT_EQ(er::token_execution(token), "exec-1");
  EXPECT_EQ(er::token_execution(forged), std::nullopt);
  EXPECT_EQ(er::token_execution(token), "exec-1");
}

TEST(DesktopToken, Matching) {
  const std::string t = "0123456789abcdef0123456789abcdef";
  EXPECT_TRUE(er::token_matches(t, t));
  EXPECT_FALSE(er::token_matches(std::nullopt, t));
  EXPECT_FALSE(er::token_matches("", t));
  EXPECT_FALSE(er::token_matches(t + " ", t));
  EXPECT_FALSE(er::token_matches(t.substr(0, 31), t));
  EXPECT_FALSE(er::token_matches("0123456789abcdef0123456789abcdeF", t));
  std::string high = t;
  high[3] = '\x80';
  EXPECT_FALSE(er::token_matches(high, t));
  std::string tab = t;
  tab[0] = '\t';  // allowed byte, different value
  EXPECT_FALSE(er::token_matches(tab, t));
  EXPECT_FALSE(er::token_matches("", ""));
}

TEST_F(ReceiverTest, AbortDropsConnectionsAndFreesThePort) {
  test_http::Client c(port());
  EXPECT_EQ(c.request("GET", "/health").status, 200u);
  auto closed = task_->abort();
  ASSERT_EQ(closed.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(c.closed_by_server());
  auto again = base::net::HttpServer::bind(rt_.executor(), "127.0.0.1", port(), {});
  EXPECT_TRUE(again);
}

// ---- binding and recovery ----

// A listening socket on 127.0.0.1 with a port the system picks.
int listen_socket(std::uint16_t& port, int flags = SOCK_CLOEXEC) {
  int fd = ::socket(AF_INET, SOCK_STREAM | flags, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 4) != 0) return -1;
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port = ntohs(addr.sin_port);
  return fd;
}

using Holder = peers::HeldProcess;

class ReceiverBindTest : public ::testing::Test {
 protected:
  // Starts the receiver on the manual clock of `loop_`; its server runs on `rt_`.
  base::async::TestTask<std::expected<std::unique_ptr<er::ServeTask>, std::string>> start(
      std::uint16_t port, std::function<void(std::uint16_t)> diagnose = {}) {
    er::ReceiverOptions options{.port = port, .clock = &loop_.clock(), .diagnose = std::move(diagnose)};
    return loop_.spawn(er::start_receiver(rt_.executor(), std::make_shared<er::EventReceiverState>(), std::move(options)));
  }

  LogCapture logs_;
  base::async::Runtime rt_{{.workers = 1, .blocking = 1}};
  base::async::TestLoop loop_;
};

TEST_F(ReceiverBindTest, PortHeldByThisProcessWaitsUntilTheWindowEnds) {
  std::uint16_t port = 0;
  int fd = listen_socket(port);
  ASSERT_GE(fd, 0);
  auto task = start(port);
  ASSERT_FALSE(task.done());
  EXPECT_TRUE(logs_.has(base::log::Level::Warn, er::kLogTarget, fmt::format("Port {} in use, attempting recovery", port)));
  EXPECT_TRUE(logs_.has(base::log::Level::Info, er::kLogTarget,
                        fmt::format("Port {} is still held by this app's previous receiver; waiting for it to close", port)));
  loop_.advance(4900ms);
  EXPECT_FALSE(task.done());  // the attempt at 4.9 s was still inside the window
  loop_.advance(100ms);
  ASSERT_TRUE(task.done());
  auto result = task.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), fmt::format("bind 127.0.0.1:{} after recovery: Address already in use (os error 98)", port));
  ::close(fd);
}

TEST_F(ReceiverBindTest, PortFreedDuringTheWindowIsTaken) {
  std::uint16_t port = 0;
  int fd = listen_socket(port);
  int diagnosed = 0;
  auto task = start(port, [&](std::uint16_t) { ++diagnosed; });
  loop_.advance(1000ms);
  EXPECT_FALSE(task.done());
  ::close(fd);  // the earlier receiver lets go
  loop_.advance(100ms);
  ASSERT_TRUE(task.done());
  auto result = task.get();
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ((*result)->port(), port);
  EXPECT_EQ(diagnosed, 1);
  test_http::Client c(port);
  EXPECT_EQ(c.request("GET", "/health").status, 200u);
}

TEST_F(ReceiverBindTest, ForeignHolderIsLeftAloneAndTheStartFails) {
  std::uint16_t port = 0;
  int fd = listen_socket(port);
  Holder sleeper{peers::spawn_sleep(fd)};
  ASSERT_GT(sleeper.pid, 0);
  ::close(fd);  // only /bin/sleep holds the port now
  auto task = start(port);
  EXPECT_TRUE(logs_.has(base::log::Level::Warn, er::kLogTarget,
                        fmt::format("Nothing was listening on port {}; the retry will not help", port)));
  loop_.advance(5s);
  ASSERT_TRUE(task.done());
  auto result = task.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), fmt::format("bind 127.0.0.1:{} after recovery: Address already in use (os error 98)", port));
  EXPECT_TRUE(sleeper.alive());
}

TEST_F(ReceiverBindTest, EarlierInstanceHoldingThePortIsEnded) {
  std::uint16_t port = 0;
  int fd = listen_socket(port);
  Holder copy{peers::fork_waiting_copy()};
  ASSERT_GT(copy.pid, 0);
  ::close(fd);  // only the copy holds the port now
  auto task = start(port);
  EXPECT_TRUE(logs_.has(base::log::Level::Info, "app_lib::windows_port_holder",
                        fmt::format("port: terminated stale pid {} holding port {}", copy.pid, port)));
  int status = copy.reap();
  EXPECT_TRUE(WIFSIGNALED(status));
  loop_.advance(100ms);
  ASSERT_TRUE(task.done());
  auto result = task.get();
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ((*result)->port(), port);
}

TEST_F(ReceiverBindTest, SecondRunWaitsForTheFirstRunsReceiver) {
  auto first = rt_.block_on(er::start_receiver(rt_.executor(), std::make_shared<er::EventReceiverState>(), {.port = 0}));
  ASSERT_TRUE(first);
  std::uint16_t port = (*first)->port();
  auto task = start(port);
  EXPECT_TRUE(logs_.has(base::log::Level::Info, er::kLogTarget,
                        fmt::format("Port {} is still held by this app's previous receiver; waiting for it to close", port)));
  loop_.advance(200ms);
  ASSERT_FALSE(task.done());
  ASSERT_EQ((*first)->abort().wait_for(5s), std::future_status::ready);
  loop_.advance(100ms);
  ASSERT_TRUE(task.done());
  EXPECT_TRUE(task.get());
}

TEST_F(ReceiverBindTest, OtherBindErrorsFailAtOnce) {
  if (::geteuid() == 0) GTEST_SKIP() << "root may bind low ports";
  auto task = start(1);
  ASSERT_TRUE(task.done());
  auto result = task.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "bind 127.0.0.1:1: Permission denied (os error 13)");
}

TEST_F(ReceiverBindTest, CompanionRunGoesOnWithoutAReceiver) {
  std::uint16_t port = 0;
  int fd = listen_socket(port, SOCK_CLOEXEC | SOCK_NONBLOCK);  // the squatter: another program's listener
  shell::App app = command_test::make_app();
  shell::WindowOptions main;
  main.label = "page";
  ASSERT_TRUE(app.create_window(main));
  auto task = loop_.spawn(er::run_event_receiver(rt_.executor(), app, nullptr, nullptr, nullptr,
                                                 {.port = port, .clock = &loop_.clock(), .diagnose = [](std::uint16_t) {}}));
  loop_.advance(5s);
  ASSERT_TRUE(task.done());
  EXPECT_EQ(task.get(), nullptr);
  EXPECT_TRUE(logs_.has(
      base::log::Level::Warn, er::kRuntimeLogTarget,
      fmt::format("Event receiver failed to start: bind 127.0.0.1:{} after recovery: Address already in use (os error 98)",
                  port)));
  // The user sees it: the pages get the failure with its reason.
  const auto events = app.page_events("page");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, er::kReceiverFailedEvent);
  EXPECT_EQ(events[0].json(),
            (nlohmann::json{{"message", std::string(er::kReceiverFailedMessage)},
                            {"error", fmt::format("bind 127.0.0.1:{} after recovery: Address already in use (os error 98)", port)}}));
  // The port is someone else's: it is never handed to an agent, and nothing connected to it.
  EXPECT_FALSE(er::holds_receiver_port(port));
  EXPECT_EQ(er::held_receiver_url(port), std::nullopt);
  EXPECT_LT(::accept(fd, nullptr, nullptr), 0);
  EXPECT_EQ(errno, EAGAIN);
  ::close(fd);
}

TEST_F(ReceiverBindTest, OnlyAServingReceiversPortIsHeld) {
  auto first = rt_.block_on(er::start_receiver(rt_.executor(), std::make_shared<er::EventReceiverState>(), {.port = 0}));
  ASSERT_TRUE(first);
  const std::uint16_t port = (*first)->port();
  EXPECT_EQ(er::held_receiver_url(port), fmt::format("http://127.0.0.1:{}", port));
  ASSERT_EQ((*first)->abort().wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(er::holds_receiver_port(port));
}

}  // namespace
