#include "app_lib/companion_core/cli_runner/server_endpoints.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "base/json/text.hpp"
#include "base/async/clock.hpp"
#include "base/net/http.hpp"
#include "base/process/process.hpp"
#include "platform/proc_net.hpp"

namespace app_lib::companion_core::cli_runner::server_endpoints {

namespace {

constexpr std::string_view kUsernameKey = "OPENCODE_SERVER_USERNAME";
constexpr std::string_view kPasswordKey = "OPENCODE_SERVER_PASSWORD";
constexpr auto kConnectPeriod = std::chrono::milliseconds(100);
constexpr auto kFastProbe = std::chrono::milliseconds(25);
constexpr auto kSlowProbe = std::chrono::milliseconds(100);
constexpr int kFastProbes = 9;

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

// One TCP connection attempt to 127.0.0.1:port, waiting at most `wait` for it to complete.
bool tcp_accepts(std::uint16_t port, std::chrono::milliseconds wait) {
  Fd s{::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)};
  if (s.fd < 0) return false;
  auto addr = loopback(port);
  if (::connect(s.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return true;
  if (errno != EINPROGRESS) return false;
  pollfd p{s.fd, POLLOUT, 0};
  if (::poll(&p, 1, static_cast<int>(wait.count())) != 1) return false;
  int err = 0;
  socklen_t len = sizeof err;
  return ::getsockopt(s.fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
}

long whole_seconds(std::chrono::seconds budget) { return static_cast<long>(budget.count()); }

std::string held_by_other(std::uint16_t port) { return fmt::format("port {} is held by another process", port); }

}  // namespace

// The port found stays out of other hands until the agent binds it: before the listener closes,
// one connection to it is accepted and closed from the listener's side first, which leaves the
// port in TIME_WAIT. For the next minute the system then gives it to no other bind to port 0
// (on a busy machine another program's bind could otherwise take it before the agent starts),
// while a server that binds it by number with SO_REUSEADDR, as the agents do, takes it at once.
std::expected<std::uint16_t, std::string> find_free_local_port() {
  Fd s{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  auto addr = loopback(0);
  const int on = 1;
  if (s.fd < 0 || ::setsockopt(s.fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
      ::bind(s.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    return std::unexpected("bind :0 failed: " + base::process::os_error_text(errno));
  sockaddr_in bound{};
  socklen_t len = sizeof bound;
  if (::getsockname(s.fd, reinterpret_cast<sockaddr*>(&bound), &len) != 0)
    return std::unexpected("local_addr failed: " + base::process::os_error_text(errno));
  const std::uint16_t port = ntohs(bound.sin_port);
  // The reservation is best effort: the port is free now whether or not it holds.
  if (::listen(s.fd, 1) == 0) {
    Fd client{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
    auto target = loopback(port);
    if (client.fd >= 0 && ::connect(client.fd, reinterpret_cast<sockaddr*>(&target), sizeof target) == 0) {
      Fd accepted{::accept4(s.fd, nullptr, nullptr, SOCK_CLOEXEC)};
      if (accepted.fd >= 0) {
        ::close(accepted.fd);
        accepted.fd = -1;
        // The client reads the listener side's end before it closes too, so that side is the
        // one left in TIME_WAIT.
        pollfd end{client.fd, POLLIN, 0};
        if (::poll(&end, 1, 1000) == 1) {
          char byte;
          (void)::recv(client.fd, &byte, 1, MSG_DONTWAIT);
        }
      }
    }
  }
  return port;
}

ServerEndpoint opencode_endpoint(std::uint16_t port, const Env& env) {
  ServerEndpoint out;
  out.base_url = fmt::format("http://127.0.0.1:{}", port);
  auto user = env.find(std::string(kUsernameKey));
  auto password = env.find(std::string(kPasswordKey));
  if (user != env.end() && password != env.end() && !user->second.empty() && !password->second.empty())
    out.authorization = base::net::basic_auth(user->second, password->second);
  return out;
}

std::expected<std::vector<std::string>, std::string> read_claude_mcp_server_names(
    const std::optional<std::string>& path) {
  if (!path) return std::vector<std::string>{};
  std::ifstream in(*path, std::ios::binary);
  std::stringstream text;
  if (!in || !(text << in.rdbuf())) return std::unexpected(std::string("Claude MCP configuration unavailable"));
  Value config = base::json::parse_outside_or_discarded(text.str());
  if (config.is_discarded()) return std::unexpected(std::string("Claude MCP configuration invalid"));
  if (!config.is_object() || !config.contains("mcpServers") || !config["mcpServers"].is_object())
    return std::unexpected(std::string("Claude MCP configuration missing servers"));
  std::vector<std::string> names;
  for (const auto& [name, server] : config["mcpServers"].items()) names.push_back(name);
  std::sort(names.begin(), names.end());
  return names;
}

std::optional<std::pair<std::string, std::string>> transport_close_failure(const Value& event) {
  if (!event.is_object()) return std::nullopt;
  auto type = event.find("type");
  if (type == event.end() || !type->is_string()) return std::nullopt;
  if (*type == "__transport_closed")
    return std::pair<std::string, std::string>("Codex connection closed before the current turn completed",
                                               "transport_error");
  if (*type != "__transport_failed") return std::nullopt;
  auto error = event.find("error");
  auto kind = event.find("error_kind");
  return std::pair<std::string, std::string>(
      error != event.end() && error->is_string() ? error->get<std::string>() : "Codex transport failed",
      kind != event.end() && kind->is_string() ? kind->get<std::string>() : "transport_error");
}

bool listener_belongs_to(pid_t child_pid, std::uint16_t port) {
  const auto holders = platform::proc_net::find_port_holder(port);
  if (holders.empty()) return false;
  for (pid_t holder : holders) {
    auto stat = base::process::read_proc_stat(holder);
    if (!stat || stat->group != child_pid) return false;
  }
  return true;
}

boost::asio::awaitable<std::expected<void, std::string>> wait_for_listener(std::uint16_t port, pid_t child_pid,
                                                                           std::chrono::seconds budget,
                                                                           base::async::Clock& clock) {
  const auto deadline = clock.now() + budget;
  for (;;) {
    if (tcp_accepts(port, kConnectPeriod)) {
      if (listener_belongs_to(child_pid, port)) co_return std::expected<void, std::string>{};
      co_return std::unexpected(held_by_other(port));
    }
    if (clock.now() + kConnectPeriod > deadline) break;
    auto sleeping = clock.sleep_for(kConnectPeriod);
    co_await std::move(sleeping);
  }
  co_return std::unexpected(
      fmt::format("Codex app server on port {} not ready after {}s", port, whole_seconds(budget)));
}

boost::asio::awaitable<std::expected<void, std::string>> wait_server_ready(const ServerEndpoint& endpoint,
                                                                           std::uint16_t port, pid_t child_pid,
                                                                           std::chrono::seconds budget,
                                                                           base::async::Clock& clock) {
  const auto deadline = clock.now() + budget;
  bool owner_checked = false;
  std::string last;
  for (int attempt = 0;; ++attempt) {
    if (!owner_checked && tcp_accepts(port, kFastProbe)) {
      if (!listener_belongs_to(child_pid, port)) co_return std::unexpected(held_by_other(port));
      owner_checked = true;
    }
    if (owner_checked) {
      base::net::Headers headers;
      if (!endpoint.authorization.empty()) headers.emplace_back("Authorization", endpoint.authorization);
      base::net::RequestOptions options;
      options.timeout = std::chrono::milliseconds(1000);
      auto probing = base::net::request("GET", endpoint.base_url + "/health", std::move(headers), {}, options);
      auto answer = co_await std::move(probing);
      if (answer && answer->ok()) co_return std::expected<void, std::string>{};
      last = answer ? base::net::status_line_text(answer->status) : answer.error().message;
    }
    const auto period = attempt < kFastProbes ? kFastProbe : kSlowProbe;
    if (clock.now() + period > deadline) break;
    auto sleeping = clock.sleep_for(period);
    co_await std::move(sleeping);
  }
  std::string text = fmt::format("OpenCode server not ready after {}s", whole_seconds(budget));
  if (!last.empty()) text += ": " + last;
  co_return std::unexpected(std::move(text));
}

}  // namespace app_lib::companion_core::cli_runner::server_endpoints
