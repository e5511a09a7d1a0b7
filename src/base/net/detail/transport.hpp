#pragma once
// Internal plumbing shared by the HTTP and WebSocket clients: strands, abortable operations,
// time limits, name resolution, TCP connect and the TLS handshake with verification.
// Included by base/net sources only.
#include <chrono>
#include <cstdint>
#include <exception>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/core/flat_stream.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/container/small_vector.hpp>
#include <fmt/format.h>

#include "base/net/error.hpp"
#include "base/net/tls.hpp"
#include "base/net/url.hpp"

namespace base::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

// OpenSSL's own context, not Asio's: Asio's initialises all of OpenSSL's TLS layer (and reads
// its configuration) when the program starts; this way that happens with the first TLS context.
struct TlsContext::Impl {
  SSL_CTX* ctx = nullptr;
  Impl() = default;
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;
  ~Impl() { SSL_CTX_free(ctx); }
};

namespace detail {

// A connection's strand, type-erased. Over an io_context it is a strand of the context's own
// executor, which the erased form holds in place: copying it, or asking it to track work (as every
// socket operation and completion does), allocates nothing. Over any other executor it is a strand
// of that executor, which the erased form keeps on the heap.
using Strand = asio::any_io_executor;
Strand make_connection_strand(const asio::any_io_executor& ex);
using TcpStream = beast::tcp_stream;
// TLS over TCP; the flat layer joins a write's buffers so that each write makes one TLS record.
using TlsStream = beast::flat_stream<asio::ssl::stream<beast::tcp_stream>>;
using Clock = std::chrono::steady_clock;

inline auto use_ec(error_code& ec) { return asio::redirect_error(asio::use_awaitable, ec); }

TlsContext& tls_or_system(const std::shared_ptr<TlsContext>& tls);

// A TLS session of `tls` for one connection (the stream takes it over). Throws std::bad_alloc
// when OpenSSL cannot make one.
SSL* new_tls_session(const TlsContext& tls);

// State of one connection that can be torn down from its strand at any moment: by a time
// limit, by the caller's cancellation, or by its owner. Subclasses close their sockets.
class Abortable : public std::enable_shared_from_this<Abortable> {
 public:
  explicit Abortable(const asio::any_io_executor& ex) : strand_(make_connection_strand(ex)) {}
  virtual ~Abortable() = default;

  const Strand& strand() const { return strand_; }

  // On the strand. The first reason sticks.
  void abort(ErrorKind why, std::string text) {
    if (!aborted_) aborted_ = Error{why, std::move(text)};
    close_all();
  }
  // From any thread.
  void abort_async(ErrorKind why, std::string text) {
    asio::post(strand_, [self = shared_from_this(), why, text = std::move(text)]() mutable {
      self->abort(why, std::move(text));
    });
  }
  const std::optional<Error>& aborted() const { return aborted_; }

  // Starts (or restarts) the time limit; on expiry the connection is aborted with Timeout.
  void arm(Clock::time_point deadline, std::string text) {
    const auto gen = ++watch_gen_;
    watch_.expires_at(deadline);
    watch_.async_wait([weak = weak_from_this(), gen, text = std::move(text)](error_code ec) mutable {
      auto self = weak.lock();
      if (!ec && self && self->watch_gen_ == gen) self->abort(ErrorKind::Timeout, std::move(text));
    });
  }
  void arm_for(std::chrono::milliseconds limit, std::string_view what) {
    arm(Clock::now() + limit, fmt::format("{} timed out after {} ms", what, limit.count()));
  }
  void disarm() {
    ++watch_gen_;
    watch_.cancel();
  }

  // The error to report for a failed step: the abort reason when the connection was aborted,
  // else `kind` with "what: message".
  Error failure(ErrorKind kind, std::string_view what, const error_code& ec) const {
    if (aborted_) return *aborted_;
    return Error{kind, fmt::format("{}: {}", what, ec.message())};
  }

 protected:
  virtual void close_all() = 0;

 private:
  Strand strand_;
  asio::steady_timer watch_{strand_};
  std::uint64_t watch_gen_ = 0;
  std::optional<Error> aborted_;
};

// Runs `body` on the owner's strand. The caller's cancellation slot (if connected) aborts the
// owner with Cancelled; the result is delivered on the caller's executor. `R` is an expected.
template <class R>
asio::awaitable<R> run_on(std::shared_ptr<Abortable> owner, asio::awaitable<R> body) {
  auto init = [owner, body = std::move(body)](auto handler) mutable {
    auto slot = asio::get_associated_cancellation_slot(handler);
    if (slot.is_connected()) {
      slot.assign([weak = std::weak_ptr<Abortable>(owner)](asio::cancellation_type) {
        if (auto o = weak.lock()) o->abort_async(ErrorKind::Cancelled, "cancelled");
      });
    }
    auto ex = asio::get_associated_executor(handler, owner->strand());
    asio::co_spawn(owner->strand(), std::move(body),
                   asio::bind_executor(ex, [h = std::move(handler), slot](std::exception_ptr e, R r) mutable {
                     if (slot.is_connected()) slot.clear();
                     if (e) {
                       try {
                         std::rethrow_exception(e);
                       } catch (const std::exception& x) {
                         r = std::unexpected(Error{ErrorKind::Io, fmt::format("internal error: {}", x.what())});
                       } catch (...) {
                         r = std::unexpected(Error{ErrorKind::Io, "internal error"});
                       }
                     }
                     std::move(h)(std::move(r));
                   }));
  };
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(R)>(std::move(init),
                                                                                  asio::use_awaitable);
}

// Checks a header name (an HTTP token) and value (no control characters but tab) before they
// are put on the wire.
std::expected<void, Error> check_header(std::string_view name, std::string_view value);

// The message of a failed TLS handshake, with the certificate verification result when that
// was the cause.
std::string tls_failure_text(SSL* ssl, const error_code& ec);

// Resolves and connects the lowest layer of `next`, then (for a TLS stream) sets SNI and the
// expected host name and runs the handshake. Runs on the owner's strand.
template <class Next>
asio::awaitable<std::expected<void, Error>> open_next(Abortable& owner, tcp::resolver& resolver, Next& next,
                                                       const Url& url) {
  error_code ec;
  auto results = co_await resolver.async_resolve(url.host, std::to_string(url.port), use_ec(ec));
  if (ec || owner.aborted()) co_return std::unexpected(owner.failure(ErrorKind::Dns, fmt::format("dns ({})", url.host), ec));
  auto& lowest = beast::get_lowest_layer(next);
  co_await lowest.async_connect(results, use_ec(ec));
  if (ec || owner.aborted())
    co_return std::unexpected(owner.failure(ErrorKind::Connect, fmt::format("connect ({})", url.authority()), ec));
  lowest.socket().set_option(tcp::no_delay(true), ec);
  if constexpr (std::is_same_v<Next, TlsStream>) {
    SSL* ssl = next.next_layer().native_handle();
    if (!url.host_is_ip && !SSL_set_tlsext_host_name(ssl, url.host.c_str()))
      co_return std::unexpected(Error{ErrorKind::Tls, "tls: cannot set the server name"});
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    const int set = url.host_is_ip ? X509_VERIFY_PARAM_set1_ip_asc(param, url.host.c_str())
                                   : X509_VERIFY_PARAM_set1_host(param, url.host.c_str(), url.host.size());
    if (set != 1) co_return std::unexpected(Error{ErrorKind::Tls, "tls: cannot set the expected host name"});
    SSL_set_verify(ssl, SSL_VERIFY_PEER, nullptr);
    co_await next.next_layer().async_handshake(asio::ssl::stream_base::client, use_ec(ec));
    if (ec || owner.aborted()) {
      if (owner.aborted()) co_return std::unexpected(*owner.aborted());
      co_return std::unexpected(Error{ErrorKind::Tls, tls_failure_text(ssl, ec)});
    }
  }
  co_return std::expected<void, Error>{};
}

// The connection's stream, plain or TLS, behind one type: the HTTP and WebSocket operations
// are compiled once, over this, instead of once per transport. Reads, writes and the WebSocket
// teardown reach the real stream through type-erased completion handlers (transport.cpp).
class AnyStream {
 public:
  using executor_type = asio::any_io_executor;
  // A handler with its executor, both type-erased. (The executor is kept as an
  // any_io_executor: Asio's own erased completion executor cannot be posted to here.)
  template <class Signature>
  using Erased = asio::executor_binder<asio::any_completion_handler<Signature>, asio::any_io_executor>;
  using IoHandler = Erased<void(error_code, std::size_t)>;
  using TeardownHandler = Erased<void(error_code)>;
  // A buffer sequence as a list (Beast passes at most a few buffers at a time).
  using MutableBuffers = boost::container::small_vector<asio::mutable_buffer, 4>;
  using ConstBuffers = boost::container::small_vector<asio::const_buffer, 4>;

  // A TLS stream when `tls_session` is given (the stream takes it over), else a plain one.
  AnyStream(const Strand& strand, SSL* tls_session);
  AnyStream(const AnyStream&) = delete;
  AnyStream& operator=(const AnyStream&) = delete;

  executor_type get_executor() { return lowest().get_executor(); }
  TcpStream& lowest() { return plain_ ? *plain_ : beast::get_lowest_layer(*secure_); }
  TcpStream* plain() { return plain_ ? &*plain_ : nullptr; }
  TlsStream* secure() { return secure_ ? &*secure_ : nullptr; }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
        [this](auto handler, MutableBuffers list) {
          read_some(std::move(list), erase<void(error_code, std::size_t)>(std::move(handler)));
        },
        token, MutableBuffers(asio::buffer_sequence_begin(buffers), asio::buffer_sequence_end(buffers)));
  }

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
        [this](auto handler, ConstBuffers list) {
          write_some(std::move(list), erase<void(error_code, std::size_t)>(std::move(handler)));
        },
        token, ConstBuffers(asio::buffer_sequence_begin(buffers), asio::buffer_sequence_end(buffers)));
  }

  // The WebSocket closing handshake's end of the connection (for TLS: the TLS shutdown first).
  friend void teardown(beast::role_type role, AnyStream& s, error_code& ec) { s.teardown(role, ec); }
  template <class Handler>
  friend void async_teardown(beast::role_type role, AnyStream& s, Handler&& handler) {
    s.async_teardown(role, s.erase<void(error_code)>(std::forward<Handler>(handler)));
  }
  friend void beast_close_socket(AnyStream& s) { s.lowest().close(); }

 private:
  template <class Signature, class Handler>
  Erased<Signature> erase(Handler&& handler) {
    const asio::any_io_executor ex = asio::get_associated_executor(handler, get_executor());
    return asio::bind_executor(ex, asio::any_completion_handler<Signature>(std::forward<Handler>(handler)));
  }

  void read_some(MutableBuffers list, IoHandler handler);
  void write_some(ConstBuffers list, IoHandler handler);
  void teardown(beast::role_type role, error_code& ec);
  void async_teardown(beast::role_type role, TeardownHandler handler);

  std::optional<TcpStream> plain_;
  std::optional<TlsStream> secure_;
};

// open_next for either kind of stream.
asio::awaitable<std::expected<void, Error>> open_next(Abortable& owner, tcp::resolver& resolver, AnyStream& next,
                                                       const Url& url);

// Closes a socket without caring whether it was open.
inline void close_socket(TcpStream& s) {
  error_code ignored;
  s.socket().shutdown(tcp::socket::shutdown_both, ignored);
  s.close();
}

}  // namespace detail
}  // namespace base::net
