#include "app_lib/companion_core/ws_client/ws_client.hpp"

#include <algorithm>
#include <ctime>
#include <limits>
#include <random>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "base/async/clock.hpp"
#include "base/async/race.hpp"
#include "base/async/stop.hpp"
#include "base/json/text.hpp"
#include "base/log.hpp"
#include "base/text/utf8.hpp"
#include "base/net/error.hpp"
#include "base/net/url.hpp"
#include "base/net/websocket.hpp"
#include "app_lib/companion_core/ws_client/terminal_delivery.hpp"
#include "platform/host.hpp"

namespace app_lib::companion_core::ws_client {

namespace asio = boost::asio;
using terminal_delivery::ReceiptMode;
using Kind = LinkOutcome::Kind;

namespace {

constexpr std::string_view kTarget = "app_lib::companion_core::ws_client";
constexpr std::string_view kAppVersion = "0.7.24";
constexpr std::string_view kFlavour = "native";

LinkOutcome outcome(Kind kind, std::string text = {}) { return LinkOutcome{kind, 0, std::move(text)}; }

}  // namespace

// ---- stop signal ----

struct StopReceiver::State {
  base::async::Event fired;
};

bool StopReceiver::resolved() const { return state_->fired.is_set(); }

asio::awaitable<void> StopReceiver::wait() {
  auto s = state_;
  co_await s->fired.wait();
}

StopSender& StopSender::operator=(StopSender&& o) noexcept {
  if (this != &o) {
    if (state_) state_->fired.set();
    state_ = std::move(o.state_);
  }
  return *this;
}

StopSender::~StopSender() {
  if (state_) state_->fired.set();
}

bool StopSender::send() {
  if (!state_) return false;
  auto s = std::move(state_);
  const bool alive = s.use_count() > 1;
  s->fired.set();
  return alive;
}

std::pair<StopSender, StopReceiver> stop_signal() {
  auto s = std::make_shared<StopReceiver::State>();
  return {StopSender(s), StopReceiver(s)};
}

std::shared_ptr<InboundChannel> make_inbound_channel(const asio::any_io_executor& ex) {
  return base::async::make_channel<Value>(ex, kInboundCapacity);
}

// ---- context ----

void WsClientContext::set_stop_hook(StopHook hook) { stop_hook_ = std::move(hook); }

asio::awaitable<void> WsClientContext::run_stop_hook() {
  if (stop_hook_done_.exchange(true)) co_return;
  if (!stop_hook_) co_return;
  auto hook = stop_hook_;
  co_await hook();
}

base::async::Clock& WsClientContext::time() const { return clock ? *clock : base::async::real_clock(); }

std::shared_ptr<WsClientContext> new_ws_client_context(std::string url, std::string token, std::uint16_t event_port,
                                                       base::async::Clock* clock) {
  auto ctx = std::make_shared<WsClientContext>();
  ctx->url = std::move(url);
  ctx->token = std::move(token);
  ctx->event_port = event_port;
  ctx->clock = clock;
  ctx->sender = sender::make_ws_sender(clock);
  return ctx;
}

// ---- address ----

std::string companion_ws_url(std::string_view api_url) {
  std::string s(api_url);
  while (!s.empty() && s.back() == '/') s.pop_back();
  if (s.size() > 7 && s.starts_with("https://")) {
    s.replace(0, 8, "wss://");
  } else if (auto at = s.find("http://"); at != std::string::npos) {
    s.replace(at, 7, "ws://");
  }
  while (s.ends_with("/api/v1")) s.resize(s.size() - 7);
  return s + "/ws/companion/";
}

// ---- hello ----

std::vector<std::string> capability_list(bool conversation_dormancy) {
  std::vector<std::string> caps = {
      "stream",
      "terminal_delivery_receipts_v1",
      "question_answer_receipts_v1",
      "mcp_events",
      "resume_prewarm_v1",
      "file_attachments_v1",
      "native_subagents_v1",
      "native_run_events_v1",
      "native_parent_recovery_v1:claude",
      "native_parent_recovery_v1:codex",
      "native_parent_recovery_v1:opencode",
      "native_liveness_v1",
      "native_claude_backfill_v1",
      "workspace_inspect_v1",
      "direct_session_v1:claude",
      "direct_session_v1:codex",
      "direct_session_v1:opencode",
      "cli_logins_v1",
      "project_view_switch_v1",
  };
  if (conversation_dormancy) caps.emplace_back("conversation_dormancy_v1");
  return caps;
}

std::string hello_version() { return fmt::format("{}+{}", kAppVersion, kFlavour); }

std::string rfc3339_utc(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  auto secs = floor<seconds>(t);
  auto nanos = duration_cast<nanoseconds>(t - secs).count();
  std::time_t tt = system_clock::to_time_t(system_clock::time_point(secs));
  std::tm tm{};
  gmtime_r(&tt, &tm);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                                tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (nanos != 0) {
    if (nanos % 1'000'000 == 0)
      out += fmt::format(".{:03}", nanos / 1'000'000);
    else if (nanos % 1'000 == 0)
      out += fmt::format(".{:06}", nanos / 1'000);
    else
      out += fmt::format(".{:09}", nanos);
  }
  return out + "+00:00";
}

std::string computer_device_name() {
  std::string name = platform::host::computer_name();
  if (!base::text::is_valid_utf8(name)) return {};
  return std::string(base::text::trim_white_space(name));
}

asio::awaitable<Value> build_hello(WsClientContext& ctx) {
  std::vector<std::string> active;
  if (ctx.active_executions_hook) {
    auto hook = ctx.active_executions_hook;
    active = co_await hook();
  }
  std::string device;
  try {
    device = ctx.device_name ? ctx.device_name() : computer_device_name();
  } catch (...) {
    device.clear();
  }
  const Value* info = ctx.runtime_info && ctx.runtime_info->is_object() ? &*ctx.runtime_info : nullptr;
  auto member_or = [&](const char* key, Value fallback) {
    if (info) {
      if (auto it = info->find(key); it != info->end()) return *it;
    }
    return fallback;
  };
  Value data = Value::object();
  data["version"] = hello_version();
  data["device_name"] = device;
  data["capabilities"] = capability_list(ctx.conversation_dormancy);
  data["active_execution_ids"] = active;
  data["event_port"] = ctx.event_port;
  data["available_runtimes"] = member_or("available_runtimes", Value::array());
  data["default_runtime"] = member_or("default_runtime", "");
  data["available_models"] = member_or("available_models", Value::object());
  data["updated_at"] = rfc3339_utc(ctx.time().system_now());
  co_return Value{{"type", "companion.connected"}, {"data", std::move(data)}};
}

void apply_capabilities(WsClientContext& ctx, const Value& data) {
  bool receipts = false;
  if (data.is_object()) {
    if (auto it = data.find("capabilities"); it != data.end() && it->is_array()) {
      for (const auto& c : *it)
        if (c.is_string() && c.get_ref<const std::string&>() == "terminal_delivery_receipts_v1") receipts = true;
    }
  }
  ctx.sender.terminal->set_receipt_mode(receipts ? ReceiptMode::Receipts : ReceiptMode::None);
}

// ---- frame loop ----

namespace {

struct LoopEvent {
  enum class Source { Message, RetryTick, PingTick, WriteFailed, Stop };
  Source source = Source::Stop;
  std::expected<base::net::WsMessage, base::net::Error> message;
};
using EventQueue = base::async::Channel<LoopEvent>;
using Resume = base::async::Channel<bool>;

// Each source of the frame loop feeds one queue, so that nothing is lost when several are ready at
// once; the reader waits for the loop to finish a message before reading the next (a full router
// channel thus stops reading).
asio::awaitable<void> reader_task(std::shared_ptr<base::net::WebSocket> ws, std::shared_ptr<EventQueue> queue,
                                  std::shared_ptr<Resume> resume) {
  for (;;) {
    auto m = co_await ws->read();
    const bool last = !m || m->kind == base::net::WsMessage::Kind::Close;
    LoopEvent ev{LoopEvent::Source::Message, std::move(m)};
    auto push = base::async::send(*queue, std::move(ev));
    if (!co_await std::move(push)) co_return;
    if (last) co_return;
    auto more = co_await base::async::receive(*resume);
    if (!more) co_return;
  }
}

asio::awaitable<void> ticker_task(base::async::Clock& clock, base::async::Clock::TimePoint start,
                                  std::chrono::seconds period, LoopEvent::Source source,
                                  std::shared_ptr<EventQueue> queue, std::shared_ptr<std::atomic<bool>> pending) {
  auto next = start + period;
  for (;;) {
    co_await clock.sleep_until(next);
    next += period;
    if (!pending->exchange(true)) {
      if (!base::async::try_send(*queue, LoopEvent{source, {}})) co_return;
    }
  }
}

asio::awaitable<void> failure_task(std::shared_ptr<sender::WriteFailureSignal> signal, std::uint64_t seen,
                                   std::shared_ptr<EventQueue> queue) {
  co_await signal->changed(seen);
  base::async::try_send(*queue, LoopEvent{LoopEvent::Source::WriteFailed, {}});
}

asio::awaitable<void> stop_task(StopReceiver stop, std::shared_ptr<EventQueue> queue) {
  co_await stop.wait();
  base::async::try_send(*queue, LoopEvent{LoopEvent::Source::Stop, {}});
}

void start_source(const asio::any_io_executor& ex, base::async::StopToken token, asio::awaitable<void> body) {
  asio::co_spawn(
      ex,
      [](base::async::StopToken token, asio::awaitable<void> body) -> asio::awaitable<void> {
        try {
          auto op = base::async::until_stopped(token, std::move(body));
          co_await std::move(op);
        } catch (...) {
          // A source that fails simply stops feeding the loop.
        }
      }(token, std::move(body)),
      asio::detached);
}

std::string type_of(const Value& frame) {
  if (frame.is_object()) {
    if (auto it = frame.find("type"); it != frame.end() && it->is_string()) return it->get<std::string>();
  }
  return {};
}

// Sends into the router's channel, giving way to the stop signal. nullopt: stopped.
asio::awaitable<std::optional<bool>> forward(InboundChannel& router, Value frame, StopReceiver& stop) {
  std::optional<bool> sent;
  auto op = base::async::detail::store_into(base::async::send(router, std::move(frame)), sent);
  auto other = stop.wait();
  const bool first = co_await base::async::detail::race(std::move(op), std::move(other));
  if (!first) co_return std::nullopt;
  co_return sent;
}

asio::awaitable<LinkOutcome> frame_loop(std::shared_ptr<WsClientContext> ctx, std::shared_ptr<base::net::WebSocket> ws,
                                        InboundChannel& router, StopReceiver& stop) {
  auto& clock = ctx->time();
  const auto& timings = ctx->timings;
  auto& terminal = *ctx->sender.terminal;

  terminal.set_receipt_mode(ReceiptMode::Unknown);
  const auto connected_at = clock.now();
  {
    auto guard = co_await ctx->sender.sink->mutex.lock();
    ctx->sender.sink->socket = ws;
  }

  auto build = build_hello(*ctx);
  auto hello = co_await std::move(build);
  auto hello_op = sender::send_frame(ctx->sender, std::move(hello));
  if (auto sent = co_await std::move(hello_op); !sent) {
    if (ctx->presentation) {
      auto lost = ctx->presentation->link_lost();
      co_await std::move(lost);
    }
    co_return outcome(Kind::ErrorAfterHandshake, "companion handshake: " + sent.error().text());
  }
  const auto seen_failures = ctx->sender.write_failure->version();
  if (ctx->connected_hook) {
    auto hook = ctx->connected_hook;
    auto op = hook(ctx->sender);
    co_await std::move(op);
  }

  auto last_ping = clock.now();
  const auto ticks_start = last_ping;
  auto ex = co_await asio::this_coro::executor;
  auto queue = std::make_shared<EventQueue>(ex, base::async::kUnbounded);
  auto resume = std::make_shared<Resume>(ex, 1);
  auto retry_pending = std::make_shared<std::atomic<bool>>(false);
  auto ping_pending = std::make_shared<std::atomic<bool>>(false);
  base::async::StopSource sources;
  start_source(ex, sources.get_token(), reader_task(ws, queue, resume));
  // The 5-second tick's first tick comes at once; the 15-second tick's first was consumed.
  retry_pending->store(true);
  base::async::try_send(*queue, LoopEvent{LoopEvent::Source::RetryTick, {}});
  start_source(ex, sources.get_token(),
               ticker_task(clock, ticks_start, timings.retry_tick, LoopEvent::Source::RetryTick, queue, retry_pending));
  start_source(ex, sources.get_token(),
               ticker_task(clock, ticks_start, timings.ping_tick, LoopEvent::Source::PingTick, queue, ping_pending));
  start_source(ex, sources.get_token(), failure_task(ctx->sender.write_failure, seen_failures, queue));
  start_source(ex, sources.get_token(), stop_task(stop.watcher(), queue));

  std::optional<LinkOutcome> result;
  while (!result) {
    auto next = co_await base::async::receive(*queue);
    if (!next) {
      result = outcome(Kind::ErrorAfterHandshake, "outbound WebSocket failure monitor closed");
      break;
    }
    switch (next->source) {
      case LoopEvent::Source::Stop:
        co_await ctx->run_stop_hook();
        result = outcome(Kind::Stopped);
        break;
      case LoopEvent::Source::WriteFailed:
        result = outcome(Kind::ErrorAfterHandshake, "outbound WebSocket write failed");
        break;
      case LoopEvent::Source::PingTick: {
        ping_pending->store(false);
        const auto silent = clock.now() - last_ping;
        if (silent > timings.ping_timeout) {
          base::log::warn(kTarget, "No ping from Django in {}s, closing connection",
                          std::chrono::duration_cast<std::chrono::seconds>(silent).count());
          result = outcome(Kind::Disconnected, "Ping timeout");
        }
        break;
      }
      case LoopEvent::Source::RetryTick: {
        retry_pending->store(false);
        if (clock.now() - connected_at >= timings.capabilities_wait && terminal.receipt_mode() == ReceiptMode::Unknown)
          terminal.set_receipt_mode(ReceiptMode::None);
        auto op = sender::write_frames(ctx->sender, std::nullopt, false);
        if (auto w = co_await std::move(op); !w)
          result = outcome(Kind::ErrorAfterHandshake, "terminal retry: " + w.error().text());
        break;
      }
      case LoopEvent::Source::Message: {
        auto& m = next->message;
        if (!m) {
          if (m.error().message.ends_with("stream ended"))
            result = outcome(Kind::Disconnected, "Stream ended");
          else
            result = outcome(Kind::ErrorAfterHandshake, "WS read: " + m.error().text());
          break;
        }
        if (m->kind == base::net::WsMessage::Kind::Close) {
          if (m->close.code == 4001)
            result = outcome(Kind::Evicted);
          else
            result = outcome(Kind::Disconnected, "Close frame: " + base::net::describe_close(m->close));
          break;
        }
        if (m->kind == base::net::WsMessage::Kind::Text) {
          auto parsed = base::json::parse(m->data);
          if (!parsed) {
            base::log::warn(kTarget, "Non-JSON WS message, ignoring");
          } else {
            Value frame = std::move(*parsed);
            const std::string type = type_of(frame);
            if (ctx->presentation && type == "mcp.event.result") {
              const Value* data = nullptr;
              if (auto it = frame.find("data"); it != frame.end()) data = &*it;
              ctx->presentation->resolve_event_result(data ? *data : Value());
            } else if (type == "ping") {
              last_ping = clock.now();
              Value pong = Value::object();
              pong["type"] = "pong";
              auto op = sender::send_frame(ctx->sender, std::move(pong));
              if (auto s = co_await std::move(op); !s)
                result = outcome(Kind::ErrorAfterHandshake, "pong: " + s.error().text());
            } else if (type == "companion_evicted") {
              result = outcome(Kind::Evicted);
            } else if (type == "companion.capabilities") {
              Value data;
              if (auto it = frame.find("data"); it != frame.end()) data = *it;
              apply_capabilities(*ctx, data);
              auto op = sender::write_frames(ctx->sender, std::nullopt, true);
              if (auto w = co_await std::move(op); !w)
                result = outcome(Kind::ErrorAfterHandshake, "terminal replay: " + w.error().text());
            } else {
              auto op = forward(router, std::move(frame), stop);
              auto sent = co_await std::move(op);
              if (!sent) {
                co_await ctx->run_stop_hook();
                result = outcome(Kind::Stopped);
              } else if (!*sent) {
                result = outcome(Kind::Stopped);
              } else if (type == "token.revoked") {
                // The router ends on this frame; the companion stops now rather than at the next
                // frame the link would hand on.
                result = outcome(Kind::Stopped);
              }
            }
          }
        }
        if (!result) base::async::try_send(*resume, true);
        break;
      }
    }
  }

  sources.request_stop();
  resume->close();
  queue->close();
  // A stop that comes while the loop ends (it had chosen another outcome) cuts the waits short:
  // the connection is then dropped without the rest of its closing handshake.
  const bool heed_stop = !stop.resolved();
  std::shared_ptr<base::net::WebSocket> write_half;
  {
    std::optional<base::async::AsyncMutex::Guard> guard;
    {
      auto op = base::async::detail::store_into(ctx->sender.sink->mutex.lock(), guard);
      if (heed_stop) {
        auto other = stop.wait();
        if (!co_await base::async::detail::race(std::move(op), std::move(other))) {
          // A writer still holding the slot fails at once on the dropped connection.
          ws->abort();
          auto locking = ctx->sender.sink->mutex.lock();
          guard.emplace(co_await std::move(locking));
        }
      } else {
        co_await std::move(op);
      }
    }
    write_half = std::move(ctx->sender.sink->socket);
    ctx->sender.sink->socket.reset();
    if (write_half && !(heed_stop && stop.resolved())) {
      auto op = write_half->close(1000, {}, timings.close_limit + std::chrono::seconds(5));
      auto limited = base::async::with_timeout(clock, timings.close_limit, std::move(op));
      if (heed_stop) {
        std::optional<base::async::Timed<std::expected<void, base::net::Error>>> closed;
        auto stored = base::async::detail::store_into(std::move(limited), closed);
        auto other = stop.wait();
        (void)co_await base::async::detail::race(std::move(stored), std::move(other));
      } else {
        (void)co_await std::move(limited);
      }
    }
  }
  ws->abort();
  if (ctx->presentation) {
    auto lost = ctx->presentation->link_lost();
    co_await std::move(lost);
  }
  co_return *result;
}

bool header_value_ok(std::string_view v) {
  for (unsigned char c : v)
    if (!((c >= 32 && c != 127) || c == '\t')) return false;
  return true;
}

}  // namespace

asio::awaitable<LinkOutcome> run_ws_client(std::shared_ptr<WsClientContext> ctx, std::shared_ptr<InboundChannel> router,
                                           StopReceiver& stop) {
  base::log::info(kTarget, "WS connecting to {}", ctx->url);
  auto parsed = base::net::parse_url(ctx->url);
  if (!parsed) co_return outcome(Kind::ConnectionError, "Bad URL: " + parsed.error());
  if (!parsed->websocket()) co_return outcome(Kind::ConnectionError, "Bad URL: unsupported scheme `" + parsed->scheme + "`");
  const std::string auth = "Bearer " + ctx->token;
  if (!header_value_ok(auth))
    co_return outcome(Kind::ConnectionError, "Bad header: the Authorization value holds characters a header may not carry");

  base::net::WsConnectOptions options;
  options.headers = {{std::string(kProtocolHeader), std::string(kProtocolValue)}, {"Authorization", auth}};
  options.tls = ctx->tls;
  options.timeout = ctx->timings.connect_limit + std::chrono::seconds(5);  // ours decides first
  auto& clock = ctx->time();

  std::optional<base::async::Timed<std::expected<base::net::WebSocket, base::net::Error>>> connected;
  {
    auto attempt = base::async::with_timeout(clock, ctx->timings.connect_limit,
                                             base::net::WebSocket::connect(ctx->url, std::move(options)));
    auto op = base::async::detail::store_into(std::move(attempt), connected);
    auto other = stop.wait();
    const bool first = co_await base::async::detail::race(std::move(op), std::move(other));
    if (!first) {
      co_await ctx->run_stop_hook();
      co_return outcome(Kind::Stopped);
    }
  }
  if (!*connected)
    co_return outcome(Kind::ConnectionError,
                      fmt::format("WebSocket connect timed out after {} s",
                                  std::chrono::duration_cast<std::chrono::seconds>(ctx->timings.connect_limit).count()));
  auto& result = **connected;
  if (!result) {
    const auto& e = result.error();
    if (e.kind == base::net::ErrorKind::HttpStatus && e.http_status == 403)
      co_return LinkOutcome{Kind::AuthFailed, 403, {}};
    if (e.kind == base::net::ErrorKind::HttpStatus)
      co_return outcome(Kind::ConnectionError, base::net::status_line_text(e.http_status));
    co_return outcome(Kind::ConnectionError, e.text());
  }
  base::log::info(kTarget, "WS connected to Korvel");
  auto ws = std::make_shared<base::net::WebSocket>(std::move(*result));
  auto loop = frame_loop(ctx, std::move(ws), *router, stop);
  co_return co_await std::move(loop);
}

asio::awaitable<void> ws_client_loop(std::shared_ptr<WsClientContext> ctx, std::shared_ptr<InboundChannel> router,
                                     StopReceiver stop) {
  double backoff = 1.0;
  std::uint32_t failures = 0;
  bool running = true;
  bool notice_emitted = false;
  auto& clock = ctx->time();
  std::mt19937_64 rng{std::random_device{}()};
  std::uniform_real_distribution<double> factor(0.8, 1.2);

  for (;;) {
    auto attempt = run_ws_client(ctx, router, stop);
    auto result = co_await std::move(attempt);
    auto count_failure = [&] {
      if (failures != std::numeric_limits<std::uint32_t>::max()) ++failures;
    };
    switch (result.kind) {
      case Kind::Stopped:
        running = false;
        break;
      case Kind::Evicted:
        base::log::warn(kTarget, "Companion evicted (code 4001), stopping");
        running = false;
        break;
      case Kind::AuthFailed:
        base::log::warn(kTarget, "Companion auth failed (HTTP {}), retrying with longer backoff", result.status);
        count_failure();
        break;
      case Kind::Disconnected:
        base::log::info(kTarget, "WS disconnected: {}", result.text);
        backoff = 1.0;
        failures = 0;
        notice_emitted = false;
        break;
      case Kind::ConnectionError:
        base::log::warn(kTarget, "WS connection error: {}", result.text);
        count_failure();
        break;
      case Kind::ErrorAfterHandshake:
        base::log::info(kTarget, "WS error after handshake: {}", result.text);
        backoff = 1.0;
        failures = 0;
        notice_emitted = false;
        break;
    }

    if (failures > 5 && !notice_emitted && ctx->emit) {
      base::json::Ordered payload;
      payload["attempts"] = failures;
      payload["message"] = std::string(kFailedMessage);
      std::expected<void, std::string> emitted;
      try {
        emitted = ctx->emit("companion-failed", payload);
      } catch (const std::exception& e) {
        emitted = std::unexpected(std::string(e.what()));
      }
      if (emitted) {
        base::log::warn(kTarget, "Emitted companion-failed after {} consecutive failures", failures);
        notice_emitted = true;
      } else {
        base::log::warn(kTarget, "Failed to emit companion-failed: {}", emitted.error());
      }
    }

    if (!running) break;
    if (stop.resolved()) {
      co_await ctx->run_stop_hook();
      break;
    }
    const double delay = backoff * (ctx->jitter ? ctx->jitter() : factor(rng));
    base::log::info(kTarget, "WS reconnecting in {:.1f}s", delay);
    auto wait = clock.sleep_for(std::chrono::duration_cast<base::async::Clock::Duration>(std::chrono::duration<double>(delay)));
    auto other = stop.wait();
    const bool slept = co_await base::async::detail::race(std::move(wait), std::move(other));
    if (!slept) {
      co_await ctx->run_stop_hook();
      break;
    }
    backoff = std::min(2.0 * backoff, 30.0);
  }

  {
    auto guard = co_await ctx->sender.sink->mutex.lock();
    ctx->sender.sink->socket.reset();
  }
  base::log::info(kTarget, "WS client loop exited");
}

}  // namespace app_lib::companion_core::ws_client
