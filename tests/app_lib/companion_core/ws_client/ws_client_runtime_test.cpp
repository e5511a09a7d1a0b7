// The service link on the runtime the program uses (four workers, the real clock), not the
// single-threaded test loop: repeated connect, traffic and teardown, where the link's sources,
// their races and the frame queue are used and dropped from several threads at once.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>

#include <boost/asio/co_spawn.hpp>

#include "base/async/channel.hpp"
#include "base/async/runtime.hpp"
#include "app_lib/companion_core/ws_client/ws_client.hpp"
#include "peers/test_server.hpp"

namespace {

using namespace std::chrono_literals;
namespace wc = app_lib::companion_core::ws_client;
using Value = nlohmann::json;

// Starts the link on `rt`; the future is ready once the link has ended.
std::future<void> start_link(base::async::Runtime& rt, std::shared_ptr<wc::WsClientContext> ctx,
                             std::shared_ptr<wc::InboundChannel> inbound, wc::StopReceiver stop) {
  auto done = std::make_shared<std::promise<void>>();
  auto ended = done->get_future();
  boost::asio::co_spawn(rt.executor(), wc::ws_client_loop(std::move(ctx), std::move(inbound), std::move(stop)),
                        [done](std::exception_ptr e) {
                          if (e) done->set_exception(e);
                          else done->set_value();
                        });
  return ended;
}

TEST(LinkOnTheRuntime, ConnectTrafficAndStopRepeatedly) {
  base::async::Runtime rt({.workers = 4, .blocking = 1});
  peers::TestServer server{peers::TestServer::Options{}};
  const auto budget_end = std::chrono::steady_clock::now() + 3s;
  int cycles = 0;
  for (; cycles < 25 && std::chrono::steady_clock::now() < budget_end; ++cycles) {
    SCOPED_TRACE(cycles);
    auto ctx = wc::new_ws_client_context(server.ws_url("/ws/companion/"), "secret-token", 30680);
    ctx->jitter = [] { return 1.0; };
    ctx->device_name = [] { return std::string("test-box"); };
    std::atomic<int> stop_hooks = 0;
    ctx->set_stop_hook([&stop_hooks]() -> boost::asio::awaitable<void> {
      ++stop_hooks;
      co_return;
    });
    auto inbound = wc::make_inbound_channel(rt.executor());
    auto [tx, rx] = wc::stop_signal();
    auto ended = start_link(rt, ctx, inbound, std::move(rx));

    auto conn = server.wait_for_connection();
    EXPECT_EQ(conn->wait_for_json()["type"], "companion.connected");
    // Frames for the router while pings are answered, and a stop that lands among them.
    for (int i = 0; i < 5; ++i) {
      conn->send_json({{"type", "execution.start"}, {"data", {{"n", i}}}});
      conn->send_text(R"({"type":"ping"})");
    }
    if (cycles % 2 == 0) {
      EXPECT_EQ(conn->wait_for_frame(), R"({"type":"pong"})");
    }
    tx.send();
    ASSERT_EQ(ended.wait_for(10s), std::future_status::ready);
    ended.get();
    EXPECT_EQ(stop_hooks.load(), 1);
    // Whatever reached the router came in order.
    int next = 0;
    for (;;) {
      std::optional<Value> got;
      inbound->try_receive([&](boost::system::error_code ec, Value v) {
        if (!ec) got = std::move(v);
      });
      if (!got) break;
      EXPECT_EQ((*got)["data"]["n"], next++);
    }
  }
  EXPECT_GT(cycles, 0);
}

}  // namespace
