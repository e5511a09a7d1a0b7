#include "base/net/websocket.hpp"

#include <deque>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "base/async/detail/handoff.hpp"
#include "base/net/detail/transport.hpp"

namespace base::net {

namespace websocket = beast::websocket;
namespace http = beast::http;
using detail::AnyStream;
using detail::Clock;
using detail::use_ec;

std::string describe_close(const WsCloseInfo& info) {
  if (info.code == 0) return "no code";
  if (info.reason.empty()) return fmt::format("code {}", info.code);
  return fmt::format("code {}, reason \"{}\"", info.code, info.reason);
}

struct WebSocket::Impl final : detail::Abortable {
  Impl(const asio::any_io_executor& ex, const Url& url, const std::shared_ptr<TlsContext>& tls)
      : Abortable(ex),
        resolver(strand()),
        tls_keep(tls),
        ws(strand(), url.secure() ? detail::new_tls_session(detail::tls_or_system(tls)) : nullptr) {}

  // ---- one writer at a time, first come first served ----
  struct Waiter {
    explicit Waiter(const detail::Strand& s, Clock::time_point deadline) : timer(s, deadline) {}
    asio::steady_timer timer;
    bool granted = false;
  };

  asio::awaitable<std::expected<void, Error>> acquire(Clock::time_point deadline, const char* what,
                                                      std::chrono::milliseconds limit) {
    if (aborted()) co_return std::unexpected(*aborted());
    if (!writing) {
      writing = true;
      co_return std::expected<void, Error>{};
    }
    auto w = std::make_shared<Waiter>(strand(), deadline);
    waiters.push_back(w);
    error_code ec;
    co_await w->timer.async_wait(use_ec(ec));
    if (w->granted) {
      if (Clock::now() < deadline) co_return std::expected<void, Error>{};
      release();
    } else {
      std::erase(waiters, w);
    }
    if (aborted()) co_return std::unexpected(*aborted());
    co_return std::unexpected(Error{ErrorKind::Timeout, timeout_text(what, limit)});
  }

  static std::string timeout_text(const char* what, std::chrono::milliseconds limit) {
    return fmt::format("{} timed out after {} ms", what, limit.count());
  }

  // ---- the write limit: one timer per connection ----
  // A write sets its deadline; the timer is re-armed only when it fires before the deadline of
  // the write then under way (or when a write needs an earlier deadline than the one it waits
  // for), so back-to-back writes cost no timer calls. Past the deadline the connection is torn
  // down with Timeout, as a half-written frame leaves nothing to go on with.
  void arm_write(Clock::time_point deadline, const char* what, std::chrono::milliseconds limit) {
    write_deadline = deadline;
    write_what = what;
    write_limit = limit;
    write_armed = true;
    if (!write_watch_pending || write_watch_at > deadline) watch_write(deadline);
  }
  void disarm_write() { write_armed = false; }

  void watch_write(Clock::time_point at) {
    write_watch_pending = true;
    write_watch_at = at;
    const auto gen = ++write_watch_gen;
    write_watch.expires_at(at);
    write_watch.async_wait([weak = std::weak_ptr<Impl>(std::static_pointer_cast<Impl>(shared_from_this())),
                            gen](error_code ec) {
      auto self = weak.lock();
      if (!self || self->write_watch_gen != gen) return;  // replaced by an earlier deadline
      self->write_watch_pending = false;
      if (ec || !self->write_armed || self->aborted()) return;
      if (Clock::now() < self->write_deadline) {
        self->watch_write(self->write_deadline);
        return;
      }
      self->write_armed = false;
      self->abort(ErrorKind::Timeout, timeout_text(self->write_what, self->write_limit));
    });
  }

  void release() {
    if (!waiters.empty()) {
      auto w = waiters.front();
      waiters.pop_front();
      w->granted = true;
      w->timer.cancel();
      return;
    }
    writing = false;
  }

  // On the strand. Beast's control callback goes in only once someone listens: with one
  // installed, a read that finds a close frame already buffered first yields, and a close of ours
  // that starts meanwhile waits for the read side while holding the write side that the read
  // then needs; each waits for the other until the close's limit.
  void install_control() {
    if (control_installed) return;
    control_installed = true;
    ws.control_callback([this](websocket::frame_type kind, beast::string_view payload) { on_control(kind, payload); });
  }
  bool has_control() {
    std::lock_guard lock(mutex);
    return static_cast<bool>(control);
  }

  // On the strand, when our close has ended (its frame was sent): the reader reports the outcome.
  void close_ended(const error_code& ec) {
    close_over = true;
    close_result = ec;
    close_watch.cancel();
  }

  void on_control(websocket::frame_type kind, beast::string_view payload) {
    if (kind == websocket::frame_type::close) return;
    std::function<void(WsControl, std::string_view)> handler;
    {
      std::lock_guard lock(mutex);
      handler = control;
    }
    if (!handler) return;
    try {
      handler(kind == websocket::frame_type::ping ? WsControl::Ping : WsControl::Pong,
              std::string_view(payload.data(), payload.size()));
    } catch (...) {
      // A handler that throws loses its notice; the connection goes on.
    }
  }

  void record_peer_close(const WsCloseInfo& info) {
    std::lock_guard lock(mutex);
    peer_close = info;
  }

  std::optional<Error> ended_error() {
    std::lock_guard lock(mutex);
    return ended;
  }
  void set_ended(Error e) {
    std::lock_guard lock(mutex);
    if (!ended) ended = std::move(e);
  }

  // Messages read ahead by the connection's reader, one at a time: a full inbox stops reading,
  // which pushes back on the peer.
  using Inbox = asio::experimental::concurrent_channel<void(error_code, std::expected<WsMessage, Error>)>;
  Inbox inbox{strand(), 1};

  tcp::resolver resolver;
  std::shared_ptr<TlsContext> tls_keep;  // the context outlives the stream made from it
  websocket::stream<AnyStream> ws;
  bool writing = false;
  bool close_sent = false;
  // Once our close frame is out, the close reads the peer's answer itself and the reader starts no
  // read of its own (one begun then may find the answer already buffered; see install_control):
  // it waits here for the close to end, then reports the answer.
  bool close_over = false;
  error_code close_result;
  asio::steady_timer close_watch{strand(), Clock::time_point::max()};
  bool control_installed = false;
  asio::steady_timer write_watch{strand()};
  Clock::time_point write_deadline{};
  Clock::time_point write_watch_at{};
  const char* write_what = "websocket write";
  std::chrono::milliseconds write_limit{};
  std::uint64_t write_watch_gen = 0;
  bool write_armed = false;
  bool write_watch_pending = false;
  std::deque<std::shared_ptr<Waiter>> waiters;

  std::mutex mutex;  // guards control, peer_close and ended, which other threads reach
  std::function<void(WsControl, std::string_view)> control;
  std::optional<WsCloseInfo> peer_close;
  std::optional<Error> ended;  // what read() answers once the last message has been taken

 protected:
  void close_all() override {
    resolver.cancel();
    detail::close_socket(ws.next_layer().lowest());
    for (auto& w : waiters) w->timer.cancel();
    write_watch.cancel();
    close_watch.cancel();
    inbox.close();
  }
};

namespace {

using Impl = WebSocket::Impl;

bool is_end_of_stream(const error_code& ec) {
  return ec == asio::error::eof || ec == asio::error::connection_reset || ec == asio::error::broken_pipe ||
         ec == asio::ssl::error::stream_truncated || ec == http::error::end_of_stream;
}

Error io_failure(const Impl& self, std::string_view what, const error_code& ec) {
  if (self.aborted()) return *self.aborted();
  if (ec == websocket::error::closed) return Error{ErrorKind::Closed, "websocket is closed"};
  if (is_end_of_stream(ec)) return Error{ErrorKind::Closed, fmt::format("{}: stream ended", what)};
  if (ec == websocket::error::message_too_big || ec == websocket::error::buffer_overflow)
    return Error{ErrorKind::TooLarge, fmt::format("{}: {}", what, ec.message())};
  if (ec.category() == make_error_code(websocket::error::closed).category())
    return Error{ErrorKind::Protocol, fmt::format("{}: {}", what, ec.message())};
  return Error{ErrorKind::Closed, fmt::format("{}: {}", what, ec.message())};
}

template <class Ws>
asio::awaitable<std::expected<WsMessage, Error>> read_on(Impl& self, Ws& ws) {
  beast::flat_buffer buffer;
  error_code ec;
  co_await ws.async_read(buffer, use_ec(ec));
  // A read that was pending when we sent our close frame is finished by the close with
  // operation_aborted once the peer's answer has arrived; report that answer.
  if ((ec == websocket::error::closed || (ec == asio::error::operation_aborted && self.close_sent)) &&
      !self.aborted()) {
    WsMessage msg;
    msg.kind = WsMessage::Kind::Close;
    const auto& reason = ws.reason();
    msg.close.code = static_cast<std::uint16_t>(reason.code);
    msg.close.reason = std::string(reason.reason.data(), reason.reason.size());
    self.record_peer_close(msg.close);
    co_return msg;
  }
  if (ec || self.aborted()) co_return std::unexpected(io_failure(self, "websocket read", ec));
  WsMessage msg;
  msg.kind = ws.got_text() ? WsMessage::Kind::Text : WsMessage::Kind::Binary;
  msg.data = beast::buffers_to_string(buffer.data());
  co_return msg;
}

// After our close frame went out: waits for the close to end and reports the peer's answer that it
// read (or why it failed).
asio::awaitable<std::expected<WsMessage, Error>> close_answer(Impl& self) {
  if (!self.close_over && !self.aborted()) {
    error_code ignored;
    co_await self.close_watch.async_wait(use_ec(ignored));
  }
  if (self.aborted()) co_return std::unexpected(*self.aborted());
  const error_code& ec = self.close_result;
  if (ec && ec != websocket::error::closed) co_return std::unexpected(io_failure(self, "websocket read", ec));
  WsMessage msg;
  msg.kind = WsMessage::Kind::Close;
  const auto& reason = self.ws.reason();
  msg.close.code = static_cast<std::uint16_t>(reason.code);
  msg.close.reason = std::string(reason.reason.data(), reason.reason.size());
  self.record_peer_close(msg.close);
  co_return msg;
}

// Reads for as long as the connection lives, so that pings are answered and close frames seen
// whether or not anyone is waiting in read(). Ends after the close frame or the first error.
asio::awaitable<void> reader_loop(std::shared_ptr<Impl> self) {
  for (;;) {
    std::expected<WsMessage, Error> m;
    if (self->close_sent)
      m = co_await close_answer(*self);
    else
      m = co_await read_on(*self, self->ws);
    const bool last = !m || m->kind == WsMessage::Kind::Close;
    error_code ec;
    co_await self->inbox.async_send(error_code{}, std::move(m), use_ec(ec));
    if (ec || last) co_return;
  }
}

template <class Ws>
asio::awaitable<std::expected<void, Error>> connect_on(Impl& self, Ws& ws, const Url& url,
                                                       const WsConnectOptions& options) {
  if (auto opened = co_await detail::open_next(self, self.resolver, ws.next_layer(), url); !opened)
    co_return std::unexpected(opened.error());
  ws.set_option(websocket::stream_base::decorator([headers = options.headers](websocket::request_type& req) {
    req.set(http::field::user_agent, "korvel-desktop");
    for (const auto& [name, value] : headers) req.set(name, value);
  }));
  ws.read_message_max(options.max_message_bytes);
  if (self.has_control()) self.install_control();
  websocket::response_type res;
  error_code ec;
  co_await ws.async_handshake(res, url.authority(), url.target, use_ec(ec));
  if (self.aborted()) co_return std::unexpected(*self.aborted());
  if (ec) {
    // The status counts only when the peer really answered one: on an answer that could not be
    // read at all the response holds a status the peer never sent.
    // Compared by category object: Beast's HTTP and WebSocket error categories share one id, so
    // `ec == upgrade_declined` also holds for an HTTP parse error of the same value.
    const auto declined = websocket::make_error_code(websocket::error::upgrade_declined);
    if (&ec.category() == &declined.category() && ec.value() == declined.value()) {
      const unsigned status = res.result_int();
      co_return std::unexpected(Error{ErrorKind::HttpStatus, status_line_text(status), status});
    }
    co_return std::unexpected(Error{is_end_of_stream(ec) ? ErrorKind::Closed : ErrorKind::Protocol,
                                    fmt::format("websocket handshake: {}", ec.message())});
  }
  co_return std::expected<void, Error>{};
}

asio::awaitable<std::expected<void, Error>> do_connect(std::shared_ptr<Impl> self, Url url, WsConnectOptions options) {
  self->arm_for(options.timeout, "websocket connect");
  std::expected<void, Error> result = co_await connect_on(*self, self->ws, url, options);
  self->disarm();
  if (!result)
    self->abort(result.error().kind, result.error().message);
  else
    asio::co_spawn(self->strand(), reader_loop(self), asio::detached);
  co_return result;
}

enum class WriteOp { Text, Binary, Ping, Close };

template <class Ws>
asio::awaitable<error_code> write_on(Ws& ws, WriteOp op, const std::string& payload, std::uint16_t code,
                                     bool& close_sent) {
  error_code ec;
  switch (op) {
    case WriteOp::Text:
    case WriteOp::Binary: {
      ws.text(op == WriteOp::Text);
      const std::size_t sent = co_await ws.async_write(asio::buffer(payload), use_ec(ec));
      // The whole message went out, and only then did the reader see the connection end (the
      // peer answered and closed before this write's completion ran): Beast aborts the finished
      // write, but the message was sent; read() reports the end. (An empty message cannot be
      // told apart from one aborted before it began, so it keeps the error.)
      if (ec == asio::error::operation_aborted && !payload.empty() && sent == payload.size()) ec = {};
      break;
    }
    case WriteOp::Ping:
      co_await ws.async_ping(websocket::ping_data(payload.data(), payload.size()), use_ec(ec));
      break;
    case WriteOp::Close: {
      close_sent = true;
      websocket::close_reason reason(static_cast<websocket::close_code>(code), beast::string_view(payload.data(), payload.size()));
      co_await ws.async_close(reason, use_ec(ec));
      break;
    }
  }
  co_return ec;
}

const char* what_of(WriteOp op) {
  return op == WriteOp::Close ? "websocket close" : op == WriteOp::Ping ? "websocket ping" : "websocket write";
}

std::expected<void, Error> write_outcome(const Impl& self, WriteOp op, const error_code& ec) {
  if (ec || self.aborted()) {
    if (op == WriteOp::Close && ec == websocket::error::closed && !self.aborted())
      return {};  // the peer closed first: the connection is closed either way
    return std::unexpected(io_failure(self, what_of(op), ec));
  }
  return {};
}

asio::awaitable<std::expected<void, Error>> do_write(std::shared_ptr<Impl> self, WriteOp op, std::string payload,
                                                     std::uint16_t code, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  if (auto locked = co_await self->acquire(deadline, what_of(op), limit); !locked)
    co_return std::unexpected(locked.error());
  self->arm_write(deadline, what_of(op), limit);
  error_code ec = co_await write_on(self->ws, op, payload, code, self->close_sent);
  if (op == WriteOp::Close) self->close_ended(ec);
  self->disarm_write();
  self->release();
  co_return write_outcome(*self, op, ec);
}

// A text or binary message on its way: the caller's completion, its cancellation slot and the
// outstanding work on its executor, and the payload (which stays put while Beast writes it).
template <class Handler>
struct PendingWrite {
  PendingWrite(Handler h, std::string text)
      : handler(std::move(h)),
        slot(asio::get_associated_cancellation_slot(handler)),
        work(asio::prefer(asio::any_io_executor(asio::get_associated_executor(handler)),
                          asio::execution::outstanding_work.tracked)),
        payload(std::move(text)) {}
  Handler handler;
  asio::cancellation_slot slot;
  asio::any_io_executor work;  // the caller's executor, kept busy while the write is under way
  std::string payload;
};

// Whether `work` is an io_context's executor that this thread is running.
inline bool runs_on_this_thread(const asio::any_io_executor& work) {
  using Tracked = decltype(asio::prefer(std::declval<asio::io_context::executor_type>(),
                                        asio::execution::outstanding_work.tracked));
  const auto* io = work.target<Tracked>();
  return io && io->running_in_this_thread();
}

// Hands the outcome to the caller on its own executor (at once when this thread runs it).
template <class Handler>
void finish_write(std::unique_ptr<PendingWrite<Handler>> p, std::expected<void, Error> outcome) {
  // The caller's context is run by this thread: a dispatch would run the completion here and
  // now, so it runs without one (and without the hand-off that guards a completion elsewhere).
  if (runs_on_this_thread(p->work)) {
    if (p->slot.is_connected()) p->slot.clear();
    auto handler = std::move(p->handler);
    p.reset();
    std::move(handler)(std::move(outcome));
    return;
  }
  // Untracked: the work is held by `p`, which goes with the completion. Once dispatched it may run
  // elsewhere and its context may be gone, so this copy must not count work on it.
  auto ex = asio::prefer(p->work, asio::execution::outstanding_work.untracked);
  base::async::detail::Handoff::dispatch(ex, [p = std::move(p), outcome = std::move(outcome)]() mutable {
    if (p->slot.is_connected()) p->slot.clear();
    auto handler = std::move(p->handler);
    p.reset();
    std::move(handler)(std::move(outcome));
  });
}

// On the strand. A free connection writes at once, with no task of its own; a busy one queues
// the write behind the others (do_write).
template <class Handler>
void begin_write(const std::shared_ptr<Impl>& self, WriteOp op, std::chrono::milliseconds limit,
                 std::unique_ptr<PendingWrite<Handler>> p) {
  if (self->aborted()) return finish_write(std::move(p), std::unexpected(*self->aborted()));
  if (self->writing) {
    auto body = do_write(self, op, std::move(p->payload), 0, limit);
    asio::co_spawn(self->strand(), std::move(body),
                   [p = std::move(p)](std::exception_ptr e, std::expected<void, Error> r) mutable {
                     if (e) r = std::unexpected(Error{ErrorKind::Io, "internal error"});
                     finish_write(std::move(p), std::move(r));
                   });
    return;
  }
  self->writing = true;
  self->arm_write(Clock::now() + limit, what_of(op), limit);
  const auto buffer = asio::buffer(p->payload);
  // (Bound to the erased strand: Beast's saved handlers track work through the standard executor
  // interface.)
  auto done = asio::bind_executor(self->strand(), [self, op, p = std::move(p)](error_code ec, std::size_t sent) mutable {
    // As in write_on: a message aborted after all of it went out was sent.
    if (ec == asio::error::operation_aborted && !p->payload.empty() && sent == p->payload.size()) ec = {};
    self->disarm_write();
    self->release();
    finish_write(std::move(p), write_outcome(*self, op, ec));
  });
  self->ws.text(op == WriteOp::Text);
  self->ws.async_write(buffer, std::move(done));
}

// A text or binary message. The caller's cancellation tears the connection down (as for run_on).
// (The operation itself, with no task around it: a write is awaited with no further frame.)
asio::awaitable<std::expected<void, Error>> send_message(std::shared_ptr<Impl> impl, WriteOp op, std::string payload,
                                                         std::chrono::milliseconds limit) {
  auto init = [impl = std::move(impl), op, limit, payload = std::move(payload)](auto handler) mutable {
    using Handler = decltype(handler);
    auto p = std::make_unique<PendingWrite<Handler>>(std::move(handler), std::move(payload));
    if (p->slot.is_connected()) {
      p->slot.assign([weak = std::weak_ptr<Impl>(impl)](asio::cancellation_type) {
        if (auto o = weak.lock()) o->abort_async(ErrorKind::Cancelled, "cancelled");
      });
    }
    auto strand = impl->strand();
    asio::dispatch(strand, [impl = std::move(impl), op, limit, p = std::move(p)]() mutable {
      begin_write(impl, op, limit, std::move(p));
    });
  };
  return asio::async_initiate<decltype(asio::use_awaitable), void(std::expected<void, Error>)>(std::move(init),
                                                                                               asio::use_awaitable);
}

asio::awaitable<std::expected<void, Error>> not_connected() {
  co_return std::unexpected(Error{ErrorKind::Closed, "websocket is not connected"});
}

}  // namespace

WebSocket::WebSocket() = default;
WebSocket::WebSocket(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
WebSocket::WebSocket(WebSocket&&) noexcept = default;
WebSocket& WebSocket::operator=(WebSocket&& other) noexcept {
  if (this != &other) {
    abort();
    impl_ = std::move(other.impl_);
  }
  return *this;
}
WebSocket::~WebSocket() { abort(); }

void WebSocket::abort() {
  if (impl_) impl_->abort_async(ErrorKind::Closed, "websocket closed");
}

std::optional<WsCloseInfo> WebSocket::peer_close() const {
  if (!impl_) return std::nullopt;
  std::lock_guard lock(impl_->mutex);
  return impl_->peer_close;
}

void WebSocket::set_control_handler(std::function<void(WsControl, std::string_view)> handler) {
  if (!impl_) return;
  const bool listening = static_cast<bool>(handler);
  {
    std::lock_guard lock(impl_->mutex);
    impl_->control = std::move(handler);
  }
  if (listening) asio::dispatch(impl_->strand(), [impl = impl_] { impl->install_control(); });
}

asio::awaitable<std::expected<WebSocket, Error>> WebSocket::connect(std::string url, WsConnectOptions options) {
  auto parsed = parse_url(url);
  if (!parsed) co_return std::unexpected(Error{ErrorKind::InvalidUrl, fmt::format("bad url: {}", parsed.error())});
  if (!parsed->websocket()) co_return std::unexpected(Error{ErrorKind::InvalidUrl, "bad url: not a ws or wss address"});
  for (const auto& [name, value] : options.headers)
    if (auto ok = detail::check_header(name, value); !ok) co_return std::unexpected(ok.error());
  auto ex = co_await asio::this_coro::executor;
  auto impl = std::make_shared<Impl>(ex, *parsed, options.tls);
  impl->control = std::move(options.on_control);
  auto connected = co_await detail::run_on(impl, do_connect(impl, *parsed, std::move(options)));
  if (!connected) co_return std::unexpected(connected.error());
  co_return WebSocket(std::move(impl));
}

asio::awaitable<std::expected<WsMessage, Error>> WebSocket::read() {
  if (!impl_) co_return std::unexpected(Error{ErrorKind::Closed, "websocket is not connected"});
  if (auto ended = impl_->ended_error()) co_return std::unexpected(*ended);
  auto [ec, item] = co_await impl_->inbox.async_receive(asio::as_tuple(asio::use_awaitable));
  if (ec == asio::experimental::error::channel_closed) co_return std::unexpected(Error{ErrorKind::Closed, "websocket closed"});
  if (ec) co_return std::unexpected(Error{ErrorKind::Cancelled, "cancelled"});
  if (!item)
    impl_->set_ended(item.error());
  else if (item->kind == WsMessage::Kind::Close)
    impl_->set_ended(Error{ErrorKind::Closed, "websocket is closed"});
  co_return item;
}

asio::awaitable<std::expected<void, Error>> WebSocket::send_text(std::string text, Limit limit) {
  if (!impl_) return not_connected();
  return send_message(impl_, WriteOp::Text, std::move(text), limit);
}

asio::awaitable<std::expected<void, Error>> WebSocket::send_binary(std::string data, Limit limit) {
  if (!impl_) return not_connected();
  return send_message(impl_, WriteOp::Binary, std::move(data), limit);
}

asio::awaitable<std::expected<void, Error>> WebSocket::ping(std::string payload, Limit limit) {
  if (!impl_) co_return std::unexpected(Error{ErrorKind::Closed, "websocket is not connected"});
  if (payload.size() > 125) co_return std::unexpected(Error{ErrorKind::InvalidRequest, "ping payload exceeds 125 bytes"});
  co_return co_await detail::run_on(impl_, do_write(impl_, WriteOp::Ping, std::move(payload), 0, limit));
}

asio::awaitable<std::expected<void, Error>> WebSocket::close(std::uint16_t code, std::string reason, Limit limit) {
  if (!impl_) co_return std::unexpected(Error{ErrorKind::Closed, "websocket is not connected"});
  if (reason.size() > 123) co_return std::unexpected(Error{ErrorKind::InvalidRequest, "close reason exceeds 123 bytes"});
  co_return co_await detail::run_on(impl_, do_write(impl_, WriteOp::Close, std::move(reason), code, limit));
}

}  // namespace base::net
