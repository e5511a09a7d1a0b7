#include "base/net/http_server.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <sstream>
#include <tuple>
#include <unordered_map>

#include <sys/resource.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/process/process.hpp"

namespace base::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kLingerLimit = 4 * 1'048'576;

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; }

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

std::optional<std::string_view> find_header(const HttpHeaders& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (iequals(key, name)) return std::string_view(value);
  }
  return std::nullopt;
}

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// 127.0.0.0/8 in strict dotted-quad form.
bool is_loopback_v4(std::string_view s) {
  int parts = 0;
  int first = -1;
  while (true) {
    auto dot = s.find('.');
    std::string_view part = s.substr(0, dot);
    if (!all_digits(part) || part.size() > 3) return false;
    int value = 0;
    for (char c : part) value = value * 10 + (c - '0');
    if (value > 255) return false;
    if (parts == 0) first = value;
    ++parts;
    if (dot == std::string_view::npos) break;
    s.remove_prefix(dot + 1);
  }
  return parts == 4 && first == 127;
}

std::string system_error_text(const boost::system::error_code& ec) {
  if (ec.category() == boost::system::system_category()) return base::process::os_error_text(ec.value());
  return ec.message();
}

bool is_transient_accept_error(const boost::system::error_code& ec) {
  if (ec.category() != boost::system::system_category()) return false;
  switch (ec.value()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
    case EPROTO:
    case EPERM:
    case EINTR:
    case EAGAIN:
      return true;
    default:
      return false;
  }
}

// The peer broke HTTP's framing (as opposed to the connection ending or timing out).
bool is_malformed_message(const boost::system::error_code& ec) {
  return ec.category() == http::make_error_code(http::error::end_of_stream).category() &&
         ec != http::error::end_of_stream && ec != http::error::partial_message;
}

const HttpHandler* pick_handler(const HttpRoute& route, std::string_view method) {
  for (const auto& [name, handler] : route.handlers) {
    if (name == method) return &handler;
  }
  if (method == "HEAD") {
    for (const auto& [name, handler] : route.handlers) {
      if (name == "GET") return &handler;
    }
  }
  return nullptr;
}

std::string allow_header(const HttpRoute& route) {
  std::string out;
  bool has_head = std::any_of(route.handlers.begin(), route.handlers.end(), [](const auto& h) { return h.first == "HEAD"; });
  for (const auto& [name, handler] : route.handlers) {
    if (!out.empty()) out += ", ";
    out += name;
    if (name == "GET" && !has_head) out += ", HEAD";
  }
  return out;
}

}  // namespace

// ---- requests and responses ----

std::string_view HttpRequest::path() const {
  std::string_view t = target;
  return t.substr(0, t.find('?'));
}

std::optional<std::string_view> HttpRequest::header(std::string_view name) const {
  return find_header(headers, name);
}

std::optional<std::string_view> HttpResponse::header(std::string_view name) const {
  return find_header(headers, name);
}

HttpResponse HttpResponse::json(unsigned status, const nlohmann::json& value) { return json_text(status, value.dump()); }

HttpResponse HttpResponse::json_text(unsigned status, std::string body) {
  HttpResponse r;
  r.status = status;
  r.headers.reserve(2);  // room for one more field without moving the first
  r.headers.emplace_back("content-type", "application/json");
  r.body = std::move(body);
  return r;
}

HttpResponse HttpResponse::text(unsigned status, std::string body) {
  HttpResponse r;
  r.status = status;
  r.headers.reserve(2);  // room for one more field without moving the first
  r.headers.emplace_back("content-type", "text/plain; charset=utf-8");
  r.body = std::move(body);
  return r;
}

HttpResponse HttpResponse::empty(unsigned status) {
  HttpResponse r;
  r.status = status;
  return r;
}

HttpRouter& HttpRouter::add(HttpRoute route) {
  if (!find(route.path)) routes_.push_back(std::move(route));
  return *this;
}

const HttpRoute* HttpRouter::find(std::string_view path) const {
  for (const auto& route : routes_) {
    if (route.path == path) return &route;
  }
  return nullptr;
}

bool is_loopback_host(std::string_view host) {
  if (host.empty()) return false;
  // What local clients send: "127.0.0.1", with or without a port.
  if (host.starts_with("127.0.0.1")) {
    const std::string_view port = host.substr(9);
    if (port.empty()) return true;
    if (port.front() == ':' && port.size() <= 6 && all_digits(port.substr(1))) return true;
  }
  // Lower-cased on the stack: a Host longer than any loopback name with a port is not one.
  char lower[64];
  if (host.size() > sizeof lower) return false;
  for (std::size_t i = 0; i < host.size(); ++i) lower[i] = ascii_lower(host[i]);
  std::string_view h(lower, host.size());
  std::string_view name;
  std::string_view rest;
  if (h.front() == '[') {
    auto close = h.find(']');
    if (close == std::string_view::npos) return false;
    name = h.substr(0, close + 1);
    rest = h.substr(close + 1);
  } else {
    auto colon = h.find(':');
    name = h.substr(0, colon);
    rest = colon == std::string_view::npos ? std::string_view{} : h.substr(colon);
  }
  if (!rest.empty()) {
    if (rest.front() != ':' || !all_digits(rest.substr(1)) || rest.size() > 6) return false;
  }
  if (name == "localhost" || name == "localhost.") return true;
  if (name == "[::1]") return true;
  return is_loopback_v4(name);
}

// ---- the server ----

namespace {

using Clock = std::chrono::steady_clock;

// One connection, used on its strand (the socket's executor). Its time limit is one timer that
// is re-armed only when it fires before the current deadline, so moving the deadline on every
// request costs no timer calls; past the deadline the socket closes and pending I/O ends.
struct Session : std::enable_shared_from_this<Session> {
  explicit Session(tcp::socket s) : socket(std::move(s)), watch(socket.get_executor()) {}

  void expires_after(Clock::duration d) { expires_at(Clock::now() + d); }
  void expires_never() { deadline = Clock::time_point::max(); }
  void expires_at(Clock::time_point at) {
    deadline = at;
    if (!watch_pending || watch_at > at) start_watch(at);
  }
  void stop_watch() {
    ++watch_gen;
    watch_pending = false;
    watch.cancel();
  }
  void close() {
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
    stop_watch();
  }

  tcp::socket socket;
  asio::steady_timer watch;
  Clock::time_point deadline = Clock::time_point::max();
  Clock::time_point watch_at{};
  std::uint64_t watch_gen = 0;
  bool watch_pending = false;
  // When it began waiting for a request with nothing unread (0: reading or answering one): set
  // when it is registered and after each answer; read by the server under its lock to pick a
  // connection to close at the cap.
  std::atomic<std::uint64_t> idle_since{0};
  // When it began reading its current request (0: idle, or answering one); the same clock.
  std::atomic<std::uint64_t> reading_since{0};
  // Both ends, taken when it was accepted: who the peer is, when that matters.
  tcp::endpoint local_end;
  tcp::endpoint peer_end;

 private:
  void start_watch(Clock::time_point at) {
    watch_pending = true;
    watch_at = at;
    const auto gen = ++watch_gen;
    watch.expires_at(at);
    watch.async_wait([weak = weak_from_this(), gen](boost::system::error_code ec) {
      auto self = weak.lock();
      if (!self || self->watch_gen != gen) return;
      self->watch_pending = false;
      if (ec || self->deadline == Clock::time_point::max()) return;
      if (Clock::now() < self->deadline) {
        self->start_watch(self->deadline);
        return;
      }
      boost::system::error_code ignored;
      self->socket.shutdown(tcp::socket::shutdown_both, ignored);
      self->socket.close(ignored);
    });
  }
};

// Reads into `buffer` what the socket has: with `ready` it tries at once (for data that is
// probably there), else (or when nothing was there) the read waits in the reactor, which makes
// the receive call itself once the socket is readable. Waiting for readiness and then reading
// would re-register the socket with the poller on every wait.
asio::awaitable<std::tuple<boost::system::error_code, std::size_t>> read_some(Session& s, beast::flat_buffer& buffer,
                                                                              bool ready) {
  constexpr std::size_t kChunk = 8192;
  if (ready) {
    boost::system::error_code ec;
    const std::size_t n = s.socket.read_some(buffer.prepare(kChunk), ec);
    if (ec != asio::error::would_block && ec != asio::error::try_again) {
      if (!ec) buffer.commit(n);
      co_return std::tuple{ec, n};
    }
  }
  auto [ec, n] = co_await s.socket.async_read_some(buffer.prepare(kChunk), kTuple);
  if (!ec) buffer.commit(n);
  co_return std::tuple{ec, n};
}

// A request read straight into the handler's HttpRequest: Beast's parser without its message
// (a heap node per field, then copied once more into the request). The body is kept whole; the
// parser's own limits (header, body, chunk sizes) bound it.
class RequestParser final : public http::basic_parser<true> {
 public:
  HttpRequest request;
  http::verb verb = http::verb::unknown;
  unsigned version = 11;

 private:
  void on_request_impl(http::verb method, beast::string_view method_text, beast::string_view target, int v,
                       boost::system::error_code&) override {
    verb = method;
    request.method.assign(method_text.data(), method_text.size());
    request.target.assign(target.data(), target.size());
    request.headers.reserve(8);
    version = static_cast<unsigned>(v);
  }
  void on_response_impl(int, beast::string_view, int, boost::system::error_code&) override {}
  void on_field_impl(http::field, beast::string_view name, beast::string_view value, boost::system::error_code&) override {
    request.headers.emplace_back(std::string(name.data(), name.size()), std::string(value.data(), value.size()));
  }
  void on_header_impl(boost::system::error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>& length, boost::system::error_code&) override {
    // The announced length is the client's word: room for at most a megabyte is made up front.
    if (length) request.body.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(*length, 1 << 20)));
  }
  std::size_t on_body_impl(beast::string_view body, boost::system::error_code&) override {
    request.body.append(body.data(), body.size());
    return body.size();
  }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, boost::system::error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, boost::system::error_code& ec) override {
    return on_body_impl(body, ec);
  }
  void on_finish_impl(boost::system::error_code&) override {}
};

// Feeds the parser until the header (or, `whole`, the whole message) is in, reading as needed.
// The errors are those of Beast's read functions (end_of_stream, partial_message, header_limit,
// body_limit, a malformed message, or the socket's).
asio::awaitable<boost::system::error_code> read_message(Session& s, beast::flat_buffer& buffer,
                                                       RequestParser& parser, bool whole) {
  auto done = [&] { return whole ? parser.is_done() : parser.is_header_done(); };
  parser.eager(whole);  // a head read stops at the head: the route sets the body's limit first
  boost::system::error_code ec;
  while (!done()) {
    if (buffer.size() > 0) {
      const std::size_t used = parser.put(buffer.data(), ec);
      buffer.consume(used);
      if (ec == http::error::need_more) {
        ec = {};
      } else if (ec) {
        co_return ec;
      }
      if (done()) break;
      if (used > 0 && buffer.size() > 0) continue;  // the parser may take more of what is here
    }
    auto [rec, n] = co_await read_some(s, buffer, true);
    if (rec == asio::error::eof) {
      if (!parser.got_some()) co_return http::error::end_of_stream;
      parser.put_eof(ec);  // partial_message unless the message ends with the stream
      if (ec) co_return ec;
      continue;
    }
    if (rec) co_return rec;
  }
  co_return boost::system::error_code{};
}

void append_status_line(std::string& text, unsigned version, unsigned status, std::string_view reason) {
  text += "HTTP/";
  text += static_cast<char>('0' + version / 10 % 10);
  text += '.';
  text += static_cast<char>('0' + version % 10);
  text += ' ';
  text += static_cast<char>('0' + status / 100 % 10);
  text += static_cast<char>('0' + status / 10 % 10);
  text += static_cast<char>('0' + status % 10);
  text += ' ';
  text.append(reason.data(), reason.size());
  text += "\r\n";
}

void append_field(std::string& text, std::string_view name, std::string_view value) {
  text.append(name.data(), name.size());
  text += ": ";
  text.append(value.data(), value.size());
  text += "\r\n";
}

// Answers that carry no body and no length.
bool bodiless_status(unsigned status) { return status == 204 || status == 304 || status < 200; }

// A handler's own field that the framing sets: such an answer is framed by Beast's message,
// which replaces or filters it.
bool sets_framing_field(const HttpHeaders& headers) {
  return std::any_of(headers.begin(), headers.end(), [](const auto& field) {
    return iequals(field.first, "content-length") || iequals(field.first, "connection") ||
           iequals(field.first, "transfer-encoding");
  });
}

// The answer as it goes on the wire: the status line, the fields in order, the framing's
// Content-Length and Connection fields, a blank line and the body (none for HEAD). The bytes are
// those Beast's message and serializer write, without building the message (a heap node and a
// name lookup per field) or its chain of buffer views.
std::string render(HttpResponse& res, unsigned version, bool head_request, bool keep_alive) {
  if (sets_framing_field(res.headers)) {
    http::response<http::string_body> out{static_cast<http::status>(res.status), version};
    for (auto& [name, value] : res.headers) out.insert(name, value);
    if (bodiless_status(res.status)) {
      out.content_length(boost::none);
    } else if (head_request) {
      out.content_length(res.body.size());
    } else {
      out.body() = std::move(res.body);
      out.prepare_payload();
    }
    out.keep_alive(keep_alive);
    std::string text;
    append_status_line(text, out.version(), out.result_int(), out.reason());
    for (const auto& field : out.base()) append_field(text, field.name_string(), field.value());
    text += "\r\n";
    text += out.body();
    return text;
  }
  std::size_t size = 96 + res.body.size();
  for (const auto& [name, value] : res.headers) size += name.size() + value.size() + 4;
  std::string text;
  text.reserve(size);
  append_status_line(text, version, res.status, http::obsolete_reason(static_cast<http::status>(res.status)));
  for (const auto& [name, value] : res.headers) append_field(text, name, value);
  if (!bodiless_status(res.status)) {
    char digits[24];
    const auto end = fmt::format_to(digits, "{}", res.body.size());
    append_field(text, "Content-Length", std::string_view(digits, static_cast<std::size_t>(end - digits)));
  }
  if (version >= 11 && !keep_alive) append_field(text, "Connection", "close");
  if (version < 11 && keep_alive) append_field(text, "Connection", "keep-alive");
  text += "\r\n";
  if (!head_request && !bodiless_status(res.status)) text += res.body;
  return text;
}

// Writes the whole answer: at once what the socket takes, the rest through the scheduler.
asio::awaitable<boost::system::error_code> write_message(Session& s, const std::string& text) {
  std::size_t sent = 0;
  boost::system::error_code ec;
  while (sent < text.size() && !ec)
    sent += s.socket.write_some(asio::buffer(text.data() + sent, text.size() - sent), ec);
  if (ec == asio::error::would_block || ec == asio::error::try_again) {
    auto [wec, n] = co_await asio::async_write(s.socket, asio::buffer(text.data() + sent, text.size() - sent), kTuple);
    ec = wec;
  }
  co_return ec;
}

// An address and port as /proc/net/tcp{,6} print them: the address's 32-bit words as the
// kernel holds them (in network order) printed as numbers of this machine's order, in upper-case
// hexadecimal; then ":" and the port.
std::string proc_net_endpoint(const asio::ip::address& address, std::uint16_t port) {
  std::string out;
  auto words = [&out](const unsigned char* bytes, std::size_t size) {
    for (std::size_t i = 0; i + 4 <= size; i += 4) {
      std::uint32_t word = 0;
      std::memcpy(&word, bytes + i, 4);
      out += fmt::format("{:08X}", word);
    }
  };
  if (address.is_v4()) {
    const auto bytes = address.to_v4().to_bytes();
    words(bytes.data(), bytes.size());
  } else {
    const auto bytes = address.to_v6().to_bytes();
    words(bytes.data(), bytes.size());
  }
  out += fmt::format(":{:04X}", port);
  return out;
}

// "<local> <remote>" (upper case) to the socket's owner, from the rows of a /proc/net/tcp{,6} table.
std::unordered_map<std::string, std::uint32_t> parse_socket_owners(std::string_view table) {
  std::unordered_map<std::string, std::uint32_t> owners;
  std::istringstream lines{std::string(table)};
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid;
    if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid)) continue;
    if (!all_digits(uid) || uid.size() > 10) continue;
    const unsigned long long value = std::stoull(uid);
    if (value > 0xffffffffull) continue;
    for (auto* text : {&local, &remote})
      for (char& c : *text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    owners.emplace(local + " " + remote, static_cast<std::uint32_t>(value));
  }
  return owners;
}

std::string read_whole(const char* path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Who the peers of the open connections are: the owners of the connecting sockets on this
// machine, else their addresses. Read only when connections must be told apart.
struct PeerOwners {
  std::unordered_map<std::string, std::uint32_t> owners =
      parse_socket_owners(read_whole("/proc/net/tcp") + read_whole("/proc/net/tcp6"));

  std::string peer_of(const Session& s) const {
    // The peer's socket is listed with its own end first.
    const auto row = proc_net_endpoint(s.peer_end.address(), s.peer_end.port()) + " " +
                     proc_net_endpoint(s.local_end.address(), s.local_end.port());
    if (auto it = owners.find(row); it != owners.end()) return fmt::format("uid {}", it->second);
    return "address " + s.peer_end.address().to_string();
  }
};

}  // namespace

std::optional<std::uint32_t> tcp_socket_owner_in(std::string_view table, std::string_view address, std::uint16_t port,
                                                 std::string_view peer_address, std::uint16_t peer_port) {
  boost::system::error_code ec;
  const auto local = asio::ip::make_address(std::string(address), ec);
  if (ec) return std::nullopt;
  const auto peer = asio::ip::make_address(std::string(peer_address), ec);
  if (ec) return std::nullopt;
  const auto owners = parse_socket_owners(table);
  const auto it = owners.find(proc_net_endpoint(local, port) + " " + proc_net_endpoint(peer, peer_port));
  if (it == owners.end()) return std::nullopt;
  return it->second;
}

struct HttpServer::Impl : std::enable_shared_from_this<HttpServer::Impl> {
  Impl(asio::any_io_executor ex_, HttpRouter router_, HttpServerOptions options_)
      : ex(std::move(ex_)),
        strand(asio::make_strand(ex)),
        acceptor(strand),
        router(std::move(router_)),
        options(options_),
        closed(closed_promise.get_future().share()) {}

  asio::any_io_executor ex;
  asio::strand<asio::any_io_executor> strand;  // the acceptor's
  tcp::acceptor acceptor;
  const HttpRouter router;
  const HttpServerOptions options;
  std::uint16_t port = 0;

  mutable std::mutex mutex;
  bool started = false;
  std::atomic<bool> stopped = false;  // set under `mutex`, read anywhere
  std::uint64_t next_session = 0;
  std::atomic<std::uint64_t> idle_clock = 0;
  std::unordered_map<std::uint64_t, std::weak_ptr<Session>> sessions;
  std::promise<void> closed_promise;
  std::shared_future<void> closed;

  enum class Admission { added, refused, needs_peers };

  // Registers a connection; refused once the server is stopped or when no connection can make
  // room at the cap. At the cap the connection idle the longest makes room (it is closed); with
  // none idle, the longest-reading connection of a peer over its stalled limit, which needs
  // `peers` (without them the answer asks for them).
  Admission add_session(std::uint64_t id, const std::shared_ptr<Session>& s, const PeerOwners* peers) {
    std::shared_ptr<Session> evicted;
    {
      std::lock_guard lock(mutex);
      if (stopped) return Admission::refused;
      while (sessions.size() >= options.max_connections) {
        std::shared_ptr<Session> oldest;
        std::uint64_t oldest_since = 0;
        for (auto& [key, weak] : sessions) {
          auto candidate = weak.lock();
          const std::uint64_t since = candidate ? candidate->idle_since.load() : 0;
          if (since != 0 && (!oldest || since < oldest_since)) {
            oldest = std::move(candidate);
            oldest_since = since;
          }
        }
        if (oldest) {
          // Chosen once: a connection that has just begun a request is not closed.
          if (!oldest->idle_since.compare_exchange_strong(oldest_since, 0)) continue;
          evicted = std::move(oldest);
          break;
        }
        if (!peers) return Admission::needs_peers;
        auto stalled = longest_stalled_over_limit(*peers);
        if (!stalled) return Admission::refused;
        // Chosen once: one that has just finished reading its request is not closed.
        std::uint64_t since = stalled->reading_since.load();
        if (since == 0 || !stalled->reading_since.compare_exchange_strong(since, 0)) continue;
        evicted = std::move(stalled);
        break;
      }
      // A new connection waits for its first request from now on. Marked only once its task
      // starts, it would count as busy before reading anything, then turn idle again.
      set_idle(*s, true);
      sessions.emplace(id, s);
    }
    if (evicted) close_session(evicted);
    return Admission::added;
  }
  // Under `mutex`: of the peer with the most connections reading a request, when it has more than
  // its limit, the one that has been reading longest.
  std::shared_ptr<Session> longest_stalled_over_limit(const PeerOwners& peers) {
    struct Peer {
      std::size_t reading = 0;
      std::shared_ptr<Session> longest;
      std::uint64_t longest_since = 0;
    };
    std::map<std::string, Peer> by_peer;
    for (auto& [key, weak] : sessions) {
      auto candidate = weak.lock();
      const std::uint64_t since = candidate ? candidate->reading_since.load() : 0;
      if (since == 0) continue;
      Peer& peer = by_peer[peers.peer_of(*candidate)];
      ++peer.reading;
      if (!peer.longest || since < peer.longest_since) {
        peer.longest = std::move(candidate);
        peer.longest_since = since;
      }
    }
    Peer* busiest = nullptr;
    for (auto& [name, peer] : by_peer) {
      if (!busiest || peer.reading > busiest->reading) busiest = &peer;
    }
    if (!busiest || busiest->reading <= options.max_stalled_per_peer) return nullptr;
    return std::move(busiest->longest);
  }
  void set_idle(Session& s, bool idle) { s.idle_since.store(idle ? ++idle_clock : 0); }
  void set_reading(Session& s, bool reading) { s.reading_since.store(reading ? ++idle_clock : 0); }
  static void close_session(const std::shared_ptr<Session>& s) {
    asio::post(s->socket.get_executor(), [s] { s->close(); });
  }
  void remove_session(std::uint64_t id) {
    std::lock_guard lock(mutex);
    sessions.erase(id);
  }
  bool is_stopped() const { return stopped.load(); }

  asio::awaitable<void> accept_loop(std::function<void(std::string)> on_error);
  asio::awaitable<void> serve_connection(std::uint64_t id, std::shared_ptr<Session> s);
  asio::awaitable<HttpResponse> answer(RequestParser& parser, Session& s,
                                       beast::flat_buffer& buffer, bool& close_after, bool& lost);
};

asio::awaitable<void> HttpServer::Impl::accept_loop(std::function<void(std::string)> on_error) {
  auto self = shared_from_this();
  for (;;) {
    const auto& lanes = options.connection_executors;
    const asio::any_io_executor& home = lanes.empty() ? ex : lanes[next_session % lanes.size()];
    // (A named local: g++ 12 may destroy a temporary of a co_await expression twice.)
    const asio::any_io_executor session_home =
        !lanes.empty() && options.connection_executors_single_threaded ? home : asio::make_strand(home);
    auto [ec, socket] = co_await acceptor.async_accept(session_home, kTuple);
    if (ec) {
      if (ec == asio::error::operation_aborted || !acceptor.is_open() || is_stopped()) co_return;
      if (is_transient_accept_error(ec)) {
        asio::steady_timer pause(strand, std::chrono::milliseconds(100));
        co_await pause.async_wait(kTuple);
        continue;
      }
      if (on_error) on_error(system_error_text(ec));
      co_return;
    }
    auto session = std::make_shared<Session>(std::move(socket));
    // Before it is registered: from then on stop() or a newcomer may close it on its strand.
    boost::system::error_code ignored;
    session->socket.non_blocking(true, ignored);
    session->socket.set_option(tcp::no_delay(true), ignored);
    session->local_end = session->socket.local_endpoint(ignored);
    session->peer_end = session->socket.remote_endpoint(ignored);
    std::uint64_t id = next_session++;
    auto admitted = add_session(id, session, nullptr);
    if (admitted == Admission::needs_peers) {
      // Every connection is busy: tell the peers apart (outside the lock) and ask again.
      const PeerOwners peers;
      admitted = add_session(id, session, &peers);
    }
    if (admitted != Admission::added) {
      session->socket.close(ignored);
      if (is_stopped()) co_return;
      continue;  // every connection is busy: this one is refused
    }
    auto session_ex = session->socket.get_executor();
    asio::co_spawn(session_ex, serve_connection(id, std::move(session)), asio::detached);
  }
}

asio::awaitable<HttpResponse> HttpServer::Impl::answer(RequestParser& parser, Session& s,
                                                       beast::flat_buffer& buffer, bool& close_after, bool& lost) {
  HttpRequest& req = parser.request;

  // Two Host headers leave it open which one names the server (RFC 9112, section 3.2).
  const auto hosts = std::count_if(req.headers.begin(), req.headers.end(),
                                   [](const auto& field) { return iequals(field.first, "host"); });
  if (hosts > 1) {
    close_after = true;
    co_return HttpResponse::json(400, {{"error", "requests must carry one Host header"}});
  }
  if (options.loopback_host_only) {
    auto host = req.header("host");
    if (!host || !is_loopback_host(*host)) {
      co_return HttpResponse::json(403, {{"error", "requests must name a loopback host"}});
    }
  }
  const HttpRoute* route = router.find(req.path());
  if (!route) co_return HttpResponse::empty(404);
  if (options.refuse_browser_origin && req.header("origin") && !route->allow_origin &&
      !(route->accepts_origin && route->accepts_origin(req))) {
    co_return HttpResponse::json(403, {{"error", "cross-origin requests are not accepted"}});
  }
  const HttpHandler* handler = pick_handler(*route, req.method);
  if (!handler) {
    auto r = HttpResponse::empty(405);
    r.with_header("allow", allow_header(*route));
    co_return r;
  }

  if (!parser.is_done()) {
    std::size_t limit = route->body_limit.value_or(options.discard_limit);
    bool over = parser.content_length() && *parser.content_length() > limit;
    if (!over) {
      parser.body_limit(limit);
      s.expires_after(options.idle_timeout);
      auto ec = co_await read_message(s, buffer, parser, true);
      if (ec == http::error::body_limit) {
        over = true;
      } else if (ec && is_malformed_message(ec)) {
        // A body that breaks the framing (a bad chunk size) is answered, then the connection
        // closes: nothing after it can be read reliably.
        close_after = true;
        co_return HttpResponse::empty(400);
      } else if (ec) {
        lost = true;
        co_return HttpResponse::empty(400);
      }
    }
    if (over) {
      close_after = true;
      if (route->body_limit) {
        co_return HttpResponse::text(413, "Failed to buffer the request body: length limit exceeded");
      }
    }
  }
  // A route that reads no body sees none, whatever was read of it.
  if (!route->body_limit || !parser.is_done()) req.body.clear();

  s.expires_never();
  set_reading(s, false);
  std::optional<HttpResponse> out;
  try {
    out = co_await (*handler)(req);
  } catch (const std::exception& e) {
    out = HttpResponse::text(500, e.what());
  } catch (...) {
    out = HttpResponse::text(500, "handler failed");
  }
  co_return std::move(*out);
}

asio::awaitable<void> HttpServer::Impl::serve_connection(std::uint64_t id, std::shared_ptr<Session> s) {
  auto self = shared_from_this();
  struct Unregister {
    Impl* impl;
    std::uint64_t id;
    Session* session;
    ~Unregister() {
      session->stop_watch();
      impl->remove_session(id);
    }
  } unregister{this, id, s.get()};

  beast::flat_buffer buffer;
  for (;;) {
    RequestParser parser;
    parser.body_limit(boost::none);  // each route sets its own once the head is known
    s->expires_after(options.idle_timeout);
    if (buffer.size() == 0) {
      // Idle (since registration or the last answer) until the next request's first bytes:
      // while idle it may be closed to make room.
      auto [rec, got] = co_await read_some(*s, buffer, false);
      set_idle(*s, false);
      if (rec) co_return;  // closed, reset, timed out or evicted
    }
    // Reading a request until it is all in (or answered without its handler): while it reads, a
    // peer that holds too many such connections may have this one closed to make room.
    set_reading(*s, true);
    auto ec = co_await read_message(*s, buffer, parser, false);
    bool close_after = false;
    bool lost = false;
    HttpResponse res;
    bool head_request = false;
    unsigned version = 11;
    bool client_keep_alive = false;
    if (ec) {
      if (!is_malformed_message(ec)) co_return;  // closed, reset, timed out or aborted
      res = HttpResponse::empty(ec == http::error::header_limit ? 431 : 400);
      close_after = true;
    } else {
      head_request = parser.verb == http::verb::head;
      version = parser.version;
      client_keep_alive = parser.keep_alive();
      res = co_await answer(parser, *s, buffer, close_after, lost);
      if (lost) co_return;
      // A refused request's body is still on the wire: drop a small one to keep the connection.
      if (!parser.is_done() && !close_after && parser.content_length() &&
          *parser.content_length() <= options.discard_limit) {
        parser.body_limit(options.discard_limit);
        s->expires_after(options.idle_timeout);
        auto dec = co_await read_message(*s, buffer, parser, true);
        if (dec && !is_malformed_message(dec)) co_return;
        if (dec) close_after = true;  // the answer stands; nothing after the broken body is read
      }
      if (!parser.is_done()) close_after = true;
    }

    bool keep_alive = client_keep_alive && !close_after && !is_stopped();
    const std::string answer_text = render(res, version, head_request, keep_alive);
    set_reading(*s, false);
    s->expires_after(options.idle_timeout);
    auto wec = co_await write_message(*s, answer_text);
    if (wec || !keep_alive) {
      boost::system::error_code ignored;
      s->socket.shutdown(tcp::socket::shutdown_send, ignored);
      // Closing with unread bytes would reset the connection and could destroy the answer
      // before the client reads it: read and drop what the client still sends, for a while.
      if (!wec && close_after) {
        s->expires_after(std::chrono::seconds(1));
        std::size_t dropped = 0;
        std::array<char, 65536> sink;
        while (dropped < kLingerLimit) {
          auto [rec, got] = co_await s->socket.async_read_some(asio::buffer(sink), kTuple);
          if (rec) break;
          dropped += got;
        }
      }
      s->close();
      co_return;
    }
    if (buffer.size() == 0) set_idle(*s, true);
  }
}

HttpServer::HttpServer(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

HttpServer::~HttpServer() { stop(); }

std::expected<std::unique_ptr<HttpServer>, BindError> HttpServer::bind(const asio::any_io_executor& ex,
                                                                       std::string_view address, std::uint16_t port,
                                                                       HttpRouter router, HttpServerOptions options) {
  static std::once_flag raised;
  std::call_once(raised, raise_open_file_limit);
  auto impl = std::make_shared<Impl>(ex, std::move(router), options);
  boost::system::error_code ec;
  auto fail = [&](const boost::system::error_code& e) {
    return std::unexpected(BindError{e == asio::error::address_in_use, system_error_text(e)});
  };
  auto ip = asio::ip::make_address(std::string(address), ec);
  if (ec) return fail(ec);
  tcp::endpoint endpoint(ip, port);
  impl->acceptor.open(endpoint.protocol(), ec);
  if (ec) return fail(ec);
  impl->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (ec) return fail(ec);
  impl->acceptor.bind(endpoint, ec);
  if (ec) return fail(ec);
  impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail(ec);
  impl->port = impl->acceptor.local_endpoint(ec).port();
  if (ec) return fail(ec);
  return std::unique_ptr<HttpServer>(new HttpServer(std::move(impl)));
}

std::uint16_t HttpServer::port() const { return impl_->port; }

void HttpServer::start(std::function<void(std::string)> on_error) {
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->started || impl_->stopped) return;
    impl_->started = true;
  }
  asio::co_spawn(impl_->strand, impl_->accept_loop(std::move(on_error)), asio::detached);
}

std::shared_future<void> HttpServer::stop() {
  std::vector<std::shared_ptr<Session>> open;
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->stopped) return impl_->closed;
    impl_->stopped = true;
    for (auto& [id, weak] : impl_->sessions) {
      if (auto s = weak.lock()) open.push_back(std::move(s));
    }
  }
  asio::dispatch(impl_->strand, [impl = impl_] {
    boost::system::error_code ignored;
    impl->acceptor.close(ignored);
    impl->closed_promise.set_value();
  });
  for (auto& s : open) Impl::close_session(s);
  return impl_->closed;
}

std::shared_future<void> HttpServer::stop_accepting() {
  std::vector<std::shared_ptr<Session>> idle;
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->stopped) return impl_->closed;
    impl_->stopped = true;
    for (auto& [id, weak] : impl_->sessions) {
      if (auto s = weak.lock(); s && s->idle_since.load() != 0) idle.push_back(std::move(s));
    }
  }
  asio::dispatch(impl_->strand, [impl = impl_] {
    boost::system::error_code ignored;
    impl->acceptor.close(ignored);
    impl->closed_promise.set_value();
  });
  for (auto& s : idle) Impl::close_session(s);
  return impl_->closed;
}

std::size_t HttpServer::open_connections() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->sessions.size();
}

std::size_t HttpServer::idle_connections() const {
  std::lock_guard lock(impl_->mutex);
  return static_cast<std::size_t>(std::count_if(impl_->sessions.begin(), impl_->sessions.end(), [](const auto& e) {
    auto s = e.second.lock();
    return s && s->idle_since.load() != 0;
  }));
}

void raise_open_file_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace base::net
