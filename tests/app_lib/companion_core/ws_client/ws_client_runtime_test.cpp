// The service link on the runtime the program uses (four workers, the real clock), not the
// single-threaded test loop: repeated connect, traffic and teardown, where the link's sources,
// their races and the frame queue are used and dropped from several threads at once.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/async/channel.hpp"
#include "base/async/runtime.hpp"
#include "base/net/websocket.hpp"
#include "app_lib/companion_core/ws_client/sender.hpp"
#include "app_lib/companion_core/ws_client/terminal_delivery.hpp"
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

Value assistant_frame(int e, int i) {
  return Value{{"type", "stream.event"},
               {"data",
                {{"execution_id", "e" + std::to_string(e)},
                 {"event",
                  {{"type", "assistant"},
                   {"item_id", std::to_string(i)},
                   {"message", {{"content", {{{"type", "text"}, {"text", "t" + std::to_string(i)}}}}}}}}}}};
}

boost::asio::awaitable<void> stream_frames(const wc::sender::WsSender& sender, int e, int frames,
                                           std::atomic<int>& sent) {
  for (int i = 0; i < frames; ++i) {
    auto op = wc::sender::send_frame(sender, assistant_frame(e, i));
    auto r = co_await std::move(op);
    EXPECT_TRUE(r);
    sent.store(i + 1);
  }
}

// Sends execution e's terminal frame once `after` of its frames have been sent; `seen` is how many had.
boost::asio::awaitable<void> finish_after(const wc::sender::WsSender& sender, int e, int after,
                                          const std::atomic<int>& sent, std::atomic<int>& seen) {
  auto ex = co_await boost::asio::this_coro::executor;
  while (sent.load() < after) {
    auto turn = boost::asio::post(ex, boost::asio::use_awaitable);
    co_await std::move(turn);
  }
  seen = sent.load();
  Value terminal{{"type", "execution.completed"}, {"data", {{"execution_id", "e" + std::to_string(e)}}}};
  auto op = wc::sender::send_frame(sender, std::move(terminal));
  auto r = co_await std::move(op);
  EXPECT_TRUE(r);
}

// Several executions stream assistant frames through send_frame on the four workers while other
// tasks send their terminal frames: every terminal frame that reaches the service carries its
// execution's text in order and without gaps, at least up to the frames whose send had ended
// before the terminal frame was sent.
TEST(SenderOnTheRuntime, TerminalFramesCarryTheOutputStreamedBeforeThem) {
  constexpr int kExecutions = 4;
  constexpr int kFrames = 40;
  base::async::Runtime rt({.workers = 4, .blocking = 1});
  peers::TestServer server{peers::TestServer::Options{}};
  auto sender = wc::sender::make_ws_sender();
  sender.terminal->set_receipt_mode(wc::terminal_delivery::ReceiptMode::None);
  auto connected = rt.block_on(base::net::WebSocket::connect(server.ws_url("/")));
  ASSERT_TRUE(connected);
  auto conn = server.wait_for_connection();
  rt.block_on([&]() -> boost::asio::awaitable<void> {
    auto guard = co_await sender.sink->mutex.lock();
    sender.sink->socket = std::make_shared<base::net::WebSocket>(std::move(*connected));
  }());

  std::atomic<int> sent[kExecutions] = {};
  std::atomic<int> seen[kExecutions] = {};
  std::vector<std::future<void>> tasks;
  auto spawn = [&](boost::asio::awaitable<void> task) {
    auto done = std::make_shared<std::promise<void>>();
    tasks.push_back(done->get_future());
    boost::asio::co_spawn(rt.executor(), std::move(task), [done](std::exception_ptr e) {
      if (e) done->set_exception(e);
      else done->set_value();
    });
  };
  for (int e = 0; e < kExecutions; ++e) {
    spawn(stream_frames(sender, e, kFrames, sent[e]));
    spawn(finish_after(sender, e, (e * 13) % kFrames, sent[e], seen[e]));
  }
  for (auto& t : tasks) {
    ASSERT_EQ(t.wait_for(30s), std::future_status::ready);
    t.get();
  }

  int terminals = 0;
  for (int n = 0; n < kExecutions * (kFrames + 1); ++n) {
    auto frame = conn->wait_for_json();
    if (frame["type"] != "execution.completed") continue;
    ++terminals;
    const auto id = frame["data"]["execution_id"].get<std::string>();
    SCOPED_TRACE(id);
    const auto out = frame["data"].value("assistant_output", Value::array());
    EXPECT_GE(static_cast<int>(out.size()), seen[std::stoi(id.substr(1))].load());
    for (std::size_t i = 0; i < out.size(); ++i) EXPECT_EQ(out[i]["text"], "t" + std::to_string(i));
  }
  EXPECT_EQ(terminals, kExecutions);
  EXPECT_EQ(sender.terminal->pending_count(), 0u) << "written with receipts off: acknowledged";
  rt.block_on([&]() -> boost::asio::awaitable<void> {
    auto guard = co_await sender.sink->mutex.lock();
    auto closing = sender.sink->socket->close(1000);
    co_await std::move(closing);
  }());
  rt.shutdown();
}

}  // namespace
