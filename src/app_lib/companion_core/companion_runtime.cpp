#include "app_lib/companion_core/companion_runtime.hpp"

#include <cstdlib>
#include <stdexcept>

#include <boost/asio/this_coro.hpp>

#include "base/async/runtime.hpp"
#include "base/async/stop.hpp"
#include "base/log.hpp"
#include "base/text/utf8.hpp"
#include "app_lib/companion_core/adapter_bridge_resources.hpp"
#include "app_lib/companion_core/cli_runner/agent_runner.hpp"
#include "app_lib/companion_core/companion_services.hpp"
#include "app_lib/companion_core/desktop_actions/executor.hpp"
#include "app_lib/companion_core/desktop_element_at_point.hpp"
#include "app_lib/companion_core/directory_gate.hpp"
#include "app_lib/companion_core/event_receiver/server.hpp"
#include "app_lib/companion_core/lifecycle.hpp"
#include "app_lib/companion_core/message_router/message_router.hpp"
#include "app_lib/companion_core/message_router_support.hpp"
#include "app_lib/companion_core/question_broker.hpp"
#include "app_lib/companion_core/router_outbound.hpp"
#include "app_lib/cli_logins/cli_logins.hpp"

namespace app_lib::companion_core::companion_runtime {

namespace asio = boost::asio;
namespace stdfs = std::filesystem;
using Value = nlohmann::json;

namespace {


// Clears `running` and drops the stop sender: the run's last act.
asio::awaitable<void> mark_stopped(CompanionStateCell& cell, bool log_stopped) {
  auto locking = cell.mutex.lock();
  auto guard = co_await std::move(locking);
  cell.state.running = false;
  cell.state.stop_signal.reset();
  if (log_stopped) base::log::info(kTarget, "Companion stopped");
}

template <class T>
bool contains(const std::vector<T>& list, const T& value) {
  for (const auto& v : list)
    if (v == value) return true;
  return false;
}

}  // namespace

asio::awaitable<std::string> device_name() {
  try {
    auto read = base::async::run_blocking([] { return ws_client::computer_device_name(); });
    auto name = co_await std::move(read);
    co_return name;
  } catch (const std::exception&) {
    co_return std::string();
  }
}

asio::awaitable<std::vector<std::string>> active_execution_ids(cli_runner::AgentRunner& runner) {
  std::vector<std::string> ids;
  {
    auto locking = runner.runtime_registry().lock();
    auto table = co_await std::move(locking);
    ids = cli_runner::runtime_registry::active_execution_ids(*table);
  }
  for (auto& id : runner.active_table_execution_ids())
    if (!contains(ids, id)) ids.push_back(std::move(id));
  for (auto& id : runner.tracked_execution_ids()) ids.push_back(std::move(id));
  {
    auto locking = runner.parked_starts().lock();
    auto queue = co_await std::move(locking);
    for (const auto& frame : *queue) {
      if (!frame.is_object()) continue;
      auto it = frame.find("execution_id");
      if (it == frame.end() || !it->is_string()) continue;
      auto id = it->get<std::string>();
      if (!contains(ids, id)) ids.push_back(std::move(id));
    }
  }
  co_return ids;
}

asio::awaitable<void> on_connected(const ConnectedHookParts& parts, ws_client::WsSender sender) {
  if (parts.runner) {
    if (auto broker = parts.runner->question_broker()) {
      auto replaying = broker->replay(sender);
      co_await std::move(replaying);
    }
  }
  if (parts.github_workspace) {
    auto locking = parts.github_workspace->mutex.lock();
    auto guard = co_await std::move(locking);
    if (parts.github_workspace->value) {
      Value data = {{"cwd", parts.github_workspace->value->cwd}};
      message_router_support::insert_scope_id(data, parts.github_workspace->value->scope);
      Value frame = {{"type", "github_frame.ensure"}, {"data", std::move(data)}};
      auto sending = ws_client::sender::send_frame(sender, std::move(frame));
      co_await std::move(sending);  // the result is not acted upon
    }
  }
  if (parts.neighbours) parts.neighbours->refresh_runtimes(parts.child_path, parts.opencode_path, false, false, std::nullopt);
}

namespace {

// The tasks a run starts beside the link; whatever way the run ends, they end with it.
struct RunTasks {
  base::async::StopSource refresh_stop;
  base::async::StopSource router_stop;
  ~RunTasks() {
    router_stop.request_stop();
    refresh_stop.request_stop();
  }
};

asio::awaitable<void> run_steps(RunInputs& in, RunTasks& tasks);

}  // namespace

asio::awaitable<void> run_companion(RunInputs in) {
  auto state = in.state;
  bool ended = false;
  try {
    if (!in.services) throw std::logic_error("no run services registered");
    RunTasks tasks;
    auto steps = run_steps(in, tasks);
    co_await std::move(steps);
    ended = true;
  } catch (const std::exception& e) {
    base::log::error(kTarget, "Companion run failed: {}", e.what());
  }
  if (!ended) {
    // A run that failed on its way still leaves the companion stopped, so a later start is not
    // kept waiting for a run that no longer exists.
    auto marking = mark_stopped(*state, false);
    co_await std::move(marking);
  }
}

namespace {

asio::awaitable<void> run_steps(RunInputs& in, RunTasks& tasks) {
  auto& services = *in.services;
  auto ex = co_await asio::this_coro::executor;

  // 1. The application handle of this run.
  {
    auto locking = in.handle_slot->mutex.lock();
    auto guard = co_await std::move(locking);
    in.handle_slot->app = in.app;
  }
  // 2. The coding-app hand-off.
  services.start_coding_app_handoff();
  // 3.
  base::log::info(kTarget, "Starting companion api_url={} ws_url={}", in.api_url, in.ws_url);

  // 4. The link context and its outbound handle.
  auto link = ws_client::new_ws_client_context(in.ws_url, in.token, services.receiver_port(), services.clock());
  link->conversation_dormancy = in.exact_close != nullptr;
  link->tls = services.tls();
  link->emit = [app = in.app](std::string_view event, const base::json::Ordered& payload) mutable {
    return app.emit(event, payload);
  };
  link->presentation = services.presentation_link();
  const ws_client::WsSender outbound = link->sender;

  auto early_exit = [&]() -> asio::awaitable<void> {
    auto marking = mark_stopped(*in.state, false);
    co_await std::move(marking);
  };

  // 5. The resource folder.
  auto resources = services.resource_dir();
  if (!resources) {
    base::log::error(kTarget, "resource_dir failed: {}", resources.error());
    auto leaving = early_exit();
    co_await std::move(leaving);
    co_return;
  }
  // 6. The bundled programs and the child search path.
  const std::string child_path = adapter_bridge::run_search_path(*resources);
  const std::string opencode_path =
      base::text::decode_utf8_lossy(adapter_bridge::opencode_program(*resources).string());
  // 7.
  link->runtime_info = Value{{"available_runtimes", Value::array()},
                             {"default_runtime", ""},
                             {"available_models", Value::object()}};
  // 8, 9. The adapter bridge configuration and the agent runner on it.
  auto built = services.build_agent_runner(
      outbound, BridgeInputs{in.api_url, in.token, services.receiver_port(), cli_logins::login_folders(in.app)});
  if (!built) {
    base::log::error(kTarget, "Adapter bridge init failed: {}", built.error());
    auto leaving = early_exit();
    co_await std::move(leaving);
    co_return;
  }
  std::shared_ptr<cli_runner::AgentRunner> runner = std::move(*built);
  // 10.
  services.lend_polish_host_paths(child_path, opencode_path);
  // 11. Post-turn memory capture.
  std::shared_ptr<MemoryCaptureWorker> memory_capture;
  if (auto data_dir = services.app_data_dir()) {
    auto capture = services.build_memory_capture(*data_dir, in.api_url, in.token, runner);
    if (capture) {
      memory_capture = std::move(*capture);
    } else {
      base::log::warn(kTarget, "Post-turn memory capture is disabled for this run: {}", capture.error());
    }
  }
  // 12.
  if (in.exact_close) in.exact_close->install(*runner);
  // 13. The stop hook: questions, workers, runners, in this order.
  link->set_stop_hook([runner, memory_capture, exact_close = in.exact_close]() -> asio::awaitable<void> {
    if (auto broker = runner->question_broker()) broker->close();
    if (memory_capture) {
      auto stopping = memory_capture->shutdown();
      co_await std::move(stopping);
    }
    if (exact_close) {
      auto stopping = exact_close->shutdown_worker();
      co_await std::move(stopping);
    }
    auto shutting = runner->shutdown_runners();
    co_await std::move(shutting);
  });
  // 14. Background work.
  runner->start_background();
  if (memory_capture) memory_capture->start();
  if (in.exact_close) in.exact_close->start_worker(runner);
  // 15. The local event receiver.
  auto presentation_registry = services.presentation_registry();
  event_receiver::ReceiverOptions receiver_options;
  receiver_options.port = services.receiver_port();
  receiver_options.lanes = services.receiver_lanes();
  receiver_options.clock = services.clock();
  // The one entry for desktop actions, and the hit test of rendered steps aimed at a point, on
  // the program's desktop.
  desktop_actions::install_program_executor();
  desktop_element_at_point::install_program_hit_test();
  if (auto data_dir = services.app_data_dir()) receiver_options.app_data_dir = *data_dir;
  auto receiving = event_receiver::run_event_receiver(ex, in.app, std::make_shared<const ws_client::WsSender>(outbound),
                                                      runner, presentation_registry, std::move(receiver_options));
  std::unique_ptr<event_receiver::ServeTask> serve_task = co_await std::move(receiving);
  // The hello names the port the receiver listens on (the system's pick when none was asked).
  if (serve_task) link->event_port = serve_task->port();
  // 16, 17.
  services.start_browser_bridge();
  services.record_browser_extension_app();
  // 18. The active executions of the hello.
  link->active_executions_hook = [runner]() -> asio::awaitable<std::vector<std::string>> {
    auto listing = active_execution_ids(*runner);
    auto ids = co_await std::move(listing);
    co_return ids;
  };
  // 19. Git watchers, the GitHub frame workspace, the connected hook, the directory gate.
  auto neighbours = services.router_neighbours(outbound, runner, in.api_url, in.token);
  auto router_ctx = std::make_shared<message_router::RouterContext>();
  router_ctx->child_path = child_path;
  router_ctx->opencode_path = opencode_path;
  router_ctx->outbound = router_outbound::make_router_outbound(outbound);
  router_ctx->runner = runner;
  router_ctx->neighbours = neighbours;
  router_ctx->clock = services.clock();
  auto connected_parts = std::make_shared<ConnectedHookParts>(
      ConnectedHookParts{child_path, opencode_path, runner, router_ctx->github_workspace, neighbours});
  link->connected_hook = [connected_parts](ws_client::WsSender sender) -> asio::awaitable<void> {
    auto running = on_connected(*connected_parts, std::move(sender));
    co_await std::move(running);
  };
  router_ctx->gate = std::make_shared<directory_gate::DirectoryGate>(
      runner, [neighbours](const std::string& execution_id, std::string_view mark) {
        if (neighbours) neighbours->trace_checkpoint(execution_id, mark);
      });
  // 20. The runtime refresh task.
  auto& refresh_stop = tasks.refresh_stop;
  {
    auto refresh = services.runtime_refresh_task(child_path, opencode_path, outbound);
    auto abortable = [](base::async::StopToken token, asio::awaitable<void> task) -> asio::awaitable<void> {
      auto racing = base::async::until_stopped(std::move(token), std::move(task));
      co_await std::move(racing);
    };
    base::async::spawn(ex, abortable(refresh_stop.get_token(), std::move(refresh)), kTarget);
  }
  // 21. The inbound channel and the router task.
  auto inbound = ws_client::make_inbound_channel(ex);
  auto& router_stop = tasks.router_stop;
  base::async::spawn(ex, message_router::run_message_router(router_ctx, inbound, router_stop.get_token()),
                     message_router::kTarget);

  // 22. The link, until stopped, evicted or the router is gone.
  {
    auto linking = ws_client::ws_client_loop(link, inbound, std::move(in.stop));
    co_await std::move(linking);
  }

  // Teardown.
  // 2. The run's sender of the inbound channel and its link context go.
  inbound.reset();
  connected_parts.reset();
  link.reset();
  // 3.
  if (auto broker = runner->question_broker()) broker->close();
  // 4.
  services.take_back_polish_host_paths();
  // 5.
  router_stop.request_stop();
  refresh_stop.request_stop();
  // 6.
  services.reset_event_receiver_tables();
  // 7.
  if (serve_task) {
    auto released = serve_task->abort();
    serve_task.reset();
  }
  // 8, 9. The memory capture stops before the exact-close worker (as in the stop hook): its
  // capture runs use the agent runner, whose registry the exact close shuts down.
  if (memory_capture) {
    auto stopping = memory_capture->shutdown();
    co_await std::move(stopping);
  }
  if (in.exact_close) {
    auto stopping = in.exact_close->shutdown_worker();
    co_await std::move(stopping);
    auto closing = in.exact_close->run_claimed_checkpoint_closes(*runner);
    co_await std::move(closing);
    auto draining = runner->shutdown_registry();
    co_await std::move(draining);
  }
  // 10. The git watchers, and the servers that direct sessions keep between turns.
  if (neighbours) {
    auto stopping = neighbours->stop_watchers();
    co_await std::move(stopping);
    auto ending = neighbours->stop_direct_sessions();
    co_await std::move(ending);
  }
  // 11.
  {
    auto shutting = runner->shutdown_runners();
    co_await std::move(shutting);
  }
  // 12.
  auto marking = mark_stopped(*in.state, true);
  co_await std::move(marking);
}

}  // namespace

}  // namespace app_lib::companion_core::companion_runtime
