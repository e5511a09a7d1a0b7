#include "base/net/detail/transport.hpp"

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/teardown.hpp>

#include <new>
#include <utility>

#include <boost/asio/associator.hpp>
#include <boost/asio/io_context.hpp>

namespace base::net::detail {

namespace {
// A write's completion, marked as the continuation of the operation that started it: every
// write here is started by an operation whose caller then waits for it. A write that the socket
// takes at once then completes on the thread that started it, once that thread's current
// handler returns, instead of waking another worker for it.
template <class Handler>
struct Continuing {
  Handler inner;
  template <class... Args>
  void operator()(Args&&... args) {
    std::move(inner)(std::forward<Args>(args)...);
  }
  friend bool asio_handler_is_continuation(Continuing*) { return true; }
};
}  // namespace
}  // namespace base::net::detail

// The wrapped completion keeps the executor, allocator and cancellation slot of the one inside.
template <template <class, class> class Associator, class Handler, class DefaultCandidate>
struct boost::asio::associator<Associator, base::net::detail::Continuing<Handler>, DefaultCandidate> {
  using type = typename Associator<Handler, DefaultCandidate>::type;
  static type get(const base::net::detail::Continuing<Handler>& h) noexcept {
    return Associator<Handler, DefaultCandidate>::get(h.inner);
  }
  static auto get(const base::net::detail::Continuing<Handler>& h, const DefaultCandidate& c) noexcept
      -> decltype(Associator<Handler, DefaultCandidate>::get(h.inner, c)) {
    return Associator<Handler, DefaultCandidate>::get(h.inner, c);
  }
};

namespace base::net::detail {

namespace {
bool is_token_char(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}
}  // namespace

std::expected<void, Error> check_header(std::string_view name, std::string_view value) {
  if (name.empty()) return std::unexpected(Error{ErrorKind::InvalidRequest, "empty header name"});
  for (unsigned char c : name)
    if (!is_token_char(c))
      return std::unexpected(Error{ErrorKind::InvalidRequest, fmt::format("invalid header name `{}`", name)});
  for (unsigned char c : value)
    if ((c < 32 && c != '\t') || c == 127)
      // The value may be a secret: name the header only.
      return std::unexpected(Error{ErrorKind::InvalidRequest, fmt::format("invalid value for header `{}`", name)});
  return {};
}

std::string tls_failure_text(SSL* ssl, const error_code& ec) {
  const long verify = ssl ? SSL_get_verify_result(ssl) : X509_V_OK;
  if (verify != X509_V_OK)
    return fmt::format("tls: certificate verify failed: {}", X509_verify_cert_error_string(verify));
  return fmt::format("tls: {}", ec.message());
}

SSL* new_tls_session(const TlsContext& tls) {
  SSL* ssl = SSL_new(tls.impl().ctx);
  if (!ssl) throw std::bad_alloc();
  return ssl;
}

TlsContext& tls_or_system(const std::shared_ptr<TlsContext>& tls) {
  if (tls) return *tls;
  static const std::shared_ptr<TlsContext> fallback = TlsContext::system();
  return *fallback;
}

namespace {

// The io_context behind `ex` when it is one of the context's own executors (of any properties).
template <unsigned Bits>
asio::io_context* io_context_if(const asio::any_io_executor& ex) {
  auto* target = ex.target<asio::io_context::basic_executor_type<std::allocator<void>, Bits>>();
  return target ? &target->context() : nullptr;
}

template <unsigned... Bits>
asio::io_context* io_context_of(const asio::any_io_executor& ex, std::integer_sequence<unsigned, Bits...>) {
  asio::io_context* found = nullptr;
  ((found = found ? found : io_context_if<Bits>(ex)), ...);
  return found;
}

}  // namespace

Strand make_connection_strand(const asio::any_io_executor& ex) {
  // (The strand's executor is the context's plain one: a connection keeps no work counted.)
  if (auto* io = io_context_of(ex, std::make_integer_sequence<unsigned, 8>{}))
    return asio::make_strand(io->get_executor());
  return asio::make_strand(ex);
}

AnyStream::AnyStream(const Strand& strand, SSL* tls_session) {
  if (tls_session)
    secure_.emplace(strand, tls_session);
  else
    plain_.emplace(strand);
}

void AnyStream::read_some(MutableBuffers list, IoHandler handler) {
  if (plain_)
    plain_->async_read_some(list, std::move(handler));
  else
    secure_->async_read_some(list, std::move(handler));
}

void AnyStream::write_some(ConstBuffers list, IoHandler handler) {
  if (plain_)
    plain_->async_write_some(list, Continuing<IoHandler>{std::move(handler)});
  else
    secure_->async_write_some(list, Continuing<IoHandler>{std::move(handler)});
}

void AnyStream::teardown(beast::role_type role, error_code& ec) {
  using beast::websocket::teardown;
  if (plain_)
    teardown(role, plain_->socket(), ec);
  else
    teardown(role, secure_->next_layer(), ec);
}

void AnyStream::async_teardown(beast::role_type role, TeardownHandler handler) {
  using beast::websocket::async_teardown;
  if (plain_)
    async_teardown(role, plain_->socket(), std::move(handler));
  else
    async_teardown(role, secure_->next_layer(), std::move(handler));
}

asio::awaitable<std::expected<void, Error>> open_next(Abortable& owner, tcp::resolver& resolver, AnyStream& next,
                                                       const Url& url) {
  if (auto* secure = next.secure()) co_return co_await open_next(owner, resolver, *secure, url);
  co_return co_await open_next(owner, resolver, *next.plain(), url);
}

}  // namespace base::net::detail
