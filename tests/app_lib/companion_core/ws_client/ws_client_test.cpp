#include "app_lib/companion_core/ws_client/ws_client.hpp"

#include <gtest/gtest.h>

#include <cctype>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include "base/net/tls.hpp"
#include "link_fixture.hpp"

namespace link_test {
namespace {

using Kind = wc::LinkOutcome::Kind;
using wc::terminal_delivery::ReceiptMode;

TEST(CompanionWsUrl, DerivedFromTheApiAddress) {
  struct Case {
    std::string api, ws;
  } cases[] = {
      {"https://korvel.example/api/v1/", "wss://korvel.example/ws/companion/"},
      {"http://korvel.example/api/v1/", "ws://korvel.example/ws/companion/"},
      {"https://h.example/api/v1/api/v1//", "wss://h.example/ws/companion/"},
      {"wss://h.example", "wss://h.example/ws/companion/"},
      {"ws://h.example/", "ws://h.example/ws/companion/"},
      {"HTTPS://h.example", "HTTPS://h.example/ws/companion/"},
      {"", "/ws/companion/"},
      {"https://", "https:/ws/companion/"},
      {"proxy+http://h", "proxy+ws://h/ws/companion/"},
  };
  for (const auto& c : cases) EXPECT_EQ(wc::companion_ws_url(c.api), c.ws) << c.api;
}

TEST(HelloFrame, CapabilitiesAndTimeStamps) {
  auto caps = wc::capability_list(false);
  ASSERT_EQ(caps.size(), 19u);
  EXPECT_EQ(caps.front(), "stream");
  EXPECT_EQ(caps[1], "terminal_delivery_receipts_v1");
  EXPECT_EQ(caps.back(), "project_view_switch_v1");
  auto with = wc::capability_list(true);
  ASSERT_EQ(with.size(), 20u);
  EXPECT_EQ(with.back(), "conversation_dormancy_v1");

  using namespace std::chrono;
  const system_clock::time_point t{seconds(1767225600)};
  EXPECT_EQ(wc::rfc3339_utc(t), "2026-01-01T00:00:00+00:00");
  EXPECT_EQ(wc::rfc3339_utc(t + milliseconds(500)), "2026-01-01T00:00:00.500+00:00");
  EXPECT_EQ(wc::rfc3339_utc(t + microseconds(1500)), "2026-01-01T00:00:00.001500+00:00");
  EXPECT_EQ(wc::rfc3339_utc(t + nanoseconds(7)), "2026-01-01T00:00:00.000000007+00:00");
}

class LinkTest : public LinkFixture {};

TEST_F(LinkTest, HelloCarriesHeadersCapabilitiesAndRuntimeInfo) {
  ctx->runtime_info = Value{{"available_runtimes", Value::array({"claude"})}, {"default_runtime", nullptr}};
  ctx->conversation_dormancy = true;
  ctx->active_executions_hook = []() -> boost::asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> ids;
    ids.emplace_back("e1");
    ids.emplace_back("e2");
    co_return ids;
  };
  start();
  auto conn = connection(0);
  EXPECT_EQ(conn->request().header("Authorization"), "Bearer secret-token");
  EXPECT_EQ(conn->request().header("x-korvel-protocol"), "uipacuk-puukd-p4");
  EXPECT_EQ(conn->request().target, "/ws/companion/");
  const std::string raw = (pump_until([&] { return frame_count(conn) > 0; }), conn->frames()[0]);
  EXPECT_TRUE(raw.starts_with(R"({"data":{"active_execution_ids":["e1","e2"],"available_models":{},)")) << raw;
  auto hello = Value::parse(raw);
  EXPECT_EQ(hello["type"], "companion.connected");
  const auto& d = hello["data"];
  EXPECT_EQ(d.size(), 9u);
  EXPECT_EQ(d["available_runtimes"], Value::array({"claude"}));
  EXPECT_TRUE(d["default_runtime"].is_null());
  EXPECT_EQ(d["device_name"], "test-box");
  EXPECT_EQ(d["event_port"], 30680);
  EXPECT_EQ(d["capabilities"].size(), 20u);
  EXPECT_EQ(d["version"], "0.7.24+native");
  EXPECT_EQ(d["updated_at"], "2026-01-01T00:00:00+00:00");
}

TEST_F(LinkTest, PingIsAnsweredNonJsonIgnoredOtherFramesReachTheRouter) {
  start();
  auto conn = connection(0);
  hello_of(conn);
  conn->send_text("not json");
  conn->send_text(R"({"data":{"x":1}})");
  conn->send_text(R"({"type":7})");
  round_trip(conn);
  EXPECT_EQ(conn->frames().back(), R"({"type":"pong"})");
  EXPECT_TRUE(logged("Non-JSON WS message, ignoring"));
  auto a = try_inbound();
  auto b = try_inbound();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, Value::parse(R"({"data":{"x":1}})"));
  EXPECT_EQ(*b, Value::parse(R"({"type":7})"));
  EXPECT_FALSE(try_inbound()) << "ping must not reach the router";
}

TEST_F(LinkTest, EvictionEndsTheLinkForGoodWithoutTheStopHook) {
  for (bool by_frame : {false, true}) {
    SCOPED_TRACE(by_frame);
    TearDown();
    SetUp();
    const auto index = server.connections().size();
    start();
    auto conn = connection(index);
    hello_of(conn);
    if (by_frame)
      conn->send_text(R"({"type":"companion_evicted","data":"whatever"})");
    else
      conn->close(4001, "replaced");
    pump_until([&] { return task->done(); });
    EXPECT_TRUE(logged("Companion evicted (code 4001), stopping"));
    EXPECT_TRUE(logged("WS client loop exited"));
    EXPECT_EQ(stop_hook_runs, 0);
  }
}

TEST_F(LinkTest, OrderlyCloseReconnectsAfterAboutOneSecond) {
  start();
  auto first = connection(0);
  hello_of(first);
  first->close(1000, "bye");
  pump_until([&] { return logged("WS disconnected: Close frame: code 1000, reason \"bye\""); });
  EXPECT_TRUE(logged("WS reconnecting in 1.0s"));
  loop.advance(999ms);
  settle();
  EXPECT_EQ(server.connections().size(), 1u);
  loop.advance(1ms);
  auto second = connection(1);
  EXPECT_EQ(hello_of(second)["type"], "companion.connected");
}

TEST_F(LinkTest, NoPingForMoreThanNinetySecondsGivesTheConnectionUp) {
  start();
  auto conn = connection(0);
  hello_of(conn);
  loop.advance(60s);
  round_trip(conn);  // renews the last ping at t=60
  loop.advance(90s);  // tick at 150 sees exactly 90 s: not more
  settle();
  EXPECT_TRUE(conn->is_open());
  loop.advance(15s);
  pump_until([&] { return logged("WS disconnected: Ping timeout"); });
  EXPECT_TRUE(logged("No ping from Django in 105s, closing connection"));
  EXPECT_EQ(conn->wait_for_close().code, 1000);
}

TEST_F(LinkTest, StopWhileConnectedClosesWithHandshakeAndRunsTheHookOnce) {
  start();
  auto conn = connection(0);
  hello_of(conn);
  stop_tx->send();
  pump_until([&] { return task->done(); });
  EXPECT_EQ(conn->wait_for_close().code, 1000);
  EXPECT_EQ(stop_hook_runs, 1);
  EXPECT_EQ(server.connections().size(), 1u);
}

TEST_F(LinkTest, RepeatedRefusalsEmitOneFailureNoticeAndBackOffGrows) {
  server.refuse_upgrades(403);
  start();
  const double delays[] = {1, 2, 4, 8, 16, 30, 30};
  for (std::size_t attempt = 1; attempt <= 7; ++attempt) {
    pump_until([&] { return server.requests().size() >= attempt && logged(fmt::format("WS reconnecting in {:.1f}s", delays[attempt - 1])); });
    if (attempt < 7) loop.advance(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(delays[attempt - 1])));
  }
  EXPECT_TRUE(logged("Companion auth failed (HTTP 403), retrying with longer backoff"));
  ASSERT_EQ(emitted.size(), 1u);
  EXPECT_EQ(emitted[0].first, "companion-failed");
  EXPECT_EQ(emitted[0].second, Value::parse(R"({"attempts":6,"message":"Companion can't reach Korvel. Please check your connection or restart Korvel."})"));
  // Stopping during the 30-second wait ends the loop at once and runs the hook.
  stop_tx->send();
  pump_until([&] { return task->done(); });
  EXPECT_EQ(stop_hook_runs, 1);
}

TEST_F(LinkTest, OtherRefusalsAreConnectionErrorsWithTheStatusLine) {
  server.refuse_upgrades(500);
  start();
  pump_until([&] { return logged("WS connection error: HTTP 500 Internal Server Error"); });
}

TEST_F(LinkTest, HangingConnectHasALimitAndYieldsToStop) {
  // A listener that never accepts: TCP connects, the upgrade is never answered.
  boost::asio::ip::tcp::acceptor silent(loop.io(), {boost::asio::ip::make_address("127.0.0.1"), 0});
  ctx->url = fmt::format("ws://127.0.0.1:{}/ws/companion/", silent.local_endpoint().port());
  const std::string connecting = "WS connecting to " + ctx->url;
  start();
  pump_until([&] { return count_logged(connecting) == 1; });
  settle();
  loop.advance(30s);
  pump_until([&] { return logged("WS connection error: WebSocket connect timed out after 30 s"); });
  loop.advance(1s);
  pump_until([&] { return count_logged(connecting) == 2; });
  settle();
  stop_tx->send();  // the second attempt still hangs: stop must not wait for it
  pump_until([&] { return task->done(); });
  EXPECT_EQ(stop_hook_runs, 1);
}

TEST_F(LinkTest, BadUrlAndBadTokenFailWithoutSending) {
  ctx->url = "ws//nowhere";
  start();
  pump_until([&] { return logged("WS reconnecting in 1.0s"); });
  bool bad_url = false;
  {
    std::lock_guard lock(log_mutex);
    for (auto& l : logs) bad_url |= l.message.starts_with("WS connection error: Bad URL: ");
  }
  EXPECT_TRUE(bad_url);
  stop_tx->send();
  pump_until([&] { return task->done(); });

  TearDown();
  SetUp();
  ctx->token = "tok\nen";
  start();
  pump_until([&] { return logged("WS reconnecting in 1.0s"); });
  EXPECT_TRUE(server.requests().empty());
  std::lock_guard lock(log_mutex);
  for (auto& l : logs) EXPECT_EQ(l.message.find("tok"), std::string::npos) << l.message;
}

TEST_F(LinkTest, TokenRevokedStopsTheLinkAtOnce) {
  start();
  auto conn = connection(0);
  hello_of(conn);
  conn->send_text(R"({"type":"token.revoked","data":{}})");
  pump_until([&] { return task->done(); });
  auto got = try_inbound();
  ASSERT_TRUE(got);
  EXPECT_EQ((*got)["type"], "token.revoked");
  EXPECT_EQ(stop_hook_runs, 0);
}

// A service that completes the upgrade and, once the hello begins to arrive, sends one text frame;
// it reads nothing more, so a closing handshake asked of it is never answered.
class MutePeer {
 public:
  static std::shared_ptr<MutePeer> start(boost::asio::io_context& io, std::string text) {
    auto peer = std::make_shared<MutePeer>(io);
    boost::asio::co_spawn(io, serve(peer, std::move(text)), boost::asio::detached);
    return peer;
  }
  explicit MutePeer(boost::asio::io_context& io)
      : acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0}), socket(io) {}
  std::string url() const {
    return fmt::format("ws://127.0.0.1:{}/ws/companion/", acceptor.local_endpoint().port());
  }

  boost::asio::ip::tcp::acceptor acceptor;
  boost::asio::ip::tcp::socket socket;

 private:
  static std::string accept_key(const std::string& key) {
    const std::string joined = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(joined.data()), joined.size(), digest);
    unsigned char encoded[4 * ((SHA_DIGEST_LENGTH + 2) / 3) + 1];
    const int n = EVP_EncodeBlock(encoded, digest, SHA_DIGEST_LENGTH);
    return std::string(reinterpret_cast<const char*>(encoded), static_cast<std::size_t>(n));
  }

  static boost::asio::awaitable<void> serve(std::shared_ptr<MutePeer> self, std::string text) {
    namespace asio = boost::asio;
    try {
      self->socket = co_await self->acceptor.async_accept(asio::use_awaitable);
      std::string in;
      const std::size_t head =
          co_await asio::async_read_until(self->socket, asio::dynamic_buffer(in), "\r\n\r\n", asio::use_awaitable);
      std::string lower = in.substr(0, head);
      for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      const std::string field = "sec-websocket-key:";
      const auto at = lower.find(field) + field.size();
      std::string key = in.substr(at, lower.find("\r\n", at) - at);
      key.erase(0, key.find_first_not_of(' '));
      const std::string answer = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                 "Sec-WebSocket-Accept: " + accept_key(key) + "\r\n\r\n";
      co_await asio::async_write(self->socket, asio::buffer(answer), asio::use_awaitable);
      if (in.size() == head) {
        char some[64];
        co_await self->socket.async_read_some(asio::buffer(some), asio::use_awaitable);
      }
      std::string frame = "\x81";
      frame += static_cast<char>(text.size());  // short texts only
      frame += text;
      co_await asio::async_write(self->socket, asio::buffer(frame), asio::use_awaitable);
    } catch (const std::exception&) {
      // The test has ended.
    }
  }
};

// The loop ends (here on `token.revoked`) and its close is never answered: the close's limit ends
// the wait, and so does a stop that comes before it, at once.
TEST_F(LinkTest, AStopCutsTheWaitForAnUnansweredClose) {
  for (const bool by_stop : {true, false}) {
    SCOPED_TRACE(by_stop ? "stop" : "close limit");
    TearDown();
    SetUp();
    auto peer = MutePeer::start(loop.io(), R"({"type":"token.revoked","data":{}})");
    ctx->url = peer->url();
    start();
    std::optional<Value> got;
    pump_until([&] { return (got = try_inbound()).has_value(); });
    EXPECT_EQ((*got)["type"], "token.revoked");
    settle();
    loop.advance(14s);
    settle();
    EXPECT_FALSE(task->done()) << "the close waits for its answer";
    if (by_stop)
      stop_tx->send();
    else
      loop.advance(1s);
    pump_until([&] { return task->done(); });
    EXPECT_TRUE(logged("WS client loop exited"));
    EXPECT_EQ(stop_hook_runs, 0);  // the link had ended before the stop came
  }
}

TEST_F(LinkTest, ClosedRouterChannelStopsTheLink) {
  start();
  auto conn = connection(0);
  hello_of(conn);
  inbound->close();
  conn->send_text(R"({"type":"execution.start","data":{}})");
  pump_until([&] { return task->done(); });
  EXPECT_EQ(stop_hook_runs, 0);
  EXPECT_EQ(conn->wait_for_close().code, 1000);
}

TEST_F(LinkTest, FailedWriteElsewhereEndsTheConnection) {
  start();
  auto conn = connection(0);
  hello_of(conn);
  ctx->sender.write_failure->mark();
  pump_until([&] { return logged("WS error after handshake: outbound WebSocket write failed"); });
  pump_until([&] { return logged("WS reconnecting in 1.0s"); });
  loop.advance(1s);
  connection(1);
}

TEST_F(LinkTest, ConnectedHookRunsAfterEveryHello) {
  int runs = 0;
  ctx->connected_hook = [&](wc::WsSender s) -> boost::asio::awaitable<void> {
    ++runs;
    Value frame = Value::object();
    frame["type"] = "hooked";
    frame["data"] = Value::object();
    auto op = wc::sender::send_frame(s, std::move(frame));
    auto r = co_await std::move(op);
    EXPECT_TRUE(r);
  };
  start();
  auto first = connection(0);
  EXPECT_EQ(frame_at(first, 1)["type"], "hooked");
  first->drop();
  pump_until([&] { return logged("WS reconnecting in 1.0s"); });
  loop.advance(1s);
  auto second = connection(1);
  EXPECT_EQ(frame_at(second, 1)["type"], "hooked");
  EXPECT_EQ(runs, 2);
}

class RecordingPresentation final : public wc::PresentationLink {
 public:
  void resolve_event_result(const Value& data) override { results.push_back(data); }
  boost::asio::awaitable<void> link_lost() override {
    ++lost;
    co_return;
  }
  std::vector<Value> results;
  int lost = 0;
};

TEST_F(LinkTest, EventResultsGoToThePresentationRegistryWhenThereIsOne) {
  auto presentation = std::make_shared<RecordingPresentation>();
  ctx->presentation = presentation;
  start();
  auto conn = connection(0);
  hello_of(conn);
  conn->send_text(R"({"type":"mcp.event.result","data":{"delivery_id":"d1","action":"a"}})");
  conn->send_text(R"({"type":"mcp.event.result"})");
  round_trip(conn);
  ASSERT_EQ(presentation->results.size(), 2u);
  EXPECT_EQ(presentation->results[0]["delivery_id"], "d1");
  EXPECT_TRUE(presentation->results[1].is_null());
  EXPECT_FALSE(try_inbound());
  conn->close(1000);
  pump_until([&] { return presentation->lost == 1 && logged("WS reconnecting in 1.0s"); });

  ctx->presentation.reset();
  loop.advance(1s);
  auto second = connection(1);
  hello_of(second);
  second->send_text(R"({"type":"mcp.event.result","data":{}})");
  round_trip(second);
  auto got = try_inbound();
  ASSERT_TRUE(got);
  EXPECT_EQ((*got)["type"], "mcp.event.result");
}

// ---- terminal frames over the link ----

Value completed(const std::string& id) {
  return Value{{"type", "execution.completed"}, {"data", Value{{"execution_id", id}, {"result", "ok"}}}};
}

TEST_F(LinkTest, TerminalFramesAreHeldUntilCapabilitiesThenReSentUntilReceipted) {
  start();
  auto conn = connection(0);
  hello_of(conn);
  auto sent = loop.run(wc::sender::send_frame(ctx->sender, completed("e1")));
  EXPECT_TRUE(sent);
  round_trip(conn);
  EXPECT_EQ(frame_count(conn), 2u) << "nothing is written while the receipt mode is unknown";

  conn->send_text(R"({"type":"companion.capabilities","data":{"capabilities":["terminal_delivery_receipts_v1"]}})");
  auto first = frame_at(conn, 2);
  EXPECT_EQ(first["type"], "execution.completed");
  const auto delivery = first["data"]["terminal_delivery_id"].get<std::string>();
  EXPECT_EQ(delivery.size(), 36u);
  EXPECT_EQ(ctx->sender.terminal->receipt_mode(), ReceiptMode::Receipts);

  loop.advance(5s);
  auto again = frame_at(conn, 3);
  EXPECT_EQ(again, first);

  EXPECT_FALSE(ctx->sender.terminal->acknowledge(Value{{"execution_id", "e1"}, {"terminal_delivery_id", "other"}}));
  EXPECT_TRUE(ctx->sender.terminal->acknowledge(Value{{"execution_id", "e1"}, {"terminal_delivery_id", delivery}}));
  loop.advance(10s);
  round_trip(conn);
  for (std::size_t i = 4; i < frame_count(conn); ++i) EXPECT_NE(frame_at(conn, i)["type"], "execution.completed");
}

TEST_F(LinkTest, WithoutCapabilitiesTheModeBecomesNoneAfterTenSeconds) {
  start();
  auto conn = connection(0);
  hello_of(conn);
  EXPECT_TRUE(loop.run(wc::sender::send_frame(ctx->sender, completed("e1"))));
  loop.advance(5s);
  round_trip(conn);
  EXPECT_EQ(ctx->sender.terminal->receipt_mode(), ReceiptMode::Unknown);
  loop.advance(5s);
  pump_until([&] {
    for (auto& f : conn->frames())
      if (f.find("execution.completed") != std::string::npos) return true;
    return false;
  });
  EXPECT_EQ(ctx->sender.terminal->receipt_mode(), ReceiptMode::None);
  EXPECT_EQ(ctx->sender.terminal->pending_count(), 0u) << "mode none: written once counts as delivered";
  // A later terminal frame of the same execution is dropped.
  EXPECT_TRUE(loop.run(wc::sender::send_frame(ctx->sender, Value{{"type", "execution.failed"}, {"data", {{"execution_id", "e1"}}}})));
  round_trip(conn);
  for (auto& f : conn->frames()) EXPECT_EQ(f.find("execution.failed"), std::string::npos);
}

TEST_F(LinkTest, TerminalFramesTakenWhileDownAreWrittenAfterTheNextAnnouncementInOrder) {
  EXPECT_EQ(loop.run(wc::sender::send_frame(ctx->sender, completed("e1"))).error().text(), "WebSocket is disconnected");
  EXPECT_FALSE(loop.run(wc::sender::send_frame(ctx->sender, completed("e2"))));
  auto lost = loop.run(wc::sender::send_frame(ctx->sender, Value{{"type", "stream.event"}, {"data", Value::object()}}));
  EXPECT_EQ(lost.error(), wc::WsSendError{});
  start();
  auto conn = connection(0);
  hello_of(conn);
  conn->send_text(R"({"type":"companion.capabilities","data":{"capabilities":[]}})");
  EXPECT_EQ(frame_at(conn, 1)["data"]["execution_id"], "e1");
  EXPECT_EQ(frame_at(conn, 2)["data"]["execution_id"], "e2");
  round_trip(conn);
  for (auto& f : conn->frames()) EXPECT_EQ(f.find("stream.event"), std::string::npos);
}

TEST_F(LinkTest, ConcurrentSendersNeverInterleave) {
  start();
  auto conn = connection(0);
  hello_of(conn);
  std::vector<base::async::TestTask<wc::sender::SendResult>> tasks;
  const std::string big(200'000, 'x');
  for (int i = 0; i < 20; ++i)
    tasks.push_back(loop.spawn(wc::sender::send_frame(ctx->sender, Value{{"type", "stream.event"}, {"data", {{"n", i}, {"pad", big}}}})));
  pump_until([&] { return frame_count(conn) >= 21; });
  for (std::size_t i = 1; i < 21; ++i) {
    auto f = frame_at(conn, i);
    EXPECT_EQ(f["data"]["n"], static_cast<int>(i - 1));
    EXPECT_EQ(f["data"]["pad"].get<std::string>().size(), big.size());
  }
}

class TlsLinkTest : public LinkFixture {
 protected:
  TlsLinkTest() : LinkFixture(peers::TestServer::Options{.tls = true}) {}
};

TEST_F(TlsLinkTest, ConnectsWithAVerifiedCertificateAndRefusesAnUntrustedOne) {
  auto trusted = base::net::TlsContext::create({.system_roots = false, .extra_ca_pem = server.certificate_pem()});
  ASSERT_TRUE(trusted);
  ctx->tls = *trusted;
  ctx->url = server.ws_url("/ws/companion/");
  ASSERT_TRUE(ctx->url.starts_with("wss://"));
  start();
  auto conn = connection(0);
  EXPECT_EQ(hello_of(conn)["type"], "companion.connected");
  stop_tx->send();
  pump_until([&] { return task->done(); });

  const auto accepted = server.connections().size();
  TearDown();
  SetUp();
  auto untrusted = base::net::TlsContext::create({.system_roots = false, .extra_ca_pem = ""});
  ASSERT_TRUE(untrusted);
  ctx->tls = *untrusted;
  start();
  pump_until([&] {
    std::lock_guard lock(log_mutex);
    for (auto& l : logs)
      if (l.message.starts_with("WS connection error:")) return true;
    return false;
  });
  EXPECT_EQ(server.connections().size(), accepted);
}

}  // namespace
}  // namespace link_test
