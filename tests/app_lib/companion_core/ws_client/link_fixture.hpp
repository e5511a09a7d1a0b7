#pragma once
// A service link under test: the link runs on a TestLoop (manual clock) in the test's thread and
// talks to the loopback test server; pump_until drives the loop until the server or the link
// shows what the test waits for.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/async/channel.hpp"
#include "base/async/test_loop.hpp"
#include "base/log.hpp"
#include "app_lib/companion_core/ws_client/terminal_delivery.hpp"
#include "app_lib/companion_core/ws_client/ws_client.hpp"
#include "peers/test_server.hpp"

namespace link_test {

using namespace std::chrono_literals;
namespace wc = app_lib::companion_core::ws_client;
using Value = nlohmann::json;

struct LogLine {
  base::log::Level level;
  std::string target;
  std::string message;
};

class LinkFixture : public ::testing::Test {
 protected:
  explicit LinkFixture(peers::TestServer::Options options = {}) : server(options) {}

  void SetUp() override {
    logs.clear();
    emitted.clear();
    stop_hook_runs = 0;
    base::log::set_sink([this](const base::log::Record& r) {
      std::lock_guard lock(log_mutex);
      logs.push_back({r.level, std::string(r.target), std::string(r.message)});
    });
    ctx = wc::new_ws_client_context(server.ws_url("/ws/companion/"), "secret-token", 30680, &loop.clock());
    ctx->jitter = [] { return 1.0; };
    ctx->device_name = [] { return std::string("test-box"); };
    ctx->emit = [this](std::string_view event, const base::json::Ordered& payload) -> std::expected<void, std::string> {
      emitted.emplace_back(std::string(event), Value::parse(payload.dump()));
      return {};
    };
    ctx->set_stop_hook([this]() -> boost::asio::awaitable<void> {
      ++stop_hook_runs;
      co_return;
    });
    inbound = wc::make_inbound_channel(loop.executor());
  }

  void TearDown() override {
    stop_tx.reset();
    if (task && !task->done()) pump_until([&] { return task->done(); });
    base::log::set_sink({});
  }

  void start() {
    auto [tx, rx] = wc::stop_signal();
    stop_tx.emplace(std::move(tx));
    task = loop.spawn(wc::ws_client_loop(ctx, inbound, std::move(rx)));
  }

  template <class P>
  void pump_until(P done, std::chrono::milliseconds limit = peers::kWaitTimeout) {
    if (!loop.pump_until(done, limit)) throw peers::WaitTimeout("pump_until: condition not reached");
  }

  // Lets in-flight network traffic settle: pumps for a short real while.
  void settle(std::chrono::milliseconds d = 50ms) {
    const auto until = std::chrono::steady_clock::now() + d;
    while (std::chrono::steady_clock::now() < until) {
      loop.io().restart();
      loop.io().run_one_for(2ms);
    }
    loop.drain();
  }

  std::shared_ptr<peers::WsConnection> connection(std::size_t index) {
    pump_until([&] { return server.connections().size() > index; });
    return server.connections()[index];
  }

  // The next connection's hello, parsed.
  Value hello_of(const std::shared_ptr<peers::WsConnection>& conn) {
    pump_until([&] { return !conn->frames().empty(); });
    return Value::parse(conn->frames().front());
  }

  std::size_t frame_count(const std::shared_ptr<peers::WsConnection>& conn) { return conn->frames().size(); }

  Value frame_at(const std::shared_ptr<peers::WsConnection>& conn, std::size_t i) {
    pump_until([&] { return conn->frames().size() > i; });
    return Value::parse(conn->frames()[i]);
  }

  // Sends a ping and waits for the pong: everything the link did before is then on the wire.
  void round_trip(const std::shared_ptr<peers::WsConnection>& conn) {
    const auto before = conn->frames().size();
    conn->send_text(R"({"type":"ping"})");
    pump_until([&] {
      auto f = conn->frames();
      for (std::size_t i = before; i < f.size(); ++i)
        if (f[i] == R"({"type":"pong"})") return true;
      return false;
    });
  }

  bool logged(std::string_view message) {
    std::lock_guard lock(log_mutex);
    for (const auto& l : logs)
      if (l.message == message) return true;
    return false;
  }

  std::size_t count_logged(std::string_view message) {
    std::lock_guard lock(log_mutex);
    std::size_t n = 0;
    for (const auto& l : logs) n += l.message == message;
    return n;
  }

  std::optional<Value> try_inbound() {
    std::optional<Value> got;
    inbound->try_receive([&](boost::system::error_code ec, Value v) {
      if (!ec) got = std::move(v);
    });
    return got;
  }

  base::async::TestLoop loop;
  peers::TestServer server;
  std::shared_ptr<wc::WsClientContext> ctx;
  std::shared_ptr<wc::InboundChannel> inbound;
  std::optional<wc::StopSender> stop_tx;
  std::optional<base::async::TestTask<void>> task;
  int stop_hook_runs = 0;
  std::vector<std::pair<std::string, Value>> emitted;
  std::mutex log_mutex;
  std::vector<LogLine> logs;
};

}  // namespace link_test
