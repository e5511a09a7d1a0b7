#include "base/net/http.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <boost/beast/http.hpp>
#include <openssl/evp.h>

#include "base/net/detail/transport.hpp"

namespace base::net {

namespace http = beast::http;
using detail::Clock;
using detail::AnyStream;
using detail::use_ec;

std::optional<std::string_view> find_header(const Headers& headers, std::string_view name) {
  for (const auto& [n, v] : headers)
    if (beast::iequals(n, name)) return std::string_view(v);
  return std::nullopt;
}

std::string basic_auth(std::string_view user, std::string_view password) {
  const std::string plain = fmt::format("{}:{}", user, password);
  std::string out(4 * ((plain.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(plain.data()), static_cast<int>(plain.size()));
  out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return "Basic " + out;
}

namespace {

// One connection: the resolver and the plain or TLS stream, on one strand.
class Transport final : public detail::Abortable {
 public:
  Transport(const asio::any_io_executor& ex, const Url& url, const std::shared_ptr<TlsContext>& tls)
      : Abortable(ex),
        resolver(strand()),
        tls_keep(tls),
        stream(strand(), url.secure() ? detail::new_tls_session(detail::tls_or_system(tls)) : nullptr) {}

  asio::awaitable<std::expected<void, Error>> open(Url url) {
    co_return co_await detail::open_next(*this, resolver, stream, url);
  }

  tcp::resolver resolver;
  std::shared_ptr<TlsContext> tls_keep;  // the context outlives the stream made from it
  AnyStream stream;

 protected:
  void close_all() override {
    resolver.cancel();
    detail::close_socket(stream.lowest());
  }
};

bool is_closed_error(const error_code& ec) {
  return ec == http::error::end_of_stream || ec == asio::error::eof || ec == asio::error::connection_reset ||
         ec == asio::error::broken_pipe || ec == asio::ssl::error::stream_truncated;
}

Error read_failure(const detail::Abortable& t, const error_code& ec, std::size_t body_limit) {
  if (t.aborted()) return *t.aborted();
  if (ec == http::error::body_limit)
    return Error{ErrorKind::TooLarge, fmt::format("response body exceeds {} bytes", body_limit)};
  if (ec == http::error::header_limit) return Error{ErrorKind::TooLarge, "response header too large"};
  if (is_closed_error(ec)) return Error{ErrorKind::Closed, fmt::format("connection closed: {}", ec.message())};
  if (ec.category() == make_error_code(http::error::bad_version).category() || ec == http::error::partial_message)
    return Error{ErrorKind::Protocol, fmt::format("invalid response: {}", ec.message())};
  return Error{ErrorKind::Closed, fmt::format("receive: {}", ec.message())};
}

Error send_failure(const detail::Abortable& t, const error_code& ec) {
  return t.failure(ErrorKind::Closed, "send", ec);
}

std::expected<http::request<http::string_body>, Error> build_request(const std::string& method, const Url& url,
                                                                     const Headers& headers, std::string body) {
  http::request<http::string_body> req;
  if (method.empty()) return std::unexpected(Error{ErrorKind::InvalidRequest, "empty method"});
  if (auto ok = detail::check_header(method, ""); !ok)
    return std::unexpected(Error{ErrorKind::InvalidRequest, fmt::format("invalid method `{}`", method)});
  const auto verb = http::string_to_verb(method);
  if (verb != http::verb::unknown)
    req.method(verb);
  else
    req.method_string(method);
  req.target(url.target);
  req.version(11);
  for (const auto& [name, value] : headers) {
    if (auto ok = detail::check_header(name, value); !ok) return std::unexpected(ok.error());
    req.insert(name, value);
  }
  if (req.find(http::field::host) == req.end()) req.set(http::field::host, url.authority());
  if (req.find(http::field::user_agent) == req.end()) req.set(http::field::user_agent, "korvel-desktop");
  if (url.has_userinfo && req.find(http::field::authorization) == req.end())
    req.set(http::field::authorization, basic_auth(url.user, url.password));
  req.keep_alive(false);
  req.body() = std::move(body);
  if (!req.body().empty() || verb == http::verb::post || verb == http::verb::put || verb == http::verb::patch)
    req.prepare_payload();
  return req;
}

template <class Fields>
Headers to_headers(const Fields& fields) {
  Headers out;
  for (const auto& f : fields) out.emplace_back(std::string(f.name_string()), std::string(f.value()));
  return out;
}

bool is_redirect(unsigned status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Follows one redirect: the next address, and the method and body for it. Credentials are
// not carried to another origin.
std::expected<void, Error> apply_redirect(std::string& url, std::string& method, Headers& headers, std::string& body,
                                          unsigned status, std::string_view location) {
  auto next = resolve_url(url, location);
  if (!next) return std::unexpected(Error{ErrorKind::Protocol, fmt::format("bad redirect: {}", next.error())});
  auto from = parse_url(url);
  auto to = parse_url(*next);
  if (!to) return std::unexpected(Error{ErrorKind::InvalidUrl, fmt::format("bad redirect: {}", to.error())});
  if (status == 303 || ((status == 301 || status == 302) && method == "POST")) {
    if (method != "HEAD") method = "GET";
    body.clear();
    std::erase_if(headers, [](const auto& h) {
      return beast::iequals(h.first, "content-type") || beast::iequals(h.first, "content-length");
    });
  }
  if (!from || from->origin() != to->origin()) {
    std::erase_if(headers, [](const auto& h) {
      return beast::iequals(h.first, "authorization") || beast::iequals(h.first, "cookie");
    });
  }
  url = std::move(*next);
  return {};
}

// ---- whole-body requests ----

template <class Stream>
asio::awaitable<std::expected<Response, Error>> exchange_on(Transport& t, Stream& s,
                                                            http::request<http::string_body>& req,
                                                            std::size_t max_body) {
  error_code ec;
  co_await http::async_write(s, req, use_ec(ec));
  if (ec || t.aborted()) co_return std::unexpected(send_failure(t, ec));
  beast::flat_buffer buffer;
  buffer.reserve(16 * 1024);
  http::response_parser<http::string_body> parser;
  parser.body_limit(max_body);
  if (req.method() == http::verb::head) parser.skip(true);
  co_await http::async_read(s, buffer, parser, use_ec(ec));
  if (ec || t.aborted()) co_return std::unexpected(read_failure(t, ec, max_body));
  auto& res = parser.get();
  Response out;
  out.status = res.result_int();
  out.reason = std::string(res.reason());
  out.headers = to_headers(res);
  out.body = std::move(res.body());
  co_return out;
}

asio::awaitable<std::expected<Response, Error>> exchange_once(std::shared_ptr<Transport> t, Url url,
                                                              http::request<http::string_body> req,
                                                              std::size_t max_body, Clock::time_point deadline,
                                                              std::string limit_text,
                                                              std::optional<std::chrono::milliseconds> connect_limit) {
  const bool connect_first = connect_limit && Clock::now() + *connect_limit < deadline;
  if (connect_first)
    t->arm_for(*connect_limit, "connect");
  else
    t->arm(deadline, limit_text);
  std::expected<Response, Error> result;
  auto opened = co_await t->open(url);
  if (opened && connect_first) t->arm(deadline, limit_text);
  if (!opened) {
    result = std::unexpected(opened.error());
  } else if (t->aborted()) {
    result = std::unexpected(*t->aborted());
  } else {
    result = co_await exchange_on(*t, t->stream, req, max_body);
  }
  t->disarm();
  co_return result;
}

}  // namespace

asio::awaitable<std::expected<Response, Error>> request(std::string method, std::string url, Headers headers,
                                                        std::string body, RequestOptions options) {
  auto ex = co_await asio::this_coro::executor;
  const auto deadline = Clock::now() + options.timeout;
  const std::string limit_text = fmt::format("request timed out after {} ms", options.timeout.count());
  for (unsigned hop = 0;; ++hop) {
    auto parsed = parse_url(url);
    if (!parsed) co_return std::unexpected(Error{ErrorKind::InvalidUrl, fmt::format("bad url: {}", parsed.error())});
    if (parsed->websocket())
      co_return std::unexpected(Error{ErrorKind::InvalidUrl, fmt::format("bad url: not an http address")});
    auto req = build_request(method, *parsed, headers, body);
    if (!req) co_return std::unexpected(req.error());
    auto t = std::make_shared<Transport>(ex, *parsed, options.tls);
    auto result = co_await detail::run_on(t, exchange_once(t, *parsed, std::move(*req), options.max_body_bytes,
                                                           deadline, limit_text, options.connect_timeout));
    if (!result) co_return result;
    result->url = parsed->str();  // without user information
    auto location = result->header("location");
    if (hop < options.max_redirects && is_redirect(result->status) && location) {
      if (auto ok = apply_redirect(url, method, headers, body, result->status, *location); !ok)
        co_return std::unexpected(ok.error());
      continue;
    }
    co_return result;
  }
}

asio::awaitable<std::expected<Response, Error>> request_json(std::string method, std::string url,
                                                             std::string json_body, std::string bearer_token,
                                                             RequestOptions options) {
  Headers headers;
  headers.emplace_back("Accept", "application/json");
  if (!json_body.empty()) headers.emplace_back("Content-Type", "application/json");
  if (!bearer_token.empty()) headers.emplace_back("Authorization", "Bearer " + bearer_token);
  co_return co_await request(std::move(method), std::move(url), std::move(headers), std::move(json_body),
                             std::move(options));
}

// ---- streamed responses ----

struct ResponseStream::Impl {
  std::shared_ptr<Transport> t;
  beast::flat_buffer buffer;
  http::response_parser<http::buffer_body> parser;
  std::optional<std::chrono::milliseconds> idle;
  bool done = false;
  unsigned status = 0;
  std::string reason;
  Headers headers;
  std::optional<std::uint64_t> length;
};

namespace {

template <class Stream>
asio::awaitable<std::expected<void, Error>> send_and_read_header(Transport& t, Stream& s,
                                                                 http::request<http::string_body>& req,
                                                                 ResponseStream::Impl& impl) {
  error_code ec;
  co_await http::async_write(s, req, use_ec(ec));
  if (ec || t.aborted()) co_return std::unexpected(send_failure(t, ec));
  co_await http::async_read_header(s, impl.buffer, impl.parser, use_ec(ec));
  if (ec || t.aborted()) co_return std::unexpected(read_failure(t, ec, 0));
  co_return std::expected<void, Error>{};
}

asio::awaitable<std::expected<void, Error>> open_once(std::shared_ptr<ResponseStream::Impl> impl, Url url,
                                                      http::request<http::string_body> req,
                                                      std::chrono::milliseconds limit) {
  auto& t = *impl->t;
  t.arm_for(limit, "connection");
  std::expected<void, Error> result;
  if (auto opened = co_await t.open(url); !opened) {
    result = std::unexpected(opened.error());
  } else {
    result = co_await send_and_read_header(t, t.stream, req, *impl);
  }
  t.disarm();
  if (result) {
    const auto& res = impl->parser.get();
    impl->status = res.result_int();
    impl->reason = std::string(res.reason());
    impl->headers = to_headers(res);
    if (auto len = impl->parser.content_length()) impl->length = *len;
    impl->done = impl->parser.is_done();
    impl->buffer.reserve(64 * 1024);  // body reads take up to this much per system call
  }
  co_return result;
}

template <class Stream>
asio::awaitable<std::expected<std::string, Error>> read_piece_on(Transport& t, Stream& s, ResponseStream::Impl& impl) {
  std::string out(64 * 1024, '\0');
  std::size_t got = 0;
  while (got == 0 && !impl.done) {
    auto& body = impl.parser.get().body();
    body.data = out.data();
    body.size = out.size();
    error_code ec;
    co_await http::async_read_some(s, impl.buffer, impl.parser, use_ec(ec));
    if (ec == http::error::need_buffer) ec = {};
    if (ec || t.aborted()) co_return std::unexpected(read_failure(t, ec, 0));
    got = out.size() - impl.parser.get().body().size;
    impl.done = impl.parser.is_done();
  }
  out.resize(got);
  co_return out;
}

asio::awaitable<std::expected<std::string, Error>> read_piece(std::shared_ptr<ResponseStream::Impl> impl) {
  auto& t = *impl->t;
  if (t.aborted()) co_return std::unexpected(*t.aborted());
  if (impl->done) co_return std::string();
  if (impl->idle) t.arm_for(*impl->idle, "read");
  std::expected<std::string, Error> result;
  result = co_await read_piece_on(t, t.stream, *impl);
  t.disarm();
  if (!result) t.abort(result.error().kind, result.error().message);  // the stream cannot go on
  co_return result;
}

}  // namespace

ResponseStream::ResponseStream() = default;
ResponseStream::ResponseStream(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
ResponseStream::ResponseStream(ResponseStream&&) noexcept = default;
ResponseStream& ResponseStream::operator=(ResponseStream&& other) noexcept {
  if (this != &other) {
    close();
    impl_ = std::move(other.impl_);
  }
  return *this;
}
ResponseStream::~ResponseStream() { close(); }

unsigned ResponseStream::status() const { return impl_ ? impl_->status : 0; }
const std::string& ResponseStream::reason() const {
  static const std::string empty;
  return impl_ ? impl_->reason : empty;
}
const Headers& ResponseStream::headers() const {
  static const Headers empty;
  return impl_ ? impl_->headers : empty;
}
std::optional<std::uint64_t> ResponseStream::content_length() const {
  return impl_ ? impl_->length : std::nullopt;
}

asio::awaitable<std::expected<std::string, Error>> ResponseStream::read_some() {
  if (!impl_) co_return std::unexpected(Error{ErrorKind::Closed, "stream is closed"});
  co_return co_await detail::run_on(impl_->t, read_piece(impl_));
}

void ResponseStream::close() {
  if (impl_) impl_->t->abort_async(ErrorKind::Closed, "stream closed");
}

asio::awaitable<std::expected<ResponseStream, Error>> open_stream(std::string method, std::string url,
                                                                  Headers headers, std::string body,
                                                                  StreamOptions options) {
  auto ex = co_await asio::this_coro::executor;
  for (unsigned hop = 0;; ++hop) {
    auto parsed = parse_url(url);
    if (!parsed) co_return std::unexpected(Error{ErrorKind::InvalidUrl, fmt::format("bad url: {}", parsed.error())});
    if (parsed->websocket())
      co_return std::unexpected(Error{ErrorKind::InvalidUrl, fmt::format("bad url: not an http address")});
    auto req = build_request(method, *parsed, headers, body);
    if (!req) co_return std::unexpected(req.error());
    auto impl = std::make_shared<ResponseStream::Impl>();
    impl->t = std::make_shared<Transport>(ex, *parsed, options.tls);
    impl->idle = options.idle_timeout;
    impl->parser.header_limit(static_cast<std::uint32_t>(options.max_header_bytes));
    impl->parser.body_limit(boost::none);
    if (req->method() == http::verb::head) impl->parser.skip(true);
    auto opened = co_await detail::run_on(impl->t, open_once(impl, *parsed, std::move(*req), options.connect_timeout));
    ResponseStream stream(impl);
    if (!opened) co_return std::unexpected(opened.error());
    auto location = stream.header("location");
    if (hop < options.max_redirects && is_redirect(impl->status) && location) {
      if (auto ok = apply_redirect(url, method, headers, body, impl->status, *location); !ok)
        co_return std::unexpected(ok.error());
      continue;
    }
    co_return stream;
  }
}

// ---- downloads ----

namespace {

class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }
  ~Sha256() { EVP_MD_CTX_free(ctx_); }
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(std::string_view data) { EVP_DigestUpdate(ctx_, data.data(), data.size()); }
  std::string hex() {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx_, md, &len);
    std::string out;
    out.reserve(len * 2);
    for (unsigned i = 0; i < len; ++i) out += fmt::format("{:02x}", md[i]);
    return out;
  }

 private:
  EVP_MD_CTX* ctx_;
};

class File {
 public:
  ~File() {
    if (fd_ >= 0) ::close(fd_);
  }
  std::expected<void, Error> open(const std::filesystem::path& path) {
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd_ < 0) return std::unexpected(Error{ErrorKind::Io, fmt::format("open {}: {}", path.string(), std::strerror(errno))});
    return {};
  }
  std::expected<void, Error> write(std::string_view data) {
    while (!data.empty()) {
      const ssize_t n = ::write(fd_, data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(Error{ErrorKind::Io, fmt::format("write: {}", std::strerror(errno))});
      }
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
  }
  std::expected<void, Error> close() {
    const int fd = std::exchange(fd_, -1);
    if (fd >= 0 && ::close(fd) != 0)
      return std::unexpected(Error{ErrorKind::Io, fmt::format("close: {}", std::strerror(errno))});
    return {};
  }

 private:
  int fd_ = -1;
};

}  // namespace

asio::awaitable<std::expected<DownloadResult, Error>> download(std::string url, std::filesystem::path path,
                                                               DownloadOptions options, DownloadProgress progress) {
  StreamOptions so;
  so.connect_timeout = options.connect_timeout;
  so.idle_timeout = options.idle_timeout;
  so.max_redirects = options.max_redirects;
  so.tls = options.tls;
  const auto started = Clock::now();
  auto opened = co_await open_stream("GET", url, options.headers, {}, so);
  if (!opened) co_return std::unexpected(opened.error());
  ResponseStream stream = std::move(*opened);
  if (stream.status() < 200 || stream.status() >= 300) {
    Error e{ErrorKind::HttpStatus, status_line_text(stream.status()), stream.status()};
    co_return std::unexpected(std::move(e));
  }
  const auto total = stream.content_length();
  if (options.max_bytes && total && *total > *options.max_bytes)
    co_return std::unexpected(
        Error{ErrorKind::TooLarge, fmt::format("download of {} bytes exceeds the limit of {} bytes", *total, *options.max_bytes)});

  // The whole-download limit tears the connection down when it runs out.
  std::optional<asio::steady_timer> total_timer;
  if (options.total_timeout) {
    total_timer.emplace(co_await asio::this_coro::executor, started + *options.total_timeout);
    total_timer->async_wait([weak = std::weak_ptr<detail::Abortable>(stream.impl()->t), limit = *options.total_timeout](error_code ec) {
      if (ec) return;
      if (auto o = weak.lock())
        o->abort_async(ErrorKind::Timeout, fmt::format("download timed out after {} ms", limit.count()));
    });
  }

  File file;
  if (auto ok = file.open(path); !ok) co_return std::unexpected(ok.error());
  Sha256 sha;
  DownloadResult result{stream.status(), 0, {}};
  for (;;) {
    auto piece = co_await stream.read_some();
    if (!piece) co_return std::unexpected(piece.error());
    if (piece->empty()) break;
    if (options.max_bytes && result.bytes + piece->size() > *options.max_bytes) {
      stream.close();
      co_return std::unexpected(
          Error{ErrorKind::TooLarge, fmt::format("download exceeds the limit of {} bytes", *options.max_bytes)});
    }
    if (auto ok = file.write(*piece); !ok) co_return std::unexpected(ok.error());
    sha.update(*piece);
    result.bytes += piece->size();
    if (progress) {
      try {
        progress(result.bytes, total);
      } catch (...) {
        co_return std::unexpected(Error{ErrorKind::Io, "progress callback failed"});
      }
    }
  }
  if (total && result.bytes != *total)
    co_return std::unexpected(Error{ErrorKind::Closed, fmt::format("download ended after {} of {} bytes", result.bytes, *total)});
  if (auto ok = file.close(); !ok) co_return std::unexpected(ok.error());
  result.sha256 = sha.hex();
  co_return result;
}

}  // namespace base::net
