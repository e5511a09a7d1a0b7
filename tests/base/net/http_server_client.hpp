#pragma once
// A blocking loopback HTTP/1.1 client for the server's tests: one TCP connection, raw requests
// out, responses parsed by Content-Length. Every read waits at most the client's read limit (5 s
// unless given; then it throws peers::WaitTimeout) so a broken server fails the test instead of
// hanging it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "peers/wait.hpp"

namespace test_http {

struct Response {
  unsigned status = 0;
  std::multimap<std::string, std::string> headers;  // names in lower case
  std::string body;

  std::optional<std::string> header(const std::string& name) const {
    auto it = headers.find(name);
    if (it == headers.end()) return std::nullopt;
    return it->second;
  }
};

class Client {
 public:
  explicit Client(std::uint16_t port, std::chrono::milliseconds read_limit = peers::kWaitTimeout)
      : port_(port), read_limit_(read_limit) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd_);
      throw std::runtime_error(fmt::format("connect 127.0.0.1:{} failed: errno {}", port, errno));
    }
  }
  ~Client() { ::close(fd_); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  std::string host() const { return fmt::format("127.0.0.1:{}", port_); }

  // Sends a request with Host (unless `headers` has one), the headers and Content-Length.
  void send(std::string_view method, std::string_view target, std::string_view body = {},
            std::vector<std::pair<std::string, std::string>> headers = {}, bool content_length = true) {
    std::string out = fmt::format("{} {} HTTP/1.1\r\n", method, target);
    bool has_host = false;
    for (const auto& [k, v] : headers) {
      if (lower(k) == "host") has_host = true;
    }
    if (!has_host) out += fmt::format("Host: {}\r\n", host());
    for (const auto& [k, v] : headers) out += fmt::format("{}: {}\r\n", k, v);
    if (content_length && (!body.empty() || method == "POST")) out += fmt::format("Content-Length: {}\r\n", body.size());
    out += "\r\n";
    out += body;
    send_raw(out);
  }

  void send_raw(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) {
        if (n < 0 && errno == EINTR) continue;
        return;  // the server closed early; its answer is read next
      }
      data.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  // Reads one response; `head` for answers to HEAD (no body follows the headers).
  Response read(bool head = false) {
    std::size_t end;
    while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) fill();
    Response r;
    std::string_view text(buffer_.data(), end);
    auto line_end = text.find("\r\n");
    std::string_view status_line = text.substr(0, line_end);
    r.status = static_cast<unsigned>(std::stoul(std::string(status_line.substr(9, 3))));
    std::string_view rest = line_end == std::string_view::npos ? std::string_view{} : text.substr(line_end + 2);
    while (!rest.empty()) {
      auto e = rest.find("\r\n");
      std::string_view line = rest.substr(0, e);
      auto colon = line.find(':');
      std::string value(line.substr(colon + 1));
      value.erase(0, value.find_first_not_of(' '));
      r.headers.emplace(lower(line.substr(0, colon)), value);
      if (e == std::string_view::npos) break;
      rest.remove_prefix(e + 2);
    }
    buffer_.erase(0, end + 4);
    std::size_t length = 0;
    if (auto cl = r.header("content-length")) length = std::stoul(*cl);
    if (!head) {
      while (buffer_.size() < length) fill();
      r.body = buffer_.substr(0, length);
      buffer_.erase(0, length);
    }
    return r;
  }

  Response request(std::string_view method, std::string_view target, std::string_view body = {},
                   std::vector<std::pair<std::string, std::string>> headers = {}) {
    send(method, target, body, std::move(headers));
    return read(method == "HEAD");
  }

  // Every byte the server sends until it closes the connection.
  std::string read_to_close() {
    try {
      for (;;) fill();
    } catch (const Closed&) {
    }
    return std::exchange(buffer_, {});
  }

  // True when the server closes the connection (within the wait) with nothing more to read.
  bool closed_by_server() {
    try {
      fill();
    } catch (const Closed&) {
      return true;
    }
    return false;
  }

 private:
  struct Closed : std::runtime_error {
    Closed() : std::runtime_error("connection closed by the server") {}
  };

  static std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
  }

  void fill() {
    pollfd p{fd_, POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(read_limit_.count()));
    if (ready <= 0) throw peers::WaitTimeout("no answer from the server");
    char chunk[65536];
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) throw Closed();
    buffer_.append(chunk, static_cast<std::size_t>(n));
  }

  int fd_ = -1;
  std::uint16_t port_;
  std::chrono::milliseconds read_limit_;
  std::string buffer_;
};

}  // namespace test_http
