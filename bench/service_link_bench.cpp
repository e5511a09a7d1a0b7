// Outbound sender against its anchor, in one run: ~400-byte assistant `stream.event` frames through
// send_frame on the program's 4-worker runtime, and the same frames written by a bare Beast writer
// on a thread of its own (its own io_context run by one thread; a coroutine doing nlohmann's dump
// and one async_write per frame), both to one loopback WebSocket peer.
//   - throughput: frames written back to back, each awaited (as a session reader does);
//   - CPU per frame, over the same half-rounds: the process's user+system CPU time less the
//     peer's thread and the thread driving the benchmark (both idle or alike for either writer),
//     so it holds every thread of the writer: the runtime's workers, or the anchor's one thread;
//   - latency: one frame in flight, from the call that sends a frame (already made) to its
//     arrival at the peer, the two writers taking turns frame by frame.
// The peer polls its sockets, so that a figure is what the writer adds: a peer asleep in epoll
// must first be woken, which on a virtual machine with idle cores halted costs tens of
// microseconds at the median and far more at the tail, whichever writer sent. The latency with
// the peer asleep is measured too and shown beside, for both writers.
// Throughput is measured in half-rounds that alternate between the two writers, and each writer's
// figure is its median half-round; the goal is the median of the rounds' own ratios. The latency
// percentiles are taken over the samples of every round.
//
//   bench_service_link_bench [frames-per-round (default 20000)] [rounds (default 5)]
//                            [frames-per-latency-round (default a quarter of frames-per-round)]
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <pthread.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "base/async/runtime.hpp"
#include "base/net/websocket.hpp"
#include "app_lib/companion_core/ws_client/sender.hpp"
#include "app_lib/companion_core/ws_client/terminal_delivery.hpp"
#include "goal.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
namespace snd = app_lib::companion_core::ws_client::sender;

namespace {

// A loopback peer on a thread of its own that reads every message and stamps its arrival. It
// polls its sockets, yielding now and then, or (asleep) waits in epoll like an ordinary server.
class Peer {
 public:
  Peer() : acceptor_(ioc_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    asio::co_spawn(ioc_, serve(), asio::detached);
    thread_ = std::thread([this] {
      auto work = asio::make_work_guard(ioc_);
      for (unsigned idle = 0; !stop_.load(std::memory_order_relaxed);) {
        if (!polls_.load(std::memory_order_relaxed))
          ioc_.run_one_for(std::chrono::milliseconds(5));
        else if (ioc_.poll() == 0 && ++idle % 64 == 0)
          std::this_thread::yield();
      }
    });
  }
  ~Peer() {
    stop_ = true;
    thread_.join();
  }
  void set_polling(bool polls) { polls_ = polls; }
  // The CPU time the peer's thread has used.
  double cpu_seconds() {
    clockid_t id;
    if (pthread_getcpuclockid(thread_.native_handle(), &id) != 0) return 0;
    return cpu_seconds_of(id);
  }
  static double cpu_seconds_of(clockid_t id) {
    timespec ts{};
    clock_gettime(id, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
  }
  unsigned short port() const { return acceptor_.local_endpoint().port(); }
  void reset(std::size_t expected) {
    std::lock_guard lock(mutex_);
    arrivals_.clear();
    arrivals_.reserve(expected);
    count_ = 0;
  }
  std::size_t count() const { return count_.load(std::memory_order_acquire); }
  // Spins until `n` messages have arrived (bounded), yielding now and then: the arrival times are
  // the peer's, so the spinner's own delays do not count.
  bool wait_for(std::size_t n) const {
    const auto limit = Clock::now() + std::chrono::seconds(10);
    for (unsigned spins = 1; count() < n; ++spins) {
      if (spins % 256 == 0) {
        if (Clock::now() > limit) return false;
        std::this_thread::yield();
      }
    }
    return true;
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
      count_.store(arrivals_.size(), std::memory_order_release);
    }
  }

  asio::io_context ioc_;
  tcp::acceptor acceptor_;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<Clock::time_point> arrivals_;
  std::atomic<std::size_t> count_{0};
  std::atomic<bool> polls_{true};
  std::atomic<bool> stop_{false};
};

// A streamed assistant token as a session reader forwards it: ~400 bytes on the wire. A new
// message id every 8 frames, so the assistant-output capture holds its full 256 blocks.
nlohmann::json frame_of(std::size_t seq) {
  static const std::string text =
      "Looking at the failing test, the \"timeout\" comes from the retry loop in fetch_page: it waits "
      "5 s per attempt and never gives up early.\nI'll cap the attempts at three and make the wait "
      "exponential \xe2\x80\x94 caf\xc3\xa9-grade fix, then re-run the suite.";
  return nlohmann::json{
      {"type", "stream.event"},
      {"data",
       {{"execution_id", "3f1c2a9e-5b7d-4c1e-9a2f-bench0000001"},
        {"event",
         {{"type", "assistant"},
          {"_streaming", true},
          {"session_id", "sess-7d41"},
          {"message",
           {{"id", "msg_" + std::to_string(seq / 8)},
            {"role", "assistant"},
            {"content", nlohmann::json::array({{{"type", "text"}, {"text", text}}})}}}}}}}};
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const auto i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1));
  return v[i];
}

double median(std::vector<double> v) { return percentile(std::move(v), 0.5); }

// One writer under test: connect once, then send frame i, each step run to its end on the writer's
// own threads.
struct Writer {
  virtual ~Writer() = default;
  virtual void run(asio::awaitable<void> step) = 0;
  virtual asio::awaitable<void> connect(unsigned short port) = 0;
  virtual asio::awaitable<void> send(nlohmann::json frame) = 0;
  virtual asio::awaitable<void> close() = 0;
};

// send_frame through a WsSender on the program's WebSocket.
struct ProgramWriter final : Writer {
  explicit ProgramWriter(base::async::Runtime& runtime) : rt(runtime) {}
  base::async::Runtime& rt;
  std::shared_ptr<base::net::WebSocket> socket;
  snd::WsSender sender = snd::make_ws_sender();

  void run(asio::awaitable<void> step) override { rt.block_on(std::move(step)); }

  asio::awaitable<void> connect(unsigned short port) override {
    auto ws = co_await base::net::WebSocket::connect("ws://127.0.0.1:" + std::to_string(port) + "/");
    if (!ws) {
      std::fprintf(stderr, "connect failed: %s\n", ws.error().text().c_str());
      std::exit(1);
    }
    socket = std::make_shared<base::net::WebSocket>(std::move(*ws));
    sender = snd::make_ws_sender();
    sender.terminal->set_receipt_mode(app_lib::companion_core::ws_client::terminal_delivery::ReceiptMode::None);
    auto guard = co_await sender.sink->mutex.lock();
    sender.sink->socket = socket;
  }
  asio::awaitable<void> send(nlohmann::json frame) override {
    auto sending = snd::send_frame(sender, std::move(frame));
    auto r = co_await std::move(sending);
    if (!r) {
      std::fprintf(stderr, "send_frame failed: %s\n", r.error().text().c_str());
      std::exit(2);
    }
  }
  asio::awaitable<void> close() override {
    auto closing = socket->close(1000);
    co_await std::move(closing);
  }
};

// The anchor: a bare Beast WebSocket stream written from a coroutine on a thread of its own.
struct BareWriter final : Writer {
  asio::io_context ioc{1};
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(ioc);
  std::thread thread{[this] { ioc.run(); }};
  std::unique_ptr<beast::websocket::stream<beast::tcp_stream>> ws;

  ~BareWriter() override {
    work.reset();
    thread.join();
  }
  void run(asio::awaitable<void> step) override { asio::co_spawn(ioc, std::move(step), asio::use_future).get(); }

  asio::awaitable<void> connect(unsigned short port) override {
    auto ex = co_await asio::this_coro::executor;
    ws = std::make_unique<beast::websocket::stream<beast::tcp_stream>>(ex);
    co_await beast::get_lowest_layer(*ws).async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port),
                                                        asio::use_awaitable);
    beast::get_lowest_layer(*ws).socket().set_option(tcp::no_delay(true));
    co_await ws->async_handshake("127.0.0.1", "/", asio::use_awaitable);
    ws->text(true);
  }
  asio::awaitable<void> send(nlohmann::json frame) override {
    const std::string text = frame.dump();
    co_await ws->async_write(asio::buffer(text), asio::use_awaitable);
  }
  asio::awaitable<void> close() override {
    co_await ws->async_close(beast::websocket::close_code::normal, asio::use_awaitable);
  }
};

struct Figures {
  double frames_per_second = 0;
  double p50_us = 0;
  double p99_us = 0;
};

// The CPU time of the writers' threads: the process's, less the peer's thread and this one (which
// only waits for the writer, or spins for the peer's last arrival).
double writers_cpu_seconds(Peer& peer) {
  const double process = Peer::cpu_seconds_of(CLOCK_PROCESS_CPUTIME_ID);
  return process - peer.cpu_seconds() - Peer::cpu_seconds_of(CLOCK_THREAD_CPUTIME_ID);
}

struct Throughput {
  double frames_per_second = 0;
  double cpu_us_per_frame = 0;
};

// Back to back: frames/s from the first send to the last arrival, and the writer's CPU time over
// the frames.
Throughput throughput_round(Peer& peer, Writer& w, std::size_t frames) {
  peer.reset(frames);
  w.run(w.connect(peer.port()));
  const double cpu_before = writers_cpu_seconds(peer);
  const auto began = Clock::now();
  w.run([&]() -> asio::awaitable<void> {
    for (std::size_t i = 0; i < frames; ++i) co_await w.send(frame_of(i));
  }());
  if (!peer.wait_for(frames))
    std::fprintf(stderr, "the peer got %zu of %zu frames within 10 s\n", peer.count(), frames);
  const double cpu = writers_cpu_seconds(peer) - cpu_before;
  const auto arrivals = peer.arrivals();
  w.run(w.close());
  if (arrivals.size() < frames) return {};
  return {static_cast<double>(frames) / std::chrono::duration<double>(arrivals.back() - began).count(),
          cpu * 1e6 / static_cast<double>(frames)};
}

// One frame in flight: each send starts once the previous frame has arrived. The two writers take
// turns frame by frame (in pairs, each pair's first writer alternating) on connections open side
// by side, so a burst of load on the shared machine falls on both alike; each gets `frames`
// samples.
std::array<std::vector<double>, 2> latency_round(Peer& peer, Writer& a, Writer& b, std::size_t frames) {
  peer.reset(2 * frames);
  a.run(a.connect(peer.port()));
  b.run(b.connect(peer.port()));
  std::vector<Clock::time_point> starts(2 * frames);
  // Sample i is a's when who(i) is 0. The pairs alternate which writer goes first, so that
  // neither always follows the other.
  auto who = [](std::size_t i) { return (i % 2) ^ ((i / 2) % 2); };
  for (std::size_t i = 0; i < 2 * frames; ++i) {
    Writer& w = who(i) == 0 ? a : b;
    w.run([&, i]() -> asio::awaitable<void> {
      auto frame = frame_of(i / 2);  // made by the caller (a session reader) before it sends
      starts[i] = Clock::now();
      co_await w.send(std::move(frame));
    }());
    if (!peer.wait_for(i + 1)) {
      std::fprintf(stderr, "frame %zu did not reach the peer within 10 s\n", i);
      break;
    }
  }
  const auto arrivals = peer.arrivals();
  a.run(a.close());
  b.run(b.close());
  std::array<std::vector<double>, 2> out;
  for (std::size_t i = 0; i < arrivals.size() && i < 2 * frames; ++i)
    out[who(i)].push_back(std::chrono::duration<double, std::micro>(arrivals[i] - starts[i]).count());
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t frames = 20'000;
  std::size_t rounds = 5;
  if (argc > 1) frames = std::max<std::size_t>(100, std::strtoull(argv[1], nullptr, 10));
  if (argc > 2) rounds = std::max<std::size_t>(1, std::strtoull(argv[2], nullptr, 10));
  std::size_t latency_frames = std::max<std::size_t>(100, frames / 4);
  if (argc > 3) latency_frames = std::max<std::size_t>(1, std::strtoull(argv[3], nullptr, 10));
  const std::size_t half_round = std::max<std::size_t>(100, frames / 2);
  base::async::Runtime rt;  // the program's shape: 4 workers
  Peer peer;
  std::printf("%zu-byte stream.event frames, %zu per throughput round, %zu per latency round, %zu rounds\n",
              frame_of(0).dump().size(), frames, latency_frames, rounds);

  ProgramWriter program(rt);
  BareWriter bare;
  throughput_round(peer, program, 2000);  // warm-up
  throughput_round(peer, bare, 2000);
  std::vector<Throughput> tp[2];
  std::vector<double> samples[2], asleep[2];
  for (std::size_t r = 0; r < rounds; ++r) {
    // Half-rounds in the order ABBA (BAAB next round), so that a drift in the machine's load
    // falls on both writers alike.
    const std::array<int, 4> order = r % 2 == 0 ? std::array<int, 4>{0, 1, 1, 0} : std::array<int, 4>{1, 0, 0, 1};
    for (int k : order) {
      Writer& w = k == 0 ? static_cast<Writer&>(bare) : static_cast<Writer&>(program);
      tp[k].push_back(throughput_round(peer, w, half_round));
    }
    auto lat = latency_round(peer, bare, program, latency_frames);
    peer.set_polling(false);
    auto slow = latency_round(peer, bare, program, latency_frames);
    peer.set_polling(true);
    for (int k : {0, 1}) {
      std::printf("round %zu %-22s %9.0f frames/s %6.2f us CPU/frame (last half-round)   one in flight: p50 %7.1f"
                  "  p90 %7.1f  p99 %7.1f  p99.9 %7.1f us   peer asleep: p50 %7.1f  p99 %7.1f us\n",
                  r + 1, k == 0 ? "bare Beast writer" : "send_frame", tp[k].back().frames_per_second,
                  tp[k].back().cpu_us_per_frame, percentile(lat[k], 0.5), percentile(lat[k], 0.9),
                  percentile(lat[k], 0.99), percentile(lat[k], 0.999), percentile(slow[k], 0.5),
                  percentile(slow[k], 0.99));
      samples[k].insert(samples[k].end(), lat[k].begin(), lat[k].end());
      asleep[k].insert(asleep[k].end(), slow[k].begin(), slow[k].end());
    }
  }
  // Throughput and CPU: the median half-round. Latency: percentiles of every sample of every round.
  Figures f[2];
  double cpu[2];
  for (int k : {0, 1}) {
    std::vector<double> fps, us;
    for (const auto& t : tp[k]) {
      fps.push_back(t.frames_per_second);
      us.push_back(t.cpu_us_per_frame);
    }
    f[k] = {median(fps), percentile(samples[k], 0.5), percentile(samples[k], 0.99)};
    cpu[k] = median(us);
  }
  for (int k : {0, 1}) {
    const std::string who = k == 0 ? "bare Beast writer" : "send_frame";
    bench::result(who + " throughput", f[k].frames_per_second, "frames/s");
    bench::result(who + " CPU per frame", cpu[k], "us");
    bench::result(who + " one in flight p50", f[k].p50_us, "us");
    bench::result(who + " one in flight p99", f[k].p99_us, "us");
    bench::result(who + " one in flight p50, peer asleep", percentile(asleep[k], 0.5), "us");
    bench::result(who + " one in flight p99, peer asleep", percentile(asleep[k], 0.99), "us");
  }
  // The throughput and CPU goals: the median over rounds of each round's ratio (its two
  // half-rounds of each writer, ABBA), so that the machine's load, which swings between rounds,
  // falls on both sides of every ratio; shown as that ratio of the anchor's median.
  std::vector<double> fps_ratios, cpu_ratios;
  for (std::size_t r = 0; r < rounds; ++r) {
    const auto& b0 = tp[0][2 * r];
    const auto& b1 = tp[0][2 * r + 1];
    const auto& p0 = tp[1][2 * r];
    const auto& p1 = tp[1][2 * r + 1];
    if (b0.frames_per_second + b1.frames_per_second > 0)
      fps_ratios.push_back((p0.frames_per_second + p1.frames_per_second) /
                           (b0.frames_per_second + b1.frames_per_second));
    if (b0.cpu_us_per_frame + b1.cpu_us_per_frame > 0)
      cpu_ratios.push_back((p0.cpu_us_per_frame + p1.cpu_us_per_frame) / (b0.cpu_us_per_frame + b1.cpu_us_per_frame));
  }
  bench::goal_ratio("sender frames/s vs bare Beast writer on its own thread (median of the rounds' ratios)",
                    median(fps_ratios) * f[0].frames_per_second, f[0].frames_per_second, 0.9, bench::Better::Higher);
  bench::goal_ratio("sender CPU per frame vs bare Beast writer on its own thread (median of the rounds' ratios)",
                    median(cpu_ratios) * cpu[0], cpu[0], 1.2, bench::Better::Lower);
  // What the sender adds to the tail: the two writers take turns frame by frame, so a stall of
  // the shared machine lands on both; the difference of their p99s is the sender's own.
  bench::goal_limit("sender p99 over the bare Beast writer's, one frame in flight (us added)",
                    f[1].p99_us - f[0].p99_us, f[0].p99_us, 100.0);
  rt.shutdown();
  return 0;
}
