// Throughput and latency of the local event receiver over loopback with keep-alive connections:
// GET /health and 1 KiB JSON POSTs (to a route mounted only here, shaped like /events), with 1
// and 64 client connections. Each run is bounded by a request count and a time limit.
//
//   bench_event_receiver_bench [requests-per-run (default 20000)] [seconds-per-run (default 10)]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/async/runtime.hpp"
#include "base/net/http_server.hpp"
#include "app_lib/companion_core/event_receiver/server.hpp"

namespace {

namespace er = app_lib::companion_core::event_receiver;
using Clock = std::chrono::steady_clock;

boost::asio::awaitable<base::net::HttpResponse> accept_body(const std::shared_ptr<er::EventReceiverState>&,
                                                            base::net::HttpRequest& r) {
  co_return base::net::HttpResponse::json(200, {{"received", r.body.size()}, {"status", "ok"}});
}

// One keep-alive connection sending a fixed request and reading answers by Content-Length.
class Connection {
 public:
  explicit Connection(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~Connection() { ::close(fd_); }
  bool ok() const { return ok_; }

  // Sends `request` and reads one answer; false on any failure or a status other than 200.
  bool round_trip(const std::string& request) {
    std::string_view out = request;
    while (!out.empty()) {
      ssize_t n = ::send(fd_, out.data(), out.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      out.remove_prefix(static_cast<std::size_t>(n));
    }
    std::size_t end;
    while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) return false;
    }
    bool status_ok = buffer_.compare(9, 3, "200") == 0;
    std::size_t length = 0;
    auto cl = buffer_.find("ontent-Length: ");
    if (cl == std::string::npos) cl = buffer_.find("ontent-length: ");
    if (cl != std::string::npos && cl < end) length = std::strtoul(buffer_.c_str() + cl + 15, nullptr, 10);
    while (buffer_.size() < end + 4 + length) {
      if (!fill()) return false;
    }
    buffer_.erase(0, end + 4 + length);
    return status_ok;
  }

 private:
  bool fill() {
    char chunk[16384];
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buffer_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }
  int fd_ = -1;
  bool ok_ = false;
  std::string buffer_;
};

struct Result {
  std::size_t requests = 0;
  std::size_t failures = 0;
  double seconds = 0;
  std::vector<double> latencies_us;
};

Result run(std::uint16_t port, const std::string& request, std::size_t connections, std::size_t total,
           std::chrono::seconds limit) {
  Result result;
  std::vector<std::vector<double>> per(connections);
  std::atomic<std::size_t> failures{0};
  std::atomic<std::size_t> next{0};
  const auto deadline = Clock::now() + limit;
  const auto start = Clock::now();
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < connections; ++i) {
    threads.emplace_back([&, i] {
      Connection c(port);
      if (!c.ok()) {
        failures++;
        return;
      }
      while (next.fetch_add(1) < total && Clock::now() < deadline) {
        auto t0 = Clock::now();
        if (!c.round_trip(request)) {
          failures++;
          return;
        }
        per[i].push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
      }
    });
  }
  for (auto& t : threads) t.join();
  result.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  for (auto& v : per) result.latencies_us.insert(result.latencies_us.end(), v.begin(), v.end());
  result.requests = result.latencies_us.size();
  result.failures = failures;
  return result;
}

double percentile(std::vector<double>& v, double p) {
  if (v.empty()) return 0;
  auto k = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1));
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(k), v.end());
  return v[k];
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t total = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 20000;
  const std::chrono::seconds limit(argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 10);

  base::async::Runtime rt;  // the program's shape: a pool of worker threads
  er::ReceiverOptions options{.port = 0};
  options.extra_routes.push_back({.path = "/bench-events", .method = "POST", .reads_body = true, .handler = accept_body});
  auto started = rt.block_on(er::start_receiver(rt.executor(), std::make_shared<er::EventReceiverState>(), std::move(options)));
  if (!started) {
    std::fprintf(stderr, "receiver did not start: %s\n", started.error().c_str());
    return 1;
  }
  const std::uint16_t port = (*started)->port();

  const std::string health = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  std::string payload = R"({"event":")" + std::string(1024 - 12, 'x') + R"("})";
  const std::string post = fmt::format(
      "POST /bench-events HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: {}\r\n\r\n{}",
      payload.size(), payload);

  std::printf("%-22s %6s %9s %12s %12s %12s %9s\n", "scenario", "conns", "requests", "req/s", "median us", "p99 us",
              "failures");
  for (const auto& [name, request] : {std::pair{"GET /health", health}, std::pair{"POST 1 KiB", post}}) {
    for (std::size_t conns : {std::size_t{1}, std::size_t{64}}) {
      Result r = run(port, request, conns, total, limit);
      double median = percentile(r.latencies_us, 0.5);
      double p99 = percentile(r.latencies_us, 0.99);
      std::printf("%-22s %6zu %9zu %12.0f %12.1f %12.1f %9zu\n", name, conns, r.requests,
                  static_cast<double>(r.requests) / r.seconds, median, p99, r.failures);
      std::printf("RESULT\t%s, %zu conn, throughput\t%.0f\treq/s\n", name, conns,
                  static_cast<double>(r.requests) / r.seconds);
      std::printf("RESULT\t%s, %zu conn, median latency\t%.1f\tus\n", name, conns, median);
      std::printf("RESULT\t%s, %zu conn, p99 latency\t%.1f\tus\n", name, conns, p99);
    }
  }
  (*started)->abort().wait_for(std::chrono::seconds(5));
  return 0;
}
