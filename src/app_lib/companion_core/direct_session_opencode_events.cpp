#include "app_lib/companion_core/direct_session_opencode_events.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>

#include <boost/asio/this_coro.hpp>

#include "base/async/clock.hpp"
#include "base/async/event.hpp"
#include "base/async/runtime.hpp"
#include "base/json/text.hpp"
#include "base/log.hpp"
#include "base/net/http.hpp"
#include "base/net/sse.hpp"
#include "base/text/utf8.hpp"
#include "app_lib/companion_core/direct_session_opencode.hpp"

namespace app_lib::companion_core::direct_session_opencode_events {

namespace asio = boost::asio;
namespace dst = direct_session_transport;
namespace oc = direct_session_opencode;
using Kind = OpenCodeEventClass::Kind;

namespace {

std::atomic<bool> g_running{false};
std::atomic<std::uint64_t> g_generation{0};

struct Watched {
  base::async::AsyncMutex mutex;
  std::string url;
};
Watched& watched() {
  static auto* w = new Watched();
  return *w;
}

std::mutex& limits_mutex() {
  static std::mutex m;
  return m;
}
EventLimits& limits_ref() {
  static EventLimits l;
  return l;
}
EventLimits limits() {
  std::lock_guard lock(limits_mutex());
  return limits_ref();
}

const Value& member(const Value& object, std::string_view key) {
  static const Value null;
  if (!object.is_object()) return null;
  auto it = object.find(key);
  return it == object.end() ? null : *it;
}

bool is_text(const Value& v, std::string_view text) { return v.is_string() && v.get_ref<const std::string&>() == text; }

OpenCodeEventClass of(Kind kind, std::string text = {}) {
  OpenCodeEventClass out;
  out.kind = kind;
  out.text = std::move(text);
  return out;
}

// One thread's row of the action table.
asio::awaitable<void> act(const Value& event, const std::string& thread_id, const DirectSessionContext& ctx) {
  auto cls = classify_event(event, thread_id);
  if (cls.kind == Kind::Other) co_return;
  auto& table = oc::thread_table();
  std::optional<std::pair<std::string, Value>> send;  // kind, payload
  bool approve = false;
  {
    auto locking = table.mutex.lock();
    auto guard = co_await std::move(locking);
    auto it = table.threads.find(thread_id);
    auto* entry = it == table.threads.end() ? nullptr : &it->second;
    switch (cls.kind) {
      case Kind::SessionIdle:
        if (entry && entry->busy) {
          entry->busy = false;
          send.emplace("turn_end", Value{{"full_text", entry->take_text()}});
        }
        break;
      case Kind::SessionFailed:
        if (entry) {
          entry->busy = false;
          // A failed turn's text must not open the next turn's reply.
          entry->take_text();
        }
        send.emplace("turn_failed", Value{{"error", cls.text}, {"full_text", ""}});
        break;
      case Kind::SessionBusy:
        if (entry && !entry->busy) {
          entry->busy = true;
          send.emplace("message_delta", Value{{"text", ""}});
        }
        break;
      case Kind::TextPart: {
        if (!entry) {
          send.emplace("message_delta", Value{{"text", cls.text}});
          break;
        }
        if (entry->user_messages.contains(cls.message_id)) break;
        auto part = cls.part_id.empty() ? entry->parts.end()
                                        : std::find_if(entry->parts.begin(), entry->parts.end(),
                                                       [&](const auto& p) { return p.first == cls.part_id; });
        std::string delta;
        if (part == entry->parts.end()) {
          entry->parts.emplace_back(cls.part_id, cls.text);
          delta = cls.text;
        } else {
          delta = cls.text.starts_with(part->second) ? cls.text.substr(part->second.size()) : cls.text;
          part->second = cls.text;
        }
        entry->full_text.clear();
        for (const auto& [id, text] : entry->parts) entry->full_text += text;
        if (!delta.empty()) send.emplace("message_delta", Value{{"text", std::move(delta)}});
        break;
      }
      case Kind::UserMessage:
        if (entry) entry->user_messages.insert(cls.text);
        break;
      case Kind::ToolRunning:
        if (entry && entry->last_progress_part != cls.text) {
          entry->last_progress_part = cls.text;
          send.emplace("progress", direct_session_pump::progress_event(*cls.label));
        }
        break;
      case Kind::PermissionAsked:
        approve = entry && entry->auto_approve;
        break;
      case Kind::Other:
        break;
    }
  }
  if (send) {
    auto sending = dst::send_event(ctx, "opencode", thread_id, send->first, std::move(send->second));
    co_await std::move(sending);
  }
  if (approve) {
    auto finding = oc::server_for();
    auto base_url = co_await std::move(finding);
    if (!base_url.empty()) {
      auto ex = co_await asio::this_coro::executor;
      oc::approve_permission(ex, std::move(base_url), thread_id, cls.text);
    }
  }
}

}  // namespace

void set_event_limits(EventLimits l) {
  std::lock_guard lock(limits_mutex());
  limits_ref() = l;
}

std::string event_data(std::string_view block) {
  std::string data;
  const auto lines = base::net::sse_data_lines(block);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) data += '\n';
    data.append(lines[i]);
  }
  return data;
}

std::string event_session_id(const Value& event) {
  const auto& properties = member(event, "properties");
  const auto& direct = member(properties, "sessionID");
  if (direct.is_string()) return direct.get<std::string>();
  const auto& of_part = member(member(properties, "part"), "sessionID");
  if (of_part.is_string()) return of_part.get<std::string>();
  const auto& of_info = member(member(properties, "info"), "sessionID");
  if (of_info.is_string()) return of_info.get<std::string>();
  return {};
}

std::optional<std::pair<std::string, direct_session_progress::ProgressLabel>> tool_progress(const Value& part) {
  const auto& tool = member(part, "tool");
  const auto& id = member(part, "id");
  const auto& state = member(part, "state");
  if (!tool.is_string() || !id.is_string() || !is_text(member(state, "status"), "running")) return std::nullopt;
  return std::pair{id.get<std::string>(), direct_session_progress::progress_label(tool.get_ref<const std::string&>(),
                                                                                  member(state, "input"))};
}

OpenCodeEventClass classify_event(const Value& event, std::string_view thread_id) {
  const auto& type_value = member(event, "type");
  const std::string type = type_value.is_string() ? type_value.get<std::string>() : std::string();
  if (type != "session.idle" && type != "session.status" && type != "session.error" && type != "permission.asked" &&
      type != "message.part.updated" && type != "message.updated")
    return {};
  if (event_session_id(event) != thread_id) return {};
  const auto& properties = member(event, "properties");
  if (type == "session.idle") return of(Kind::SessionIdle);
  if (type == "session.status") {
    if (is_text(member(member(properties, "status"), "type"), "idle")) return of(Kind::SessionIdle);
    return of(Kind::SessionBusy);
  }
  if (type == "session.error") {
    const auto& error = member(properties, "error");
    if (is_text(member(error, "name"), "MessageAbortedError")) return of(Kind::SessionFailed, "Turn stopped.");
    const auto& message = member(error, "message");
    if (message.is_string()) return of(Kind::SessionFailed, message.get<std::string>());
    return of(Kind::SessionFailed, "OpenCode turn failed.");
  }
  if (type == "message.updated") {
    const auto& info = member(properties, "info");
    const auto& id = member(info, "id");
    if (is_text(member(info, "role"), "user") && id.is_string())
      return of(Kind::UserMessage, id.get<std::string>());
    return {};
  }
  if (type == "permission.asked") {
    const auto& id = member(properties, "id");
    if (id.is_string()) return of(Kind::PermissionAsked, id.get<std::string>());
    return {};
  }
  const auto& part = member(properties, "part");
  const auto& part_type = member(part, "type");
  if (is_text(part_type, "tool")) {
    if (auto running = tool_progress(part)) {
      auto out = of(Kind::ToolRunning, std::move(running->first));
      out.label = std::move(running->second);
      return out;
    }
    return {};
  }
  if (is_text(part_type, "text") && !is_text(member(part, "role"), "user")) {
    const auto& text = member(part, "text");
    if (text.is_string() && !text.get_ref<const std::string&>().empty()) {
      const auto& id = member(part, "id");
      const auto& message = member(part, "messageID");
      auto out = of(Kind::TextPart, text.get<std::string>());
      out.part_id = id.is_string() ? id.get<std::string>() : std::string();
      out.message_id = message.is_string() ? message.get<std::string>() : std::string();
      return out;
    }
  }
  return {};
}

asio::awaitable<void> handle_event(const Value& event, const DirectSessionContext& ctx) {
  std::vector<std::string> ids;
  {
    auto& table = oc::thread_table();
    auto locking = table.mutex.lock();
    auto guard = co_await std::move(locking);
    ids.reserve(table.threads.size());
    for (const auto& [id, state] : table.threads) ids.push_back(id);
  }
  for (const auto& id : ids) {
    auto acting = act(event, id, ctx);
    co_await std::move(acting);
  }
}

asio::awaitable<bool> pump_events(std::string base_url, DirectSessionContext ctx,
                                  std::shared_ptr<base::async::Event> connected_signal) {
  auto& clock = ctx.time();
  const auto l = limits();
  const auto deadline = clock.now() + l.stream;
  auto making = oc::request_headers();
  auto headers = co_await std::move(making);
  headers.emplace_back("Accept", "text/event-stream");
  base::net::StreamOptions options;
  options.connect_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(l.stream);
  auto opening = base::async::with_deadline(
      clock, deadline, base::net::open_stream("GET", base_url + "/event", std::move(headers), {}, options));
  auto opened = co_await std::move(opening);
  if (!opened || !*opened) co_return false;
  auto stream = std::move(**opened);
  const bool connected = stream.status() >= 200 && stream.status() < 300;
  if (connected && connected_signal) connected_signal->set();
  base::net::SseBlockSplitter splitter;
  std::vector<std::string> blocks;
  for (;;) {
    auto reading = base::async::with_deadline(clock, deadline, stream.read_some());
    auto read = co_await std::move(reading);
    if (!read || !*read || (*read)->empty()) break;
    if (!connected) continue;  // an error status's body carries no events
    blocks.clear();
    if (!splitter.feed(**read, blocks)) break;
    for (const auto& block : blocks) {
      auto parsed = base::json::parse(base::text::decode_utf8_lossy(event_data(block)));
      if (!parsed) continue;
      auto handling = handle_event(*parsed, ctx);
      co_await std::move(handling);
    }
  }
  stream.close();
  co_return connected;
}

asio::awaitable<bool> pump_events(std::string base_url, DirectSessionContext ctx) {
  auto pumping = pump_events(std::move(base_url), std::move(ctx), nullptr);
  co_return co_await std::move(pumping);
}

asio::awaitable<void> run_watcher(std::string base_url, DirectSessionContext ctx, std::uint64_t generation,
                                  std::shared_ptr<base::async::Event> connected) {
  unsigned failures = 0;
  for (;;) {
    if (g_generation.load() != generation) co_return;
    auto pumping = pump_events(base_url, ctx, connected);
    const bool ok = co_await std::move(pumping);
    const auto l = limits();
    if (ok) {
      failures = 0;
    } else if (++failures > l.give_up_after) {
      base::log::warn(kTarget,
                      "direct_session opencode: event stream unavailable for {}; stale turns reconcile on next watch",
                      base_url);
      if (g_generation.load() == generation) g_running.store(false);
      co_return;
    }
    auto sleeping = ctx.time().sleep_for(l.pause);
    co_await std::move(sleeping);
  }
}

asio::awaitable<void> watch_thread(std::string base_url, DirectSessionContext ctx) {
  const bool was_running = g_running.exchange(true);
  std::uint64_t generation = 0;
  {
    auto& w = watched();
    auto locking = w.mutex.lock();
    auto guard = co_await std::move(locking);
    if (was_running && w.url == base_url) co_return;
    generation = ++g_generation;
    w.url = base_url;
  }
  base::log::info(kTarget, "direct_session opencode: watching {}", base_url);
  g_running.store(true, std::memory_order_release);
  auto ex = co_await asio::this_coro::executor;
  auto connected = std::make_shared<base::async::Event>();
  auto& clock = ctx.time();
  base::async::spawn(ex, run_watcher(std::move(base_url), std::move(ctx), generation, connected), kTarget);
  // The caller's prompt goes out next: its first events must find the stream open.
  auto waiting = base::async::with_timeout(clock, kFirstConnection, connected->wait());
  co_await std::move(waiting);
}

asio::awaitable<void> run_watcher(std::string base_url, DirectSessionContext ctx, std::uint64_t generation) {
  auto running = run_watcher(std::move(base_url), std::move(ctx), generation, nullptr);
  co_await std::move(running);
}

bool watcher_running() { return g_running.load(); }

namespace {

// Ends the thread's turn if it is still marked busy and hands over its text; nothing when the
// turn was ended meanwhile (by the event stream, a stop) or the thread is gone.
asio::awaitable<std::optional<std::string>> end_busy_turn(std::string thread_id) {
  auto& table = oc::thread_table();
  auto locking = table.mutex.lock();
  auto guard = co_await std::move(locking);
  auto it = table.threads.find(thread_id);
  if (it == table.threads.end() || !it->second.busy) co_return std::nullopt;
  it->second.busy = false;
  co_return it->second.take_text();
}

}  // namespace

asio::awaitable<void> finish_watch(std::string thread_id, std::string base_url, DirectSessionContext ctx) {
  const auto l = limits();
  auto& table = oc::thread_table();
  for (unsigned attempt = 0; attempt < l.finisher_attempts; ++attempt) {
    auto sleeping = ctx.time().sleep_for(l.finisher_period);
    co_await std::move(sleeping);
    {
      auto locking = table.mutex.lock();
      auto guard = co_await std::move(locking);
      auto it = table.threads.find(thread_id);
      if (it == table.threads.end() || !it->second.busy) co_return;
    }
    // The server's own answer: the mark here is what this task is checking.
    auto asking = oc::server_says_busy(base_url, thread_id);
    if (co_await std::move(asking)) continue;
    auto ending = end_busy_turn(thread_id);
    std::optional<std::string> text = co_await std::move(ending);
    if (!text) co_return;
    base::log::info(kTarget, "direct_session opencode: watcher finished thread {}", thread_id);
    auto sending = dst::send_event(ctx, "opencode", thread_id, "turn_end", Value{{"full_text", std::move(*text)}});
    co_await std::move(sending);
    co_return;
  }
  auto ending = end_busy_turn(thread_id);
  std::optional<std::string> text = co_await std::move(ending);
  if (!text) co_return;
  base::log::warn(kTarget, "direct_session opencode: turn of thread {} never finished; failing it", thread_id);
  auto sending = dst::send_event(ctx, "opencode", thread_id, "turn_failed",
                                 Value{{"error", std::string(kTurnStranded)}, {"full_text", std::move(*text)}});
  co_await std::move(sending);
}

void spawn_watcher(const asio::any_io_executor& ex, std::string thread_id, std::string base_url,
                   DirectSessionContext ctx) {
  base::async::spawn(ex, finish_watch(std::move(thread_id), std::move(base_url), std::move(ctx)), kTarget);
}

}  // namespace app_lib::companion_core::direct_session_opencode_events
