#include "app_lib/companion_core/direct_session_pump.hpp"

#include "app_lib/companion_core/direct_session_claude.hpp"

#include <atomic>
#include <mutex>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "base/async/clock.hpp"
#include "base/async/runtime.hpp"
#include "base/json/text.hpp"
#include "base/log.hpp"
#include "base/net/websocket.hpp"
#include "base/text/utf8.hpp"
#include "app_lib/companion_core/direct_session_launch.hpp"
#include "app_lib/companion_core/direct_session_opencode.hpp"
#include "app_lib/companion_core/direct_session_opencode_guard.hpp"
#include "app_lib/companion_core/direct_session_progress.hpp"

namespace app_lib::companion_core::direct_session_pump {

namespace asio = boost::asio;
namespace dst = direct_session_transport;

namespace {

const Value& member(const Value& object, std::string_view key) {
  static const Value null;
  if (!object.is_object()) return null;
  auto it = object.find(key);
  return it == object.end() ? null : *it;
}

const Value& at_pointer(const Value& value, const char* pointer) {
  static const Value null;
  const auto p = Value::json_pointer(pointer);
  try {
    if (value.is_object() && value.contains(p)) return value.at(p);
  } catch (...) {
  }
  return null;
}

std::optional<std::uint64_t> request_id_number(const Value& message) {
  const auto& id = member(message, "id");
  if (id.is_number_unsigned()) return id.get<std::uint64_t>();
  if (id.is_number_integer() && id.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(id.get<std::int64_t>());
  return std::nullopt;
}

asio::awaitable<void> complete_reply(const dst::CodexWriter& writer, std::uint64_t id, const Value& message) {
  std::optional<base::async::OneshotSender<dst::RpcReply>> slot;
  {
    auto locking = writer.pending->mutex.lock();
    auto guard = co_await std::move(locking);
    auto it = writer.pending->slots.find(id);
    if (it == writer.pending->slots.end()) co_return;
    slot.emplace(std::move(it->second));
    writer.pending->slots.erase(it);
  }
  if (auto error = message.find("error"); error != message.end()) {
    slot->send(std::unexpected(base::json::dump(*error)));
  } else {
    auto result = message.find("result");
    slot->send(result == message.end() ? Value() : *result);
  }
}

asio::awaitable<void> forward_approval(std::uint64_t id, const Value& message, const std::string& thread_id,
                                       const DirectSessionContext& ctx) {
  const auto& params = member(message, "params");
  std::string tool = "tool";
  for (auto key : {"tool", "toolName", "command"}) {
    const auto& v = member(params, key);
    if (v.is_string()) {
      tool = v.get<std::string>();
      break;
    }
  }
  std::string summary;
  for (auto key : {"summary", "message", "description", "input"}) {
    if (auto text = field_text(params, key)) {
      summary = std::move(*text);
      break;
    }
  }
  const auto approval_id = fmt::format("appr-{}", id);
  {
    auto& registry = dst::codex_threads();
    auto locking = registry.mutex.lock();
    auto guard = co_await std::move(locking);
    if (auto it = registry.entries.find(thread_id); it != registry.entries.end())
      it->second.pending_approvals.insert_or_assign(approval_id, id);
  }
  auto sending = dst::send_frame(ctx, Value{{"type", "direct_session.approval_request"},
                                            {"data",
                                             {{"provider", "codex"},
                                              {"thread_id", thread_id},
                                              {"request_id", approval_id},
                                              {"tool", tool},
                                              {"summary", summary}}}});
  co_await std::move(sending);
  auto ex = co_await asio::this_coro::executor;
  base::async::spawn(ex, expire_approval(thread_id, approval_id, ctx.time()), kTarget);
}

asio::awaitable<void> turn_started(const Value& params, const std::string& thread_id, const DirectSessionContext& ctx) {
  const auto& id = at_pointer(params, "/turn/id");
  const std::string turn_id = id.is_string() ? id.get<std::string>() : std::string();
  {
    auto& registry = dst::codex_threads();
    auto locking = registry.mutex.lock();
    auto guard = co_await std::move(locking);
    if (auto it = registry.entries.find(thread_id); it != registry.entries.end()) {
      if (!turn_id.empty()) it->second.known_turn_ids.insert(turn_id);
      it->second.active_turn_id = turn_id;
      it->second.turn_text.clear();
    }
  }
  auto sending = dst::send_event(ctx, "codex", thread_id, "message_delta", Value{{"text", ""}});
  co_await std::move(sending);
}

asio::awaitable<void> message_delta(const Value& params, const std::string& thread_id, const DirectSessionContext& ctx) {
  auto text = delta_text(params);
  if (text.empty()) co_return;
  auto& registry = dst::codex_threads();
  auto locking = registry.mutex.lock();
  auto guard = co_await std::move(locking);
  if (auto it = registry.entries.find(thread_id); it != registry.entries.end()) it->second.turn_text += text;
  // Held until the event is handed on, so a turn's end never overtakes its last delta.
  auto sending = dst::send_event(ctx, "codex", thread_id, "message_delta", Value{{"text", std::move(text)}});
  co_await std::move(sending);
}

asio::awaitable<void> turn_completed(const Value& params, const std::string& thread_id,
                                     const DirectSessionContext& ctx) {
  const auto& status_value = at_pointer(params, "/turn/status");
  const std::string status = status_value.is_string() ? status_value.get<std::string>() : "completed";
  const auto& turn_id = at_pointer(params, "/turn/id");
  std::string text;
  std::optional<std::pair<std::string, std::string>> hand_off;  // codex path, cwd
  auto& registry = dst::codex_threads();
  {
    auto locking = registry.mutex.lock();
    auto guard = co_await std::move(locking);
    if (auto it = registry.entries.find(thread_id); it != registry.entries.end()) {
      text = it->second.turn_text;
      if (turn_id.is_string()) it->second.known_turn_ids.insert(turn_id.get<std::string>());
      it->second.active_turn_id.reset();
    }
  }
  {
    auto locking = registry.mutex.lock();
    auto guard = co_await std::move(locking);
    if (auto it = registry.entries.find(thread_id);
        it != registry.entries.end() && !it->second.active_turn_id && it->second.pending_approvals.empty())
      hand_off.emplace(it->second.codex_path, it->second.cwd);
  }
  if (hand_off) {
    auto ending = dst::end_codex_session(thread_id);
    co_await std::move(ending);
  }
  if (status == "failed" || status == "interrupted") {
    const auto& message = at_pointer(params, "/turn/error/message");
    std::string error = message.is_string() ? message.get<std::string>()
                        : status == "interrupted" ? std::string("Turn stopped.")
                                                  : std::string("Codex turn failed");
    auto sending = dst::send_event(ctx, "codex", thread_id, "turn_failed",
                                   Value{{"error", std::move(error)}, {"full_text", std::move(text)}});
    co_await std::move(sending);
  } else {
    auto sending = dst::send_event(ctx, "codex", thread_id, "turn_end", Value{{"full_text", std::move(text)}});
    co_await std::move(sending);
  }
  if (hand_off) {
    auto ex = co_await boost::asio::this_coro::executor;
    direct_session_launch::hand_off_and_watch(ctx, thread_id, hand_off->first, hand_off->second, ex);
  }
}

asio::awaitable<void> notification(std::string method, Value params, std::string thread_id,
                                   const DirectSessionContext& ctx) {
  if (method.starts_with("turn/") || method.starts_with("item/")) {
    const auto& tid = member(params, "threadId");
    if (!tid.is_string() || tid.get_ref<const std::string&>() != thread_id) co_return;
  }
  if (method == "turn/started") {
    auto handling = turn_started(params, thread_id, ctx);
    co_await std::move(handling);
  } else if (method == "item/agentMessage/delta") {
    auto handling = message_delta(params, thread_id, ctx);
    co_await std::move(handling);
  } else if (method == "item/started") {
    const auto& item = member(params, "item");
    if (item.is_null()) co_return;
    if (auto label = direct_session_progress::codex_item_progress(item)) {
      auto sending = dst::send_event(ctx, "codex", thread_id, "progress", progress_event(*label));
      co_await std::move(sending);
    }
  } else if (method == "turn/completed") {
    auto handling = turn_completed(params, thread_id, ctx);
    co_await std::move(handling);
  }
}

// The pump has ended: waiting requests fail, and a turn that was running can no longer end by
// itself, so it is failed and its session closed. The watch pass cannot settle it: it passes over
// a thread whose turn is marked running, and its reads go through this connection's writer, which
// is closed now; left alone, the entry would keep the turn open for good.
asio::awaitable<void> finish(const std::string& thread_id, const DirectSessionContext& ctx,
                             const dst::CodexWriter& writer) {
  {
    auto locking = writer.pending->mutex.lock();
    auto guard = co_await std::move(locking);
    writer.pending->slots.clear();
  }
  writer.queue.close();
  std::optional<std::string> stranded;
  {
    auto& registry = dst::codex_threads();
    auto locking = registry.mutex.lock();
    auto guard = co_await std::move(locking);
    auto it = registry.entries.find(thread_id);
    // Only this connection's entry: a newer session of the thread has a writer of its own.
    if (it != registry.entries.end() && it->second.writer.pending == writer.pending && it->second.active_turn_id)
      stranded = it->second.turn_text;
  }
  if (!stranded) co_return;
  auto ending = dst::end_codex_session(thread_id);
  co_await std::move(ending);
  base::log::warn(kTarget, "direct session: Codex thread {} lost its app server during a turn", thread_id);
  auto sending = dst::send_event(ctx, "codex", thread_id, "turn_failed",
                                 Value{{"error", std::string(kCodexGone)}, {"full_text", std::move(*stranded)}});
  co_await std::move(sending);
}

asio::awaitable<void> run_writer(std::shared_ptr<base::net::WebSocket> socket, dst::CodexWriter writer) {
  auto writing = cli_runner::codex_transport::run_codex_writer(socket, writer.queue,
                                                               std::make_shared<std::atomic<bool>>(false));
  co_await std::move(writing);
  socket->abort();
}

}  // namespace

std::string delta_text(const Value& params) {
  const auto& text = member(params, "text");
  if (text.is_string()) return text.get<std::string>();
  const auto& delta = member(params, "delta");
  if (delta.is_string()) return delta.get<std::string>();
  if (!delta.is_null()) {
    const auto& inner = member(delta, "text");
    if (inner.is_string()) return inner.get<std::string>();
  }
  const auto& item_text = member(member(params, "item"), "text");
  if (item_text.is_string()) return item_text.get<std::string>();
  return {};
}

std::optional<std::string> field_text(const Value& params, std::string_view key) {
  const auto& v = member(params, key);
  if (v.is_null()) return std::nullopt;
  if (v.is_string()) {
    if (v.get_ref<const std::string&>().empty()) return std::nullopt;
    return v.get<std::string>();
  }
  return base::json::dump(v);
}

asio::awaitable<void> handle_message(const std::string& text, const std::string& thread_id,
                                     const DirectSessionContext& ctx, const dst::CodexWriter& writer) {
  auto parsed = base::json::parse(text);
  if (!parsed || !parsed->is_object()) co_return;
  const auto& message = *parsed;
  const auto id = request_id_number(message);
  const auto& method = member(message, "method");
  if (id && message.contains("method")) {
    if (!method.is_string()) co_return;
    std::string lower = method.get<std::string>();
    for (auto& c : lower)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (lower.find("approv") == std::string::npos) co_return;
    auto forwarding = forward_approval(*id, message, thread_id, ctx);
    co_await std::move(forwarding);
  } else if (id) {
    auto completing = complete_reply(writer, *id, message);
    co_await std::move(completing);
  } else if (method.is_string()) {
    const auto& params = member(message, "params");
    auto handling = notification(method.get<std::string>(), params, thread_id, ctx);
    co_await std::move(handling);
  }
}

asio::awaitable<void> expire_approval(std::string thread_id, std::string approval_id, base::async::Clock& clock) {
  auto sleeping = clock.sleep_for(kApprovalLimit);
  co_await std::move(sleeping);
  std::optional<std::uint64_t> rpc_id;
  std::optional<dst::CodexWriter> writer;
  {
    auto& registry = dst::codex_threads();
    auto locking = registry.mutex.lock();
    auto guard = co_await std::move(locking);
    auto it = registry.entries.find(thread_id);
    if (it == registry.entries.end()) co_return;
    auto approval = it->second.pending_approvals.find(approval_id);
    if (approval == it->second.pending_approvals.end()) co_return;
    rpc_id = approval->second;
    it->second.pending_approvals.erase(approval);
    writer = it->second.writer;
  }
  (void)writer->queue.push(Value{{"id", *rpc_id}, {"jsonrpc", "2.0"}, {"result", {{"approved", false}}}});
}

asio::awaitable<void> pump_codex(std::shared_ptr<base::net::WebSocket> socket, std::string thread_id,
                                 DirectSessionContext ctx, dst::CodexWriter writer) {
  for (;;) {
    auto reading = socket->read();
    auto read = co_await std::move(reading);
    if (!read) break;  // the connection has ended (or broke): nothing more will come
    if (read->kind != base::net::WsMessage::Kind::Text) continue;
    try {
      auto handling = handle_message(read->data, thread_id, ctx, writer);
      co_await std::move(handling);
    } catch (const std::exception& e) {
      base::log::warn(kTarget, "direct session: Codex message of thread {} not handled: {}", thread_id, e.what());
    }
  }
  auto finishing = finish(thread_id, ctx, writer);
  co_await std::move(finishing);
}

void start_pump(const asio::any_io_executor& ex, std::shared_ptr<base::net::WebSocket> socket, std::string thread_id,
                DirectSessionContext ctx, dst::CodexWriter writer) {
  base::async::spawn(ex, run_writer(socket, writer), kTarget);
  base::async::spawn(ex, pump_codex(std::move(socket), std::move(thread_id), std::move(ctx), std::move(writer)),
                     kTarget);
}

}  // namespace app_lib::companion_core::direct_session_pump

// --- reading a thread's turns: the turns the user runs in the Codex app on a watched thread.
// Turns driven here are reported by the pump and skipped (their ids are known, and no read
// happens while one runs).

namespace app_lib::companion_core::direct_session_pump {

namespace asio = boost::asio;
namespace dst = direct_session_transport;
using direct_session_progress::ProgressLabel;

namespace {

inline constexpr std::uint32_t kReadFailureLimit = 3;

const Value& no_turn_value() {
  static const Value v;
  return v;
}

const Value& turn_member(const Value& v, std::string_view key) {
  if (!v.is_object()) return no_turn_value();
  auto it = v.find(key);
  return it == v.end() ? no_turn_value() : *it;
}

std::string status_of(const Value& turn) {
  const auto& status = turn_member(turn, "status");
  return status.is_string() ? status.get<std::string>() : std::string();
}

std::optional<std::string> error_message(const Value& turn) {
  const auto& message = turn_member(turn_member(turn, "error"), "message");
  if (message.is_string()) return message.get<std::string>();
  return std::nullopt;
}

bool finished(const std::string& status) {
  return status == "completed" || status == "failed" || status == "interrupted";
}

}  // namespace

Value thread_turns(const Value& reply) {
  const Value* found = nullptr;
  const auto direct = Value::json_pointer("/thread/turns");
  const auto nested = Value::json_pointer("/result/thread/turns");
  try {
    if (reply.contains(direct)) {
      found = &reply.at(direct);
    } else if (reply.contains(nested)) {
      found = &reply.at(nested);
    }
  } catch (const Value::exception&) {
    found = nullptr;  // a pointer through a non-object (an array indexed by a name)
  }
  if (!found || !found->is_array()) return Value::array();
  return *found;
}

std::string agent_message_text(const Value& items) {
  std::string out;
  bool first = true;
  if (!items.is_array()) return out;
  for (const auto& item : items) {
    const auto& type = turn_member(item, "type");
    if (!type.is_string()) continue;
    const auto& kind = type.get_ref<const std::string&>();
    if (kind != "agentMessage" && kind != "agent_message") continue;
    const auto& text = turn_member(item, "text");
    if (!text.is_string() || text.get_ref<const std::string&>().empty()) continue;
    if (!first) out += '\n';
    out += text.get_ref<const std::string&>();
    first = false;
  }
  return out;
}

std::vector<CodexTurnEvent> turn_events(const Value& turns, std::set<std::string>& known,
                                        std::set<std::string>& running, bool& primed) {
  std::vector<CodexTurnEvent> out;
  const bool was_primed = primed;
  primed = true;
  if (!turns.is_array()) return out;
  for (const auto& turn : turns) {
    const auto& id_value = turn_member(turn, "id");
    if (!id_value.is_string() || id_value.get_ref<const std::string&>().empty()) continue;
    const std::string id = id_value.get<std::string>();
    if (known.contains(id)) continue;
    const auto status = status_of(turn);
    if (status == "inProgress") {
      if (running.insert(id).second) out.push_back({CodexTurnEvent::Kind::Started, {}});
      continue;
    }
    if (!was_primed) {
      known.insert(id);
      continue;
    }
    if (!finished(status)) continue;  // a status this program does not know: looked at again later
    if (running.erase(id) == 0) out.push_back({CodexTurnEvent::Kind::Started, {}});
    known.insert(id);
    if (status == "completed") {
      out.push_back({CodexTurnEvent::Kind::Ended, agent_message_text(turn_member(turn, "items"))});
    } else {
      auto message = error_message(turn);
      out.push_back({CodexTurnEvent::Kind::Failed,
                     message ? *message : status == "interrupted" ? "Turn stopped." : "Codex turn failed"});
    }
  }
  return out;
}

std::optional<CodexTurnEvent> last_turn_outcome(const Value& turns) {
  if (!turns.is_array() || turns.empty()) return CodexTurnEvent{CodexTurnEvent::Kind::Ended, {}};
  const auto& last = turns.back();
  const auto status = status_of(last);
  if (status == "inProgress") return std::nullopt;
  if (status == "failed" || status == "interrupted")
    return CodexTurnEvent{CodexTurnEvent::Kind::Failed, error_message(last).value_or("Turn stopped.")};
  return CodexTurnEvent{CodexTurnEvent::Kind::Ended, agent_message_text(turn_member(last, "items"))};
}

std::optional<ProgressLabel> running_turn_progress(const Value& turns) {
  if (!turns.is_array()) return std::nullopt;
  for (auto turn = turns.rbegin(); turn != turns.rend(); ++turn) {
    if (status_of(*turn) != "inProgress") continue;
    const auto& items = turn_member(*turn, "items");
    if (!items.is_array()) return std::nullopt;
    for (auto item = items.rbegin(); item != items.rend(); ++item)
      if (auto label = direct_session_progress::codex_item_progress(*item)) return label;
    return std::nullopt;
  }
  return std::nullopt;
}

asio::awaitable<void> finish_codex_turn(DirectSessionContext ctx, std::string thread_id) {
  auto& registry = dst::codex_threads();
  std::optional<dst::CodexWriter> writer;
  {
    auto locking = registry.mutex.lock();
    auto guard = co_await std::move(locking);
    auto it = registry.entries.find(thread_id);
    if (it == registry.entries.end() || it->second.active_turn_id) co_return;
    writer = it->second.writer;
  }
  auto reading = dst::app_server_request(*writer, "thread/read",
                                         Value{{"threadId", thread_id}, {"includeTurns", true}}, ctx.time());
  auto read = co_await std::move(reading);

  std::vector<CodexTurnEvent> events;
  std::optional<ProgressLabel> progress;
  bool give_up = false;
  {
    auto locking = registry.mutex.lock();
    auto guard = co_await std::move(locking);
    // Looked up again: the entry may have gone or a driven turn begun during the read.
    auto it = registry.entries.find(thread_id);
    if (it == registry.entries.end() || it->second.active_turn_id) co_return;
    auto& entry = it->second;
    if (!read) {
      give_up = ++entry.failed_reads >= kReadFailureLimit;
    } else {
      entry.failed_reads = 0;
      const auto turns = thread_turns(*read);
      if (std::exchange(entry.running_in_app, false))
        if (auto outcome = last_turn_outcome(turns)) events.push_back(std::move(*outcome));
      auto found = turn_events(turns, entry.known_turn_ids, entry.running_turn_ids, entry.turns_primed);
      events.insert(events.end(), found.begin(), found.end());
      auto label = running_turn_progress(turns);
      if (!label) {
        entry.last_progress_text.reset();
      } else if (entry.last_progress_text != label->text) {
        entry.last_progress_text = label->text;
        progress = std::move(label);
      }
    }
  }
  if (give_up) {
    base::log::warn(kTarget, "direct session: Codex thread {} could not be read three times; let go", thread_id);
    auto ending = dst::end_codex_session(thread_id);
    co_await std::move(ending);
    co_return;
  }
  for (auto& event : events) {
    switch (event.kind) {
      case CodexTurnEvent::Kind::Started: {
        auto sending = dst::send_event(ctx, "codex", thread_id, "message_delta", Value{{"text", ""}});
        co_await std::move(sending);
        break;
      }
      case CodexTurnEvent::Kind::Ended: {
        auto sending = dst::send_event(ctx, "codex", thread_id, "turn_end", Value{{"full_text", std::move(event.text)}});
        co_await std::move(sending);
        break;
      }
      case CodexTurnEvent::Kind::Failed: {
        auto sending = dst::send_event(ctx, "codex", thread_id, "turn_failed", Value{{"error", std::move(event.text)}});
        co_await std::move(sending);
        break;
      }
    }
  }
  if (progress) {
    auto sending = dst::send_event(ctx, "codex", thread_id, "progress", progress_event(*progress));
    co_await std::move(sending);
  }
}

}  // namespace app_lib::companion_core::direct_session_pump

// --- the one watcher loop of the process: every 10 s it looks at every attached thread and
// reports what no pump pushes (turns run in the agents' own apps, sessions that became busy
// elsewhere, holds that may have ended). A table's lock is held for one lookup or change; each
// step looks its entry up again after every wait.

namespace app_lib::companion_core::direct_session_pump {

namespace asio = boost::asio;
namespace dst = direct_session_transport;
namespace oc = direct_session_opencode;

namespace {

std::atomic<bool>& loop_started() {
  static std::atomic<bool> started{false};
  return started;
}

asio::awaitable<void> codex_pass(const DirectSessionContext& ctx) {
  std::vector<std::string> ids;
  {
    auto& registry = dst::codex_threads();
    auto locking = registry.mutex.lock();
    auto guard = co_await std::move(locking);
    for (const auto& [id, entry] : registry.entries) ids.push_back(id);
  }
  for (auto& id : ids) {
    auto reading = finish_codex_turn(ctx, id);
    co_await std::move(reading);
  }
}

// Sessions that turned busy though no turn was sent from here: the user runs one in the app.
asio::awaitable<void> opencode_pass(const DirectSessionContext& ctx) {
  auto& table = oc::thread_table();
  std::vector<std::string> ids;
  {
    auto locking = table.mutex.lock();
    auto guard = co_await std::move(locking);
    for (const auto& [id, state] : table.threads) ids.push_back(id);
  }
  for (const auto& id : ids) {
    {
      auto locking = table.mutex.lock();
      auto guard = co_await std::move(locking);
      auto it = table.threads.find(id);
      if (it == table.threads.end() || it->second.busy) continue;
    }
    auto finding = oc::server_for();
    const auto base_url = co_await std::move(finding);
    if (base_url.empty()) continue;
    auto asking = oc::session_status(base_url, id);
    if (!co_await std::move(asking)) continue;
    bool report = false;
    {
      auto locking = table.mutex.lock();
      auto guard = co_await std::move(locking);
      auto it = table.threads.find(id);
      if (it != table.threads.end() && !it->second.busy) {
        it->second.busy = true;
        report = true;
      }
    }
    if (report) {
      auto sending = dst::send_event(ctx, "opencode", id, "message_delta", Value{{"text", ""}});
      co_await std::move(sending);
    }
  }
}

asio::awaitable<void> opencode_holds_pass(const DirectSessionContext& ctx) {
  auto listing = direct_session_opencode_guard::held_threads_due(ctx.time().now());
  const auto due = co_await std::move(listing);
  for (const auto& id : due) {
    bool known = false;
    {
      auto& table = oc::thread_table();
      auto locking = table.mutex.lock();
      auto guard = co_await std::move(locking);
      known = table.threads.contains(id);
    }
    auto finding = oc::server_for();
    const auto base_url = co_await std::move(finding);
    bool held = false;
    if (known && !base_url.empty()) {
      auto checking = direct_session_opencode_guard::check_app_hold(base_url, id, ctx.time());
      held = co_await std::move(checking);
    }
    auto reporting = direct_session_opencode_guard::report_app_hold(ctx, id, held);
    co_await std::move(reporting);
  }
}

}  // namespace

asio::awaitable<void> watch_pass(DirectSessionContext ctx) {
  auto codex = codex_pass(ctx);
  co_await std::move(codex);
  auto observing = direct_session_claude_observe::watch_pass(ctx);
  co_await std::move(observing);
  auto opencode = opencode_pass(ctx);
  co_await std::move(opencode);
  auto holds = opencode_holds_pass(ctx);
  co_await std::move(holds);
}

asio::awaitable<void> run_watchers(DirectSessionContext ctx) {
  for (;;) {
    auto sleeping = ctx.time().sleep_for(kWatchInterval);
    co_await std::move(sleeping);
    try {
      auto passing = watch_pass(ctx);
      co_await std::move(passing);
    } catch (const std::exception& e) {
      // No failure ends the loop: the next pass starts afresh.
      base::log::warn(kTarget, "direct session watch pass failed: {}", e.what());
    }
  }
}

void ensure_watchers(const asio::any_io_executor& ex, DirectSessionContext ctx) {
  if (loop_started().exchange(true)) return;
  base::async::spawn(ex, run_watchers(std::move(ctx)), kTarget);
}

}  // namespace app_lib::companion_core::direct_session_pump
