// Outbound sender throughput and latency: 1 KiB `stream.event` frames through send_frame to a
// loopback WebSocket peer, against plain WebSocket writes of the same text as the baseline.
// Bounded (a fixed number of frames per round) and stops by itself.
//
//   bench_service_link_bench [frames]      (default 20000)
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "base/async/runtime.hpp"
#include "base/json/text.hpp"
#include "base/net/websocket.hpp"
#include "app_lib/companion_core/ws_client/sender.hpp"
#include "app_lib/companion_core/ws_client/terminal_delivery.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
namespace snd = app_lib::companion_core::ws_client::sender;

namespace {

// A loopback peer that reads every message and stamps its arrival.
class Peer {
 public:
  Peer() : acceptor_(ioc_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    asio::co_spawn(ioc_, serve(), asio::detached);
    thread_ = std::thread([this] { ioc_.run(); });
  }
  ~Peer() {
    ioc_.stop();
    thread_.join();
  }
  unsigned short port() const { return acceptor_.local_endpoint().port(); }
  void reset(std::size_t expected) {
    std::lock_guard lock(mutex_);
    arrivals_.clear();
    arrivals_.reserve(expected);
  }
  std::size_t count() {
    std::lock_guard lock(mutex_);
    return arrivals_.size();
  }
  std::vector<Clock::time_point> arrivals() {
    std::lock_guard lock(mutex_);
    return arrivals_;
  }

 private:
  asio::awaitable<void> serve() {
    for (;;) {
      boost::system::error_code ec;
      auto socket = co_await acceptor_.async_accept(asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      asio::co_spawn(ioc_, session(std::move(socket)), asio::detached);
    }
  }
  asio::awaitable<void> session(tcp::socket socket) {
    beast::websocket::stream<tcp::socket> ws(std::move(socket));
    boost::system::error_code ec;
    co_await ws.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    beast::flat_buffer buffer;
    for (;;) {
      co_await ws.async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      const auto now = Clock::now();
      buffer.consume(buffer.size());
      std::lock_guard lock(mutex_);
      arrivals_.push_back(now);
    }
  }

  asio::io_context ioc_;
  tcp::acceptor acceptor_;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<Clock::time_point> arrivals_;
};

nlohmann::json frame_of(std::size_t seq) {
  static const std::string pad(1024 - 120, 'x');
  return nlohmann::json{{"type", "stream.event"},
                        {"data",
                         {{"execution_id", "bench-execution"},
                          {"seq", seq},
                          {"event", {{"type", "tool_result"}, {"content", pad}}}}}};
}

struct Round {
  double seconds = 0;
  std::vector<double> latency_us;
};

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const auto i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1));
  return v[i];
}

Round run_round(base::async::Runtime& rt, Peer& peer, std::size_t frames, bool through_sender) {
  peer.reset(frames);
  std::vector<Clock::time_point> starts(frames);
  const auto began = Clock::now();
  rt.block_on([&]() -> asio::awaitable<void> {
    auto ws = co_await base::net::WebSocket::connect("ws://127.0.0.1:" + std::to_string(peer.port()) + "/");
    if (!ws) {
      std::fprintf(stderr, "connect failed: %s\n", ws.error().text().c_str());
      std::exit(1);
    }
    auto socket = std::make_shared<base::net::WebSocket>(std::move(*ws));
    auto sender = snd::make_ws_sender();
    sender.terminal->set_receipt_mode(app_lib::companion_core::ws_client::terminal_delivery::ReceiptMode::None);
    {
      auto guard = co_await sender.sink->mutex.lock();
      sender.sink->socket = socket;
    }
    for (std::size_t i = 0; i < frames; ++i) {
      auto frame = frame_of(i);
      starts[i] = Clock::now();
      if (through_sender) {
        auto r = co_await snd::send_frame(sender, std::move(frame));
        if (!r) std::exit(2);
      } else {
        auto r = co_await socket->send_text(base::json::dump(frame));
        if (!r) std::exit(2);
      }
    }
    co_await socket->close(1000);
  }());
  // Wait (bounded) for the peer to have everything.
  const auto limit = Clock::now() + std::chrono::seconds(30);
  while (peer.count() < frames && Clock::now() < limit) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  Round round;
  auto arrivals = peer.arrivals();
  round.seconds = std::chrono::duration<double>((arrivals.empty() ? Clock::now() : arrivals.back()) - began).count();
  for (std::size_t i = 0; i < arrivals.size() && i < frames; ++i)
    round.latency_us.push_back(std::chrono::duration<double, std::micro>(arrivals[i] - starts[i]).count());
  return round;
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t frames = 20'000;
  if (argc > 1) frames = std::max<std::size_t>(100, std::strtoull(argv[1], nullptr, 10));
  base::async::Runtime rt(base::async::Runtime::Options{2, 1});
  Peer peer;
  std::printf("1 KiB stream.event frames, %zu per round, loopback WebSocket peer\n", frames);
  run_round(rt, peer, std::min<std::size_t>(frames, 1000), true);  // warm-up
  std::vector<double> medians, p99s;
  for (bool through_sender : {false, true}) {
    auto r = run_round(rt, peer, frames, through_sender);
    medians.push_back(percentile(r.latency_us, 0.5));
    p99s.push_back(percentile(r.latency_us, 0.99));
    std::printf("%-22s %10.0f frames/s   latency median %8.1f us   p99 %8.1f us   (%zu delivered)\n",
                through_sender ? "send_frame (sender)" : "raw WebSocket write", static_cast<double>(r.latency_us.size()) / r.seconds,
                percentile(r.latency_us, 0.5), percentile(r.latency_us, 0.99), r.latency_us.size());
    const char* what = through_sender ? "send_frame" : "raw WebSocket write";
    std::printf("RESULT\t%s throughput\t%.0f\tframes/s\n", what, static_cast<double>(r.latency_us.size()) / r.seconds);
    std::printf("RESULT\t%s median latency\t%.1f\tus\n", what, medians.back());
    std::printf("RESULT\t%s p99 latency\t%.1f\tus\n", what, p99s.back());
  }
  std::printf("added by the sender per frame: median %+.1f us, p99 %+.1f us\n", medians[1] - medians[0], p99s[1] - p99s[0]);
  rt.shutdown();
  return 0;
}
