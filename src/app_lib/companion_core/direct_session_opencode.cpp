#include "app_lib/companion_core/direct_session_opencode.hpp"

#include <mutex>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "base/async/clock.hpp"
#include "base/async/runtime.hpp"
#include "base/json/text.hpp"
#include "base/log.hpp"
#include "base/process/process.hpp"
#include "base/text/uuid.hpp"
#include "app_lib/companion_core/cli_runner/server_endpoints.hpp"
#include "app_lib/companion_core/cli_runner/server_transport/server_transport.hpp"
#include "app_lib/companion_core/direct_session_launch.hpp"
#include "app_lib/companion_core/direct_session_opencode_events.hpp"
#include "app_lib/companion_core/direct_session_opencode_model.hpp"
#include "app_lib/companion_core/runtime_detect.hpp"

namespace app_lib::companion_core::direct_session_opencode {

namespace asio = boost::asio;
namespace dst = direct_session_transport;

namespace {

struct RunningServer {
  std::shared_ptr<base::process::Child> process;
  std::string base_url;
  std::string cwd;
};

struct ServerSlot {
  base::async::AsyncMutex launch;  // one launch at a time
  base::async::AsyncMutex mutex;
  std::optional<RunningServer> server;
};
ServerSlot& slot() {
  static auto* s = new ServerSlot();
  return *s;
}

struct Credentials {
  base::async::AsyncMutex mutex;
  std::optional<std::pair<std::string, std::string>> pair;  // user name, password
};
Credentials& credentials() {
  static auto* c = new Credentials();
  return *c;
}

std::mutex& settings_mutex() {
  static std::mutex m;
  return m;
}
ServerLimits& limits() {
  static ServerLimits l;
  return l;
}
Approver& approver() {
  static Approver a;
  return a;
}
ServerLimits current_limits() {
  std::lock_guard lock(settings_mutex());
  return limits();
}

const Value& member(const Value& object, std::string_view key) {
  static const Value null;
  if (!object.is_object()) return null;
  auto it = object.find(key);
  return it == object.end() ? null : *it;
}

// 32 lower-case hexadecimal digits of a fresh version-4 UUID.
std::optional<std::string> new_password() {
  auto uuid = base::text::random_uuid();
  if (!uuid) return std::nullopt;
  std::string text = uuid->canonical();
  std::erase(text, '-');
  return text;
}

void spawn_start_result(const DirectSessionContext& ctx, std::string request_id, std::string message,
                        const asio::any_io_executor& ex) {
  auto sending = dst::send_result(ctx, "direct_session.start.result", std::move(request_id),
                                  Value{{"error", std::move(message)}});
  base::async::spawn(ex, std::move(sending), kTarget);
}

asio::awaitable<void> end_server(std::optional<RunningServer> server) {
  if (!server) co_return;
  auto ending = dst::end_process(std::move(server->process));
  co_await std::move(ending);
}

}  // namespace

void set_server_limits(ServerLimits l) {
  std::lock_guard lock(settings_mutex());
  limits() = l;
}

OpenCodeThreadTable& thread_table() {
  static auto* t = new OpenCodeThreadTable();
  return *t;
}

std::vector<std::string> serve_args(std::uint16_t port) { return {"serve", "--port", std::to_string(port)}; }

asio::awaitable<std::optional<std::string>> authorization() {
  auto& c = credentials();
  auto locking = c.mutex.lock();
  auto guard = co_await std::move(locking);
  if (!c.pair) co_return std::nullopt;
  co_return base::net::basic_auth(c.pair->first, c.pair->second);
}

asio::awaitable<base::net::Headers> request_headers() {
  base::net::Headers headers;
  auto reading = authorization();
  auto auth = co_await std::move(reading);
  if (auth) headers.emplace_back("Authorization", std::move(*auth));
  co_return headers;
}

std::string address(std::string_view base, const std::vector<std::string>& segments) {
  return cli_runner::server_transport::segment_url(base, segments);
}

asio::awaitable<std::expected<base::net::Response, base::net::Error>> send_request(std::string method, std::string url,
                                                                                   std::optional<Value> json_body,
                                                                                   std::chrono::milliseconds limit) {
  auto making = request_headers();
  auto headers = co_await std::move(making);
  std::string body;
  if (json_body) {
    headers.emplace_back("Content-Type", "application/json");
    body = base::json::dump(*json_body);
  }
  base::net::RequestOptions options;
  options.timeout = limit;
  auto requesting = base::net::request(std::move(method), std::move(url), std::move(headers), std::move(body), options);
  co_return co_await std::move(requesting);
}

asio::awaitable<bool> wait_healthy(std::string base_url) {
  while (!base_url.empty() && base_url.back() == '/') base_url.pop_back();
  auto probing = send_request("GET", base_url + "/health", std::nullopt,
                              std::chrono::duration_cast<std::chrono::milliseconds>(current_limits().probe));
  auto reply = co_await std::move(probing);
  co_return reply && reply->ok();
}

asio::awaitable<std::string> server_for() {
  auto& s = slot();
  auto locking = s.mutex.lock();
  auto guard = co_await std::move(locking);
  co_return s.server ? s.server->base_url : std::string();
}

asio::awaitable<void> stop_server() {
  std::optional<RunningServer> old;
  {
    auto& s = slot();
    auto locking = s.mutex.lock();
    auto guard = co_await std::move(locking);
    old = std::move(s.server);
    s.server.reset();
  }
  auto ending = end_server(std::move(old));
  co_await std::move(ending);
}

asio::awaitable<std::expected<std::string, std::string>> launch_server(std::string search_path, std::string folder,
                                                                      base::async::Clock& clock) {
  auto& s = slot();
  auto launch_locking = s.launch.lock();
  auto launch_guard = co_await std::move(launch_locking);
  {
    auto locking = s.mutex.lock();
    auto guard = co_await std::move(locking);
    if (s.server && s.server->cwd == folder) {
      auto probing = wait_healthy(s.server->base_url);
      if (co_await std::move(probing)) co_return s.server->base_url;
    }
  }
  {
    std::optional<RunningServer> old;
    auto locking = s.mutex.lock();
    auto guard = co_await std::move(locking);
    old = std::move(s.server);
    s.server.reset();
    auto ending = end_server(std::move(old));
    co_await std::move(ending);
  }
  auto program = runtime_detect::find_executable_on_path("opencode", search_path);
  if (!program) co_return std::unexpected(std::string(kNotInstalled));
  auto port = cli_runner::server_endpoints::find_free_local_port();
  if (!port) co_return std::unexpected(port.error());
  auto password = new_password();
  if (!password) co_return std::unexpected(std::string("Could not launch OpenCode: no random source"));
  {
    auto& c = credentials();
    auto locking = c.mutex.lock();
    auto guard = co_await std::move(locking);
    c.pair.emplace(std::string(kUsername), *password);
  }
  auto cmd = direct_session_launch::child_env(*program);
  for (auto& a : serve_args(*port)) cmd.arg(std::move(a));
  cmd.dir(folder);
  cmd.set_env("OPENCODE_SERVER_USERNAME", std::string(kUsername));
  cmd.set_env("OPENCODE_SERVER_PASSWORD", *password);
  auto spawned = base::process::spawn(cmd);
  if (!spawned) co_return std::unexpected("Could not launch OpenCode: " + spawned.error());
  auto child = std::make_shared<base::process::Child>(std::move(*spawned));
  const auto base_url = fmt::format("http://127.0.0.1:{}", *port);
  cli_runner::ServerEndpoint endpoint{base_url, base::net::basic_auth(kUsername, *password)};
  auto waiting = cli_runner::server_endpoints::wait_server_ready(endpoint, *port, child->pid(), current_limits().start,
                                                                 clock);
  auto ready = co_await std::move(waiting);
  if (!ready) {
    base::log::warn(kTarget, "direct_session opencode: server not ready: {}", ready.error());
    auto ending = dst::end_process(std::move(child));
    co_await std::move(ending);
    co_return std::unexpected(std::string(kNotInTime));
  }
  {
    auto locking = s.mutex.lock();
    auto guard = co_await std::move(locking);
    s.server = RunningServer{std::move(child), base_url, folder};
  }
  co_return base_url;
}

bool status_is_busy(const Value& reply, std::string_view session_id) {
  const Value* records = nullptr;
  if (reply.is_array()) {
    records = &reply;
  } else if (reply.is_object()) {
    auto it = reply.find("sessions");
    if (it != reply.end() && it->is_array()) records = &*it;
  }
  if (!records) {
    // The server's own form: an object keyed by session id whose values are the busy sessions'
    // states ({"type": "busy"}); a session it does not name is idle.
    if (!reply.is_object() || reply.contains("sessions")) return false;
    auto it = reply.find(session_id);
    if (it == reply.end()) return false;
    const Value* state = it->is_object() && it->contains("type") ? &(*it)["type"] : &*it;
    return !(state->is_string() && state->get_ref<const std::string&>() == "idle");
  }
  for (const auto& record : *records) {
    const Value* id = nullptr;
    if (record.is_object())
      for (auto key : {"id", "sessionID", "session_id"})
        if (auto it = record.find(key); it != record.end()) {
          id = &*it;
          break;
        }
    const bool matches = (id && id->is_string()) ? id->get_ref<const std::string&>() == session_id : session_id.empty();
    if (!matches) continue;
    const Value* state = nullptr;
    const auto& status = member(record, "status");
    if (record.is_object() && record.contains("status")) {
      state = (status.is_object() && status.contains("type")) ? &status["type"] : &status;
    } else if (record.is_object() && record.contains("state")) {
      state = &record["state"];
    }
    return !(state && state->is_string() && state->get_ref<const std::string&>() == "idle");
  }
  return false;
}

asio::awaitable<bool> server_says_busy(std::string base_url, std::string session_id) {
  auto requesting = send_request("GET", base_url + "/session/status", std::nullopt);
  auto reply = co_await std::move(requesting);
  if (!reply) co_return false;
  auto parsed = base::json::parse(reply->body);
  co_return status_is_busy(parsed ? *parsed : Value(), session_id);
}

asio::awaitable<bool> session_status(std::string base_url, std::string session_id) {
  {
    auto& table = thread_table();
    auto locking = table.mutex.lock();
    auto guard = co_await std::move(locking);
    if (auto it = table.threads.find(session_id); it != table.threads.end() && it->second.busy) co_return true;
  }
  auto asking = server_says_busy(std::move(base_url), std::move(session_id));
  co_return co_await std::move(asking);
}

Value approve_once_body() { return Value{{"reply", "once"}}; }

asio::awaitable<void> auto_approve(std::string base_url, std::string permission_id) {
  auto requesting = send_request("POST", address(base_url, {"permission", permission_id, "reply"}), approve_once_body());
  auto reply = co_await std::move(requesting);
  if (!reply) {
    base::log::warn(kTarget, "direct_session opencode: auto-approve failed: {}", reply.error().text());
  } else if (reply->status >= 400 && reply->status <= 599) {
    base::log::warn(kTarget, "direct_session opencode: auto-approve failed: HTTP status {}",
                    cli_runner::server_transport::status_text(reply->status));
  }
}

void set_approver(Approver a) {
  std::lock_guard lock(settings_mutex());
  approver() = std::move(a);
}

void approve_permission(const asio::any_io_executor& ex, std::string base_url, std::string thread_id,
                        std::string permission_id) {
  Approver run;
  {
    std::lock_guard lock(settings_mutex());
    run = approver();
  }
  base::log::info(kTarget, "direct_session opencode: auto-approving permission {} of thread {}", permission_id,
                  thread_id);
  if (!run) run = [](std::string url, std::string id) { return auto_approve(std::move(url), std::move(id)); };
  base::async::spawn(ex, run(std::move(base_url), std::move(permission_id)), kTarget);
}

asio::awaitable<void> start_session(std::string search_path, Value data, DirectSessionContext ctx,
                                    std::string request_id, std::string folder, std::string message) {
  auto ex = co_await asio::this_coro::executor;
  auto launching = launch_server(search_path, folder, ctx.time());
  auto launched = co_await std::move(launching);
  if (!launched) {
    spawn_start_result(ctx, request_id, launched.error(), ex);
    co_return;
  }
  const std::string base_url = *launched;
  auto creating = send_request("POST", base_url + "/session", std::nullopt);
  auto created = co_await std::move(creating);
  if (!created) {
    spawn_start_result(ctx, request_id, "Could not create an OpenCode session: " + created.error().text(), ex);
    co_return;
  }
  auto parsed = base::json::parse(created->body);
  if (!parsed) {
    spawn_start_result(ctx, request_id, "Could not read the OpenCode session: " + parsed.error(), ex);
    co_return;
  }
  const auto& id = member(*parsed, "id");
  if (!id.is_string()) {
    spawn_start_result(ctx, request_id, "OpenCode session response had no id.", ex);
    co_return;
  }
  const std::string session_id = id.get<std::string>();
  {
    auto& table = thread_table();
    auto locking = table.mutex.lock();
    auto guard = co_await std::move(locking);
    OpenCodeThreadState state;
    state.cwd = folder;
    table.threads.insert_or_assign(session_id, std::move(state));
  }
  auto watching = direct_session_opencode_events::watch_thread(base_url, ctx);
  co_await std::move(watching);
  auto choosing = direct_session_opencode_model::last_used_model(data, search_path, ctx.time());
  auto model = co_await std::move(choosing);
  auto prompting = direct_session_opencode_requests::prompt_async(base_url, session_id, message, model);
  auto prompted = co_await std::move(prompting);
  if (!prompted) {
    {
      auto& table = thread_table();
      auto locking = table.mutex.lock();
      auto guard = co_await std::move(locking);
      table.threads.erase(session_id);
    }
    spawn_start_result(ctx, request_id, prompted.error(), ex);
    co_return;
  }
  {
    auto& table = thread_table();
    auto locking = table.mutex.lock();
    auto guard = co_await std::move(locking);
    if (auto it = table.threads.find(session_id); it != table.threads.end()) it->second.busy = true;
  }
  direct_session_opencode_events::spawn_watcher(ex, session_id, base_url, ctx);
  auto replying = dst::send_result(ctx, "direct_session.start.result", request_id,
                                   Value{{"server_url", base_url}, {"thread_id", session_id}});
  co_await std::move(replying);
}

}  // namespace app_lib::companion_core::direct_session_opencode
