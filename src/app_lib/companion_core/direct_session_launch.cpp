#include "app_lib/companion_core/direct_session_launch.hpp"

#include "app_lib/companion_core/direct_session_claude.hpp"

#include <mutex>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "base/async/channel.hpp"
#include "base/async/clock.hpp"
#include "base/async/runtime.hpp"
#include "base/json/text.hpp"
#include "base/log.hpp"
#include "base/net/websocket.hpp"
#include "base/text/utf8.hpp"
#include "app_lib/companion_core/cli_runner/server_endpoints.hpp"
#include "app_lib/companion_core/coding_app_handoff.hpp"
#include "app_lib/companion_core/direct_session_opencode.hpp"
#include "app_lib/companion_core/direct_session_pump.hpp"
#include "app_lib/companion_core/runtime_detect.hpp"

extern char** environ;

namespace app_lib::companion_core::direct_session_launch {

namespace asio = boost::asio;
namespace dst = direct_session_transport;

namespace {

std::mutex& hooks_mutex() {
  static std::mutex m;
  return m;
}
HandOff& hand_off_hook() {
  static HandOff hook;
  return hook;
}

std::optional<std::string> text_member(const Value& data, std::string_view key) {
  if (!data.is_object()) return std::nullopt;
  auto it = data.find(key);
  if (it == data.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Replies with `error` from a task of its own.
void spawn_start_result(const DirectSessionContext& ctx, std::string request_id, std::string message,
                        const asio::any_io_executor& ex) {
  auto sending = dst::send_result(ctx, "direct_session.start.result", std::move(request_id),
                                  Value{{"error", std::move(message)}});
  base::async::spawn(ex, std::move(sending), kTarget);
}

asio::awaitable<void> codex_start(std::string search_path, Value data, DirectSessionContext ctx,
                                  std::string request_id, std::string folder, std::string message) {
  auto ex = co_await asio::this_coro::executor;
  auto& clock = ctx.time();
  auto program = runtime_detect::find_executable_on_path("codex", search_path);
  if (!program) {
    spawn_start_result(ctx, request_id, std::string(kCodexMissing), ex);
    co_return;
  }
  auto launching = launch_codex_server(*program, folder, clock);
  auto launched = co_await std::move(launching);
  if (!launched) {
    spawn_start_result(ctx, request_id, launched.error(), ex);
    co_return;
  }
  auto server = std::move(*launched);
  const auto model = requested_codex_model(data);
  const auto id = dst::next_rpc_id();
  auto request = Value{{"id", id}, {"jsonrpc", "2.0"}, {"method", "thread/start"},
                       {"params", thread_start_params(folder, model)}};
  std::optional<std::string> failure;
  std::string thread_id;
  auto sending = send_message(*server.socket, request);
  auto sent = co_await std::move(sending);
  if (!sent) {
    failure = std::string(kNoThread);
  } else {
    auto waiting = wait_for_reply(*server.socket, id, clock);
    auto reply = co_await std::move(waiting);
    if (!reply) {
      failure = fmt::format("{}: {}", kNoThread, reply.error());
    } else {
      const auto pointer = Value::json_pointer("/thread/id");
      if (reply->is_object() && reply->contains(pointer) && reply->at(pointer).is_string())
        thread_id = reply->at(pointer).get<std::string>();
      if (thread_id.empty()) failure = std::string(kNoThread);
    }
  }
  if (failure) {
    server.socket->abort();
    auto ending = dst::end_process(std::move(server.process));
    co_await std::move(ending);
    spawn_start_result(ctx, request_id, std::move(*failure), ex);
    co_return;
  }

  dst::CodexWriter writer{
      cli_runner::codex_transport::WriterQueue(base::async::make_unbounded_channel<Value>(ex)),
      std::make_shared<dst::PendingReplies>()};
  {
    dst::CodexThreadEntry entry;
    entry.process = server.process;
    entry.codex_path = *program;
    entry.cwd = folder;
    entry.writer = writer;
    auto& registry = dst::codex_threads();
    auto locking = registry.mutex.lock();
    auto guard = co_await std::move(locking);
    registry.entries.insert_or_assign(thread_id, std::move(entry));
  }
  direct_session_pump::start_pump(ex, server.socket, thread_id, ctx, writer);
  direct_session_pump::ensure_watchers(ex, ctx);

  auto requesting = dst::app_server_request(writer, "turn/start", turn_start_params(thread_id, message, model), clock);
  auto turn = co_await std::move(requesting);
  if (!turn) {
    auto ending = dst::end_codex_session(thread_id);
    co_await std::move(ending);
    auto replying = dst::send_result(ctx, "direct_session.start.result", request_id, Value{{"error", turn.error()}});
    co_await std::move(replying);
    co_return;
  }
  auto replying = dst::send_result(ctx, "direct_session.start.result", request_id, Value{{"thread_id", thread_id}});
  co_await std::move(replying);
}

}  // namespace

base::process::Command child_env(const std::string& program) {
  base::process::Command cmd({program});
  cmd.search_path = false;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    auto eq = entry.find('=');
    auto name = entry.substr(0, eq);
    if (name == "CODEX_HOME" || name.starts_with("KORVEL_")) cmd.remove_env(std::string(name));
  }
  base::process::without_console_window(cmd);
  cmd.stdio(base::process::Stdio::Pipe, base::process::Stdio::Null, base::process::Stdio::Null);
  return cmd;
}

asio::awaitable<std::expected<void, std::string>> send_message(base::net::WebSocket& socket, Value value) {
  auto sending = socket.send_text(base::json::dump(value));
  auto sent = co_await std::move(sending);
  if (!sent) co_return std::unexpected(sent.error().text());
  co_return std::expected<void, std::string>{};
}

asio::awaitable<std::expected<Value, std::string>> wait_for_reply(base::net::WebSocket& socket, std::uint64_t id,
                                                                  base::async::Clock& clock, LaunchLimits limits) {
  const auto deadline = clock.now() + limits.reply;
  while (clock.now() < deadline) {
    auto reading = base::async::with_timeout(clock, limits.read, socket.read());
    auto read = co_await std::move(reading);
    if (!read) continue;
    if (!*read) {
      // The connection has ended: nothing more can come, so wait out the deadline.
      auto sleeping = clock.sleep_until(deadline);
      co_await std::move(sleeping);
      break;
    }
    if ((*read)->kind != base::net::WsMessage::Kind::Text) continue;
    auto parsed = base::json::parse((*read)->data);
    if (!parsed || !parsed->is_object()) continue;
    auto id_member = parsed->find("id");
    if (id_member == parsed->end() || !id_member->is_number_unsigned() || id_member->get<std::uint64_t>() != id)
      continue;
    if (auto error = parsed->find("error"); error != parsed->end()) co_return std::unexpected(base::json::dump(*error));
    auto result = parsed->find("result");
    co_return result == parsed->end() ? Value() : *result;
  }
  co_return std::unexpected(std::string(kNoAnswer));
}

asio::awaitable<std::expected<CodexAppServer, std::string>> launch_codex_server(std::string program,
                                                                               std::string folder,
                                                                               base::async::Clock& clock,
                                                                               LaunchLimits limits) {
  auto port = cli_runner::server_endpoints::find_free_local_port();
  if (!port) co_return std::unexpected("No free port for the Codex server: " + port.error());
  const auto url = fmt::format("ws://127.0.0.1:{}", *port);
  auto cmd = child_env(program);
  cmd.arg("app-server").arg("--listen").arg(url);
  cmd.dir(folder);
  auto spawned = base::process::spawn(cmd);
  if (!spawned) co_return std::unexpected("Could not launch Codex: " + spawned.error());
  auto child = std::make_shared<base::process::Child>(std::move(*spawned));

  auto fail = [&](std::string text) -> asio::awaitable<std::expected<CodexAppServer, std::string>> {
    auto ending = direct_session_transport::end_process(child);
    co_await std::move(ending);
    co_return std::unexpected(std::move(text));
  };

  auto listening = cli_runner::server_endpoints::wait_for_listener(*port, child->pid(), limits.listen, clock);
  auto listened = co_await std::move(listening);
  if (!listened) {
    auto failing = fail(std::string(kNotInTime));
    co_return co_await std::move(failing);
  }
  auto connecting = base::net::WebSocket::connect(url);
  auto connected = co_await std::move(connecting);
  if (!connected) {
    auto failing = fail("Could not reach the Codex server: " + connected.error().text());
    co_return co_await std::move(failing);
  }
  auto socket = std::make_shared<base::net::WebSocket>(std::move(*connected));
  const auto id = direct_session_transport::next_rpc_id();
  const Value initialize{{"id", id},
                         {"jsonrpc", "2.0"},
                         {"method", "initialize"},
                         {"params",
                          {{"capabilities", {{"experimentalApi", true}}},
                           {"clientInfo", {{"name", "korvel"}, {"version", "1.0.0"}}}}}};
  auto sending = send_message(*socket, initialize);
  auto sent = co_await std::move(sending);
  bool initialised = false;
  if (sent) {
    auto waiting = wait_for_reply(*socket, id, clock, limits);
    auto reply = co_await std::move(waiting);
    initialised = reply.has_value();
  }
  if (!initialised) {
    socket->abort();
    auto failing = fail(std::string(kNoInitialize));
    co_return co_await std::move(failing);
  }
  auto notifying = send_message(*socket, Value{{"jsonrpc", "2.0"}, {"method", "initialized"}});
  co_await std::move(notifying);  // a failure here is ignored
  co_return CodexAppServer{std::move(child), std::move(socket)};
}

Value sandbox_params(Value params) {
  if (!params.is_object()) params = Value::object();
  params["approvalPolicy"] = "on-request";
  params["approvalsReviewer"] = "auto_review";
  params["sandbox"] = "workspace-write";
  return params;
}

Value thread_start_params(const std::string& folder, const std::optional<std::string>& model) {
  Value params{{"experimentalRawEvents", true}, {"cwd", folder}, {"threadSource", "user"}};
  params = sandbox_params(std::move(params));
  if (model) params["model"] = *model;
  return params;
}

Value turn_start_params(const std::string& thread_id, const std::string& message,
                        const std::optional<std::string>& model) {
  Value params{{"threadId", thread_id}, {"input", Value::array({Value{{"type", "text"}, {"text", message}}})}};
  if (model) params["model"] = *model;
  return params;
}

Value resume_params(const std::string& thread_id) { return sandbox_params(Value{{"threadId", thread_id}}); }

std::optional<std::string> requested_codex_model(const Value& data) {
  auto model = text_member(data, "model");
  if (!model || base::text::trim_white_space(*model).empty()) return std::nullopt;
  return model;
}

asio::awaitable<void> handle_start(std::string search_path, Value data, DirectSessionContext ctx) {
  auto ex = co_await asio::this_coro::executor;
  const auto provider = text_member(data, "provider").value_or("");
  if (provider == "claude") {
    // The Claude start checks the request itself, its request id included.
    auto starting = direct_session_claude::handle_start(std::move(search_path), std::move(data), std::move(ctx));
    co_await std::move(starting);
    co_return;
  }
  auto request_id = text_member(data, "request_id");
  if (!request_id) {
    base::log::warn(kTarget, "direct_session.start missing request_id");
    co_return;
  }
  if (provider != "codex" && provider != "opencode") {
    spawn_start_result(ctx, *request_id, std::string(kUnsupported), ex);
    co_return;
  }
  auto folder = text_member(data, "cwd").value_or("");
  auto checking = dst::check_checkout(folder, ctx.time());
  auto refusal = co_await std::move(checking);
  if (refusal) {
    spawn_start_result(ctx, *request_id, std::move(*refusal), ex);
    co_return;
  }
  auto message = text_member(data, "message").value_or("");
  if (base::text::trim_white_space(message).empty()) {
    spawn_start_result(ctx, *request_id, std::string(kNeedsMessage), ex);
    co_return;
  }
  if (provider == "opencode") {
    auto starting = direct_session_opencode::start_session(std::move(search_path), std::move(data), std::move(ctx),
                                                            std::move(*request_id), std::move(folder),
                                                            std::move(message));
    co_await std::move(starting);
    co_return;
  }
  auto starting = codex_start(std::move(search_path), std::move(data), std::move(ctx), std::move(*request_id),
                              std::move(folder), std::move(message));
  co_await std::move(starting);
}

asio::awaitable<void> watch(std::string search_path, Value data, DirectSessionContext ctx) {
  const auto folder = text_member(data, "cwd").value_or("");
  const auto thread_id = text_member(data, "thread_id").value_or("");
  if (thread_id.empty()) {
    base::log::warn(kTarget, "direct_session watch refused for {}: no thread or folder", thread_id);
    co_return;
  }
  auto checking = dst::check_checkout(folder, ctx.time());
  auto refusal = co_await std::move(checking);
  if (refusal) {
    base::log::warn(kTarget, "direct_session watch refused for {}: no thread or folder", thread_id);
    co_return;
  }
  auto program = runtime_detect::find_executable_on_path("codex", search_path);
  if (!program) {
    base::log::warn(kTarget, "direct_session watch for {}: the Codex CLI is not found", thread_id);
    co_return;
  }
  const auto in_app = data.find("running_in_app");
  const bool running_in_app = in_app != data.end() && in_app->is_boolean() && in_app->get<bool>();
  auto attaching = attach_watch(*program, folder, thread_id, std::move(ctx), running_in_app);
  co_await std::move(attaching);
}

asio::awaitable<void> attach_watch(std::string codex_path, std::string folder, std::string thread_id,
                                   DirectSessionContext ctx, bool running_in_app) {
  auto ex = co_await asio::this_coro::executor;
  auto& registry = dst::codex_threads();
  {
    auto locking = registry.mutex.lock();
    auto guard = co_await std::move(locking);
    if (registry.entries.contains(thread_id)) co_return;
  }
  auto launching = launch_codex_server(codex_path, folder, ctx.time());
  auto launched = co_await std::move(launching);
  if (!launched) {
    base::log::warn(kTarget, "direct_session watch attach failed for {}: {}", thread_id, launched.error());
    co_return;
  }
  auto server = std::move(*launched);
  dst::CodexWriter writer{
      cli_runner::codex_transport::WriterQueue(base::async::make_unbounded_channel<Value>(ex)),
      std::make_shared<dst::PendingReplies>()};
  bool lost = false;
  {
    auto locking = registry.mutex.lock();
    auto guard = co_await std::move(locking);
    if (registry.entries.contains(thread_id)) {
      lost = true;
    } else {
      dst::CodexThreadEntry entry;
      entry.process = server.process;
      entry.codex_path = codex_path;
      entry.cwd = folder;
      entry.writer = writer;
      entry.turns_primed = false;
      entry.running_in_app = running_in_app;
      entry.watch_only = true;
      registry.entries.insert_or_assign(thread_id, std::move(entry));
    }
  }
  if (lost) {
    // Another attachment or a start registered the thread during the launch: it keeps its server.
    server.socket->abort();
    auto ending = dst::end_process(std::move(server.process));
    co_await std::move(ending);
    co_return;
  }
  direct_session_pump::start_pump(ex, server.socket, thread_id, ctx, writer);
  // Reports the thread's current turns, then leaves it to the watcher loop.
  auto reading = direct_session_pump::finish_codex_turn(ctx, thread_id);
  co_await std::move(reading);
  direct_session_pump::ensure_watchers(ex, std::move(ctx));
}

void set_hand_off(HandOff hand_off) {
  std::lock_guard lock(hooks_mutex());
  hand_off_hook() = std::move(hand_off);
}

void hand_off_and_watch(const DirectSessionContext& ctx, std::string thread_id, std::string codex_path,
                        std::string cwd, const asio::any_io_executor& ex) {
  HandOff hook;
  {
    std::lock_guard lock(hooks_mutex());
    hook = hand_off_hook();
  }
  if (hook) {
    hook(ctx, std::move(thread_id), std::move(codex_path), std::move(cwd));
    return;
  }
  coding_app_handoff::enqueue(coding_app_handoff::CodingApp::Codex, "codex:" + thread_id, thread_id,
                              coding_app_handoff::HandoffReady::after(0));
  base::log::info(kTarget, "direct session: Codex thread {} finished its turn and was handed to the app", thread_id);
  // From here the watch follows the thread, so turns the user runs in the app are reported.
  base::async::spawn(ex, attach_watch(std::move(codex_path), std::move(cwd), std::move(thread_id), ctx, false),
                     kTarget);
}

}  // namespace app_lib::companion_core::direct_session_launch
