#include "app_lib/companion_core/direct_session_turns.hpp"

#include <algorithm>
#include <atomic>
#include <limits>
#include <mutex>

#include <boost/asio/this_coro.hpp>

#include "base/async/clock.hpp"
#include "base/async/runtime.hpp"
#include "base/log.hpp"
#include "base/text/utf8.hpp"
#include "app_lib/companion_core/direct_session_claude.hpp"
#include "app_lib/companion_core/direct_session_launch.hpp"
#include "app_lib/companion_core/direct_session_opencode.hpp"
#include "app_lib/companion_core/direct_session_opencode_events.hpp"
#include "app_lib/companion_core/direct_session_opencode_guard.hpp"
#include "app_lib/companion_core/direct_session_opencode_model.hpp"
#include "app_lib/companion_core/direct_session_transport.hpp"

namespace app_lib::companion_core::direct_session_turns {

namespace asio = boost::asio;
namespace dst = direct_session_transport;

Value app_holds_session_reply(std::string_view app) {
  return Value{{"accepted", false},
               {"reason", "Open in " + std::string(app) + " to continue."},
               {"reason_code", "app_holds_session"}};
}

bool is_active_writer_error(std::string_view text) {
  std::string lower(text);
  for (auto& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return lower.find("active writer") != std::string::npos || lower.find("already has an active") != std::string::npos;
}

Value claude_approval_response(const std::string& request_id, const std::string& message) {
  return Value{{"type", "control_response"},
               {"response",
                {{"request_id", request_id},
                 {"response", {{"behavior", "deny"}, {"message", message}}},
                 {"subtype", "success"}}}};
}

asio::awaitable<void> handle_approval_decision(Value data) {
  const auto id_it = data.is_object() ? data.find("approval_request_id") : data.end();
  if (!data.is_object() || id_it == data.end() || !id_it->is_string()) {
    base::log::warn(kTarget, "direct_session.approval_decision missing approval_request_id");
    co_return;
  }
  const std::string approval_id = id_it->get<std::string>();
  const auto decision = data.find("decision");
  const bool approved = decision != data.end() && decision->is_string() && decision->get_ref<const std::string&>() == "allow";

  std::optional<std::pair<std::uint64_t, dst::CodexWriter>> codex;
  {
    auto& registry = dst::codex_threads();
    auto locking = registry.mutex.lock();
    auto guard = co_await std::move(locking);
    for (auto& [thread_id, entry] : registry.entries) {
      auto it = entry.pending_approvals.find(approval_id);
      if (it == entry.pending_approvals.end()) continue;
      codex.emplace(it->second, entry.writer);
      entry.pending_approvals.erase(it);
      break;
    }
  }
  if (codex) {
    (void)codex->second.queue.push(
        Value{{"id", codex->first}, {"jsonrpc", "2.0"}, {"result", {{"approved", approved}}}});
    co_return;
  }
  auto deciding = direct_session_claude_control::decide(approval_id, approved);
  if (co_await std::move(deciding)) co_return;
  base::log::warn(kTarget, "approval decision for unknown request {}", approval_id);
}

}  // namespace app_lib::companion_core::direct_session_turns

// --- send, stop and watch: checks, the provider's own way of delivering or stopping a turn, and
// the one reply each (a watch has none). A thread table's lock is held for one lookup or change
// only, never across a request to an agent, a server start or a frame send.

namespace app_lib::companion_core::direct_session_turns {

namespace asio = boost::asio;
namespace dst = direct_session_transport;
namespace oc = direct_session_opencode;

namespace {

inline constexpr std::string_view kOpenCodeEventsTarget = "app_lib::companion_core::direct_session_opencode_events";


std::optional<std::string> text_member(const Value& data, std::string_view key) {
  if (!data.is_object()) return std::nullopt;
  auto it = data.find(key);
  if (it == data.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

bool blank(const std::string& text) { return base::text::trim_white_space(text).empty(); }

Value send_refusal(std::string_view reason, std::optional<std::string_view> code = std::nullopt) {
  Value out{{"accepted", false}, {"reason", reason}};
  if (code) out["reason_code"] = *code;
  return out;
}

// Sent from a task of its own: the handler does not wait for it.
void spawn_send_result(const DirectSessionContext& ctx, const asio::any_io_executor& ex, std::string request_id,
                       Value payload) {
  base::async::spawn(ex, dst::send_result(ctx, "direct_session.send.result", std::move(request_id), std::move(payload)),
                     kTarget);
}

asio::awaitable<void> reply_send(const DirectSessionContext& ctx, std::string request_id, Value payload) {
  auto sending = dst::send_result(ctx, "direct_session.send.result", std::move(request_id), std::move(payload));
  co_await std::move(sending);
}

asio::awaitable<bool> codex_attached(const std::string& thread_id) {
  auto& registry = dst::codex_threads();
  auto locking = registry.mutex.lock();
  auto guard = co_await std::move(locking);
  co_return registry.entries.contains(thread_id);
}

asio::awaitable<void> codex_send(std::string search_path, Value data, DirectSessionContext ctx) {
  auto ex = co_await asio::this_coro::executor;
  auto request_id = text_member(data, "request_id");
  if (!request_id) {
    base::log::warn(kTarget, "direct_session.send missing request_id");
    co_return;
  }
  auto& clock = ctx.time();
  const auto deadline = reply_deadline(data, clock.now());
  const auto thread_id = text_member(data, "thread_id");
  if (!thread_id) {
    spawn_send_result(ctx, ex, *request_id, send_refusal(kNoThreadToSend));
    co_return;
  }
  const auto message = text_member(data, "message").value_or("");
  if (blank(message)) {
    spawn_send_result(ctx, ex, *request_id, send_refusal(kNeedsMessage));
    co_return;
  }
  auto looking = codex_attached(*thread_id);
  if (!co_await std::move(looking)) {
    auto watching = direct_session_launch::watch(search_path, data, ctx);
    co_await std::move(watching);
    auto again = codex_attached(*thread_id);
    if (!co_await std::move(again)) {
      auto replying = reply_send(ctx, *request_id, send_refusal(kNotAttachedDispatch, "not_attached"));
      co_await std::move(replying);
      co_return;
    }
  }
  std::optional<dst::CodexWriter> writer;
  {
    auto& registry = dst::codex_threads();
    auto locking = registry.mutex.lock();
    auto guard = co_await std::move(locking);
    if (auto it = registry.entries.find(*thread_id); it != registry.entries.end()) writer = it->second.writer;
  }
  if (!writer) {
    spawn_send_result(ctx, ex, *request_id, send_refusal(kNotAttached));
    co_return;
  }
  auto resuming = dst::app_server_request(*writer, "thread/resume", direct_session_launch::resume_params(*thread_id),
                                          clock);
  auto resumed = co_await std::move(resuming);
  if (!resumed) {
    if (is_active_writer_error(resumed.error())) {
      auto holding = dst::send_event(ctx, "codex", *thread_id, "app_hold", Value{{"held", true}});
      co_await std::move(holding);
      auto replying = reply_send(ctx, *request_id, app_holds_session_reply("Codex"));
      co_await std::move(replying);
      co_return;
    }
    spawn_send_result(ctx, ex, *request_id, send_refusal("Could not reach that chat: " + resumed.error()));
    co_return;
  }
  const auto pointer = Value::json_pointer("/thread/id");
  if (resumed->is_object() && resumed->contains(pointer) && resumed->at(pointer).is_string() &&
      resumed->at(pointer).get_ref<const std::string&>() != *thread_id) {
    spawn_send_result(ctx, ex, *request_id, send_refusal(kOtherThread));
    co_return;
  }
  if (deadline && clock.now() >= *deadline) {
    base::log::warn(kTarget, "direct_session.send dropped: Django stopped waiting for {}", *thread_id);
    co_return;
  }
  auto starting = dst::app_server_request(
      *writer, "turn/start",
      direct_session_launch::turn_start_params(*thread_id, message, text_member(data, "model")), clock);
  auto started = co_await std::move(starting);
  if (!started) {
    spawn_send_result(ctx, ex, *request_id, send_refusal("Codex would not take that turn: " + started.error()));
    co_return;
  }
  {
    auto& registry = dst::codex_threads();
    auto locking = registry.mutex.lock();
    auto guard = co_await std::move(locking);
    if (auto it = registry.entries.find(*thread_id); it != registry.entries.end()) it->second.watch_only = false;
  }
  spawn_send_result(ctx, ex, *request_id, Value{{"accepted", true}});
}

asio::awaitable<void> opencode_send(std::string search_path, Value data, DirectSessionContext ctx) {
  auto ex = co_await asio::this_coro::executor;
  auto request_id = text_member(data, "request_id");
  if (!request_id) {
    base::log::warn(oc::kTarget, "direct_session.send missing request_id");
    co_return;
  }
  auto refuse = [&](std::string_view reason, std::optional<std::string_view> code = std::nullopt) {
    spawn_send_result(ctx, ex, *request_id, send_refusal(reason, code));
  };
  const auto thread_id = text_member(data, "thread_id");
  if (!thread_id) {
    refuse(kNoThreadToSend);
    co_return;
  }
  const auto message = text_member(data, "message").value_or("");
  if (blank(message)) {
    refuse(kNeedsMessage);
    co_return;
  }
  auto& table = oc::thread_table();
  std::optional<std::string> folder;
  {
    auto locking = table.mutex.lock();
    auto guard = co_await std::move(locking);
    if (auto it = table.threads.find(*thread_id); it != table.threads.end()) folder = it->second.cwd;
  }
  if (!folder) {
    auto requested = text_member(data, "cwd").value_or("");
    auto checking = dst::check_checkout(requested, ctx.time());
    if (auto refusal = co_await std::move(checking)) {
      refuse(kNotAttachedDispatch, "not_attached");
      co_return;
    }
    const auto dispatched = data.find("dispatched");
    auto locking = table.mutex.lock();
    auto guard = co_await std::move(locking);
    if (!table.threads.contains(*thread_id)) {
      oc::OpenCodeThreadState state;
      state.cwd = requested;
      state.dispatched = dispatched != data.end() && dispatched->is_boolean() && dispatched->get<bool>();
      table.threads.emplace(*thread_id, std::move(state));
    }
    folder = std::move(requested);
  }
  auto launching = oc::launch_server(search_path, *folder, ctx.time());
  auto launched = co_await std::move(launching);
  if (!launched) {
    refuse(launched.error());
    co_return;
  }
  const std::string base_url = *launched;
  auto asking = oc::session_status(base_url, *thread_id);
  if (co_await std::move(asking)) {
    refuse(kBusyInApp, "busy");
    co_return;
  }
  auto checking_hold = direct_session_opencode_guard::check_app_hold(base_url, *thread_id, ctx.time());
  const bool held = co_await std::move(checking_hold);
  auto reporting = direct_session_opencode_guard::report_app_hold(ctx, *thread_id, held);
  co_await std::move(reporting);
  if (held) {
    auto replying = reply_send(ctx, *request_id, app_holds_session_reply("OpenCode"));
    co_await std::move(replying);
    co_return;
  }
  // The event watcher follows the server this turn runs on (a relaunch may have replaced it).
  auto following = direct_session_opencode_events::watch_thread(base_url, ctx);
  co_await std::move(following);
  auto choosing = direct_session_opencode_model::last_used_model(data, search_path, ctx.time());
  auto model = co_await std::move(choosing);
  // The turn is open before the prompt goes out: the server may stream its reply before the
  // prompt's own answer is read here.
  {
    auto locking = table.mutex.lock();
    auto guard = co_await std::move(locking);
    if (auto it = table.threads.find(*thread_id); it != table.threads.end()) {
      it->second.busy = true;
      it->second.take_text();
    }
  }
  auto prompting = direct_session_opencode_requests::prompt_async(base_url, *thread_id, message, model);
  auto prompted = co_await std::move(prompting);
  if (!prompted) {
    {
      auto locking = table.mutex.lock();
      auto guard = co_await std::move(locking);
      if (auto it = table.threads.find(*thread_id); it != table.threads.end()) it->second.busy = false;
    }
    refuse(prompted.error());
    co_return;
  }
  direct_session_opencode_events::spawn_watcher(ex, *thread_id, base_url, ctx);
  spawn_send_result(ctx, ex, *request_id, Value{{"accepted", true}});
}

asio::awaitable<void> claude_send(std::string search_path, Value data, DirectSessionContext ctx) {
  auto request_id = text_member(data, "request_id");
  if (!request_id) {
    base::log::warn("app_lib::companion_core::direct_session_claude", "direct_session.send missing request_id");
    co_return;
  }
  auto sending = direct_session_claude::start_headless(ctx, std::move(data), std::move(search_path));
  auto refusal = co_await std::move(sending);
  Value payload = refusal ? send_refusal(refusal->reason, refusal->code)
                          : Value{{"accepted", true}, {"app_view", "after_turn"}};
  auto replying = reply_send(ctx, *request_id, std::move(payload));
  co_await std::move(replying);
}

asio::awaitable<void> reply_stop(const DirectSessionContext& ctx, std::string request_id, Value payload) {
  auto sending = dst::send_result(ctx, "direct_session.stop.result", std::move(request_id), std::move(payload));
  co_await std::move(sending);
}

asio::awaitable<void> reply_missing_request(DirectSessionContext ctx, std::string type, Value data, std::string error) {
  auto sending = dst::send_result(ctx, std::move(type), text_member(data, "request_id").value_or(""),
                                  Value{{"error", std::move(error)}});
  co_await std::move(sending);
}

void spawn_stop_result(const DirectSessionContext& ctx, const asio::any_io_executor& ex, std::string type,
                       const Value& data, std::string error) {
  base::async::spawn(ex, reply_missing_request(ctx, std::move(type), data, std::move(error)), kTarget);
}

asio::awaitable<void> codex_stop(Value data, DirectSessionContext ctx) {
  auto ex = co_await asio::this_coro::executor;
  auto request_id = text_member(data, "request_id");
  if (!request_id) {
    base::log::warn(kTarget, "direct_session.stop missing request_id");
    co_return;
  }
  const auto thread_id = text_member(data, "thread_id");
  if (!thread_id) {
    spawn_stop_result(ctx, ex, "direct_session.stop.result", data, std::string(kNoThread));
    co_return;
  }
  std::optional<dst::CodexWriter> writer;
  std::optional<std::string> turn_id;
  {
    auto& registry = dst::codex_threads();
    auto locking = registry.mutex.lock();
    auto guard = co_await std::move(locking);
    if (auto it = registry.entries.find(*thread_id); it != registry.entries.end()) {
      writer = it->second.writer;
      turn_id = it->second.active_turn_id;
    }
  }
  if (!writer) {
    spawn_stop_result(ctx, ex, "direct_session.stop.result", data, std::string(kNotAttached));
    co_return;
  }
  if (!turn_id) {
    auto replying = reply_stop(ctx, *request_id, Value{{"stopped", false}, {"reason", kNoTurn}});
    co_await std::move(replying);
    co_return;
  }
  auto interrupting = dst::app_server_request(*writer, "turn/interrupt",
                                              Value{{"threadId", *thread_id}, {"turnId", *turn_id}}, ctx.time());
  auto interrupted = co_await std::move(interrupting);
  auto replying = reply_stop(ctx, *request_id, Value{{"stopped", interrupted.has_value()}});
  co_await std::move(replying);
}

asio::awaitable<void> opencode_stop(Value data, DirectSessionContext ctx) {
  auto request_id = text_member(data, "request_id");
  if (!request_id) {
    base::log::warn(oc::kTarget, "direct_session.stop missing request_id");
    co_return;
  }
  const auto thread_id = text_member(data, "thread_id");
  if (!thread_id) co_return;
  auto finding = oc::server_for();
  const auto base_url = co_await std::move(finding);
  if (base_url.empty()) {
    auto replying = reply_stop(ctx, *request_id, Value{{"stopped", false}, {"reason", kNotAttached}});
    co_await std::move(replying);
    co_return;
  }
  auto aborting = oc::send_request("POST", oc::address(base_url, {"session", *thread_id, "abort"}), Value::object());
  auto aborted = co_await std::move(aborting);
  const bool stopped = aborted && aborted->status >= 200 && aborted->status <= 299;
  {
    auto& table = oc::thread_table();
    auto locking = table.mutex.lock();
    auto guard = co_await std::move(locking);
    if (auto it = table.threads.find(*thread_id); it != table.threads.end()) it->second.busy = false;
  }
  if (stopped) {
    auto sending = dst::send_event(ctx, "opencode", *thread_id, "turn_failed",
                                   Value{{"error", kTurnStopped}, {"full_text", ""}});
    co_await std::move(sending);
  }
  auto replying = reply_stop(ctx, *request_id, Value{{"stopped", stopped}});
  co_await std::move(replying);
}

asio::awaitable<void> claude_stop(Value data, DirectSessionContext ctx) {
  auto request_id = text_member(data, "request_id");
  if (!request_id) {
    base::log::warn("app_lib::companion_core::direct_session_claude_control", "direct_session.stop missing request_id");
    co_return;
  }
  const auto thread_id = text_member(data, "thread_id");
  if (!thread_id) co_return;
  auto stopping = direct_session_claude_control::stop(*thread_id, ctx);
  auto answer = co_await std::move(stopping);
  auto replying = reply_stop(ctx, *request_id, std::move(answer));
  co_await std::move(replying);
}

asio::awaitable<void> opencode_watch(DirectSessionContext ctx) {
  auto finding = oc::server_for();
  const auto base_url = co_await std::move(finding);
  if (base_url.empty()) co_return;
  auto following = direct_session_opencode_events::watch_thread(base_url, ctx);
  co_await std::move(following);
  auto& table = oc::thread_table();
  std::vector<std::string> ids;
  {
    auto locking = table.mutex.lock();
    auto guard = co_await std::move(locking);
    for (const auto& [id, state] : table.threads) ids.push_back(id);
  }
  for (const auto& id : ids) {
    // The server's own answer: the mark here is what is being checked.
    auto asking = oc::server_says_busy(base_url, id);
    if (co_await std::move(asking)) continue;
    std::optional<std::string> text;
    {
      auto locking = table.mutex.lock();
      auto guard = co_await std::move(locking);
      auto it = table.threads.find(id);
      if (it == table.threads.end() || !it->second.busy) continue;
      it->second.busy = false;
      text = it->second.take_text();
    }
    base::log::info(kOpenCodeEventsTarget, "direct_session opencode: reconciled idle thread {}", id);
    auto sending = dst::send_event(ctx, "opencode", id, "turn_end", Value{{"full_text", std::move(*text)}});
    co_await std::move(sending);
  }
}

}  // namespace

std::optional<std::chrono::steady_clock::time_point> reply_deadline(const Value& data,
                                                                    std::chrono::steady_clock::time_point now) {
  if (!data.is_object()) return std::nullopt;
  auto it = data.find("reply_within_seconds");
  if (it == data.end() || !it->is_number()) return std::nullopt;
  const double wait = std::max(it->get<double>() - 2.0, 0.0);
  // A wait beyond what the clock can hold (or not a number at all) sets no deadline.
  using Seconds = std::chrono::duration<double>;
  const double room =
      std::chrono::duration_cast<Seconds>(std::chrono::steady_clock::time_point::max() - now).count();
  if (!(wait < room * 0.5)) return std::nullopt;
  return now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(Seconds(wait));
}

asio::awaitable<void> handle_send(std::string search_path, Value data, DirectSessionContext ctx) {
  const auto provider = text_member(data, "provider").value_or("");
  if (provider == "claude") {
    auto sending = claude_send(std::move(search_path), std::move(data), std::move(ctx));
    co_await std::move(sending);
  } else if (provider == "opencode") {
    auto sending = opencode_send(std::move(search_path), std::move(data), std::move(ctx));
    co_await std::move(sending);
  } else {
    auto sending = codex_send(std::move(search_path), std::move(data), std::move(ctx));
    co_await std::move(sending);
  }
}

asio::awaitable<void> handle_stop(std::string, Value data, DirectSessionContext ctx) {
  const auto provider = text_member(data, "provider").value_or("");
  if (provider == "claude") {
    auto stopping = claude_stop(std::move(data), std::move(ctx));
    co_await std::move(stopping);
  } else if (provider == "opencode") {
    auto stopping = opencode_stop(std::move(data), std::move(ctx));
    co_await std::move(stopping);
  } else {
    auto stopping = codex_stop(std::move(data), std::move(ctx));
    co_await std::move(stopping);
  }
}

asio::awaitable<void> handle_watch(std::string search_path, Value data, DirectSessionContext ctx) {
  const auto provider = text_member(data, "provider").value_or("");
  if (provider == "codex") {
    auto watching = direct_session_launch::watch(std::move(search_path), std::move(data), std::move(ctx));
    co_await std::move(watching);
  } else if (provider == "claude") {
    auto watching = direct_session_claude_attach::watch(std::move(data), std::move(ctx));
    co_await std::move(watching);
  } else if (provider == "opencode") {
    auto watching = opencode_watch(std::move(ctx));
    co_await std::move(watching);
  } else {
    base::log::debug(kTarget, "direct_session.watch ignores provider {}", provider);
  }
}

}  // namespace app_lib::companion_core::direct_session_turns
