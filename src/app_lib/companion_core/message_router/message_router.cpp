#include "app_lib/companion_core/message_router/message_router.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include "base/log.hpp"
#include "app_lib/companion_core/cli_runner/agent_runner.hpp"
#include "app_lib/companion_core/cli_runner/claims.hpp"
#include "app_lib/companion_core/message_router/arms.hpp"
#include "app_lib/companion_core/message_router/start.hpp"
#include "app_lib/companion_core/start_scheduler.hpp"

namespace app_lib::companion_core::message_router {

namespace {

using start_scheduler::StartScheduler;

enum class Next { Continue, End };

// The router's view of one frame.
std::string frame_type(const Value& frame) {
  if (frame.is_object()) {
    if (auto it = frame.find("type"); it != frame.end() && it->is_string()) return it->get<std::string>();
  }
  return {};
}

Value frame_data(Value& frame) {
  if (frame.is_object()) {
    if (auto it = frame.find("data"); it != frame.end()) return std::move(*it);
  }
  return Value::object();
}

using Work = boost::asio::awaitable<void> (*)(Value, std::shared_ptr<const RouterContext>);
using StartMark = std::optional<cli_runner::StartTracking::Mark>;

// Runs a start's work; its mark moves from waiting to starting for the time it runs.
boost::asio::awaitable<void> run_tracked(Work work, Value data, std::shared_ptr<const RouterContext> ctx,
                                         StartMark mark) {
  if (mark) mark->started();
  auto running = work(std::move(data), std::move(ctx));
  co_await std::move(running);
}

// An execution's start is in the companion's hands from here until it has been handled, so the
// keepalives list it while it waits in its lane or is being started (warm-ups are not listed).
StartMark track_start(const RouterContext& ctx, const Value& data) {
  auto tracking = ctx.runner ? ctx.runner->start_tracking() : nullptr;
  const auto* id = arms::text_member(data, "execution_id");
  if (!tracking || !id || id->empty() || id->starts_with("prewarm-")) return std::nullopt;
  return cli_runner::StartTracking::waiting(tracking, *id);
}

void schedule_start(StartScheduler& scheduler, const std::shared_ptr<const RouterContext>& ctx, Value data,
                    Work work, bool tracked = false) {
  std::string key = scheduler.lane_key(data);
  StartMark mark = tracked ? track_start(*ctx, data) : std::nullopt;
  scheduler.schedule(std::move(key), [work, ctx, data = std::move(data), mark = std::move(mark)]() mutable {
    return run_tracked(work, std::move(data), ctx, std::move(mark));
  });
}

void schedule_stop(StartScheduler& scheduler, const std::shared_ptr<const RouterContext>& ctx, Value data,
                   bool pause) {
  const auto* id = arms::text_member(data, "execution_id");
  std::string key = "stop:" + (id ? *id : std::string());
  auto runner = ctx->runner;
  scheduler.schedule_stop(std::move(key), [runner, data = std::move(data), pause]() mutable {
    return runner->cancel_execution(std::move(data), pause);
  });
}

boost::asio::awaitable<Next> dispatch(const std::shared_ptr<const RouterContext>& ctx, StartScheduler& scheduler,
                                      const std::string& type, Value data) {
  const RouterContext& c = *ctx;
  if (type == "execution.start") {
    base::log::info(kTarget, "router: handling execution.start");
    schedule_start(scheduler, ctx, std::move(data), &start::run_execution_start, true);
  } else if (type == "prompt.relay") {
    schedule_start(scheduler, ctx, std::move(data), &start::run_prompt_relay, true);
  } else if (type == "runtime.prewarm") {
    schedule_start(scheduler, ctx, std::move(data), &start::run_prewarm);
  } else if (type == "runtime.prewarm.discard") {
    schedule_start(scheduler, ctx, std::move(data), &start::run_prewarm_discard);
  } else if (type == "execution.cancel") {
    schedule_stop(scheduler, ctx, std::move(data), false);
  } else if (type == "execution.pause") {
    schedule_stop(scheduler, ctx, std::move(data), true);
  } else if (type == "token.revoked") {
    base::log::warn(kTarget, "Token revoked by server — stopping companion");
    co_return Next::End;
  } else if (type == "config.changed") {
    auto arm = arms::config_changed(c, data);
    co_await std::move(arm);
  } else if (type == "settings.updated") {
    auto arm = arms::settings_updated(c, data);
    co_await std::move(arm);
  } else if (type == "runtime.credentials") {
    auto arm = arms::runtime_credentials(c, data);
    co_await std::move(arm);
  } else if (type == "runtime.credentials.revoked") {
    auto arm = arms::runtime_credentials_revoked(c, data);
    co_await std::move(arm);
  } else if (type == "runtime.refresh") {
    arms::runtime_refresh(c, data);
  } else if (type == "awaiting_input.answered") {
    auto arm = arms::awaiting_input_answered(c, data);
    co_await std::move(arm);
  } else if (type == "delegation.completed") {
    auto arm = arms::delegation_completed(c, std::move(data));
    co_await std::move(arm);
  } else if (type == "execution.continued.created") {
    auto arm = arms::continued_created(c, data);
    co_await std::move(arm);
  } else if (type == "runtime.segment.stop") {
    arms::segment_stop(c, data);
  } else if (type == "execution.terminal.ack") {
    c.outbound->acknowledge_terminal(data);
  } else if (type == "presentation.delivery_failed") {
    auto arm = arms::presentation_delivery_failed(c, data);
    co_await std::move(arm);
  } else if (type == "github_frame.ready" || type == "github_frame.available") {
    auto arm = arms::github_frame_ready(c, data);
    co_await std::move(arm);
  } else if (type == "github_frame.view_branch") {
    auto arm = arms::github_frame_view_branch(c, data);
    co_await std::move(arm);
  } else if (type == "task.refine.request") {
    auto arm = arms::task_refine_request(c, data);
    co_await std::move(arm);
  } else if (type == "direct_session.start" || type == "direct_session.send") {
    c.neighbours->direct_session_start_or_send(c.child_path, c.runner->clone_memory_context(), std::move(data),
                                               type == "direct_session.start");
  } else if (type == "direct_session.stop") {
    c.neighbours->direct_session_stop(c.child_path, std::move(data));
  } else if (type == "direct_session.watch") {
    c.neighbours->direct_session_watch(c.child_path, std::move(data));
  } else if (type == "direct_session.approval_decision") {
    c.neighbours->direct_session_approval_decision(c.child_path, std::move(data));
  } else if (type == "direct_session.find_app_start") {
    c.neighbours->find_app_start(std::move(data));
  } else if (type == "native_subagent.control") {
    c.runner->handle_native_control(std::move(data));
  } else if (type == "native_subagent.reconcile") {
    c.runner->start_backfill(std::move(data));
  } else if (type == "workspace.inspect") {
    c.neighbours->workspace_inspect(std::move(data));
  } else if (type == "permission.directory_resolved") {
    const auto* id = arms::text_member(data, "execution_id");
    base::log::debug("app_lib::companion_core::directory_gate",
                     "permission.directory_resolved received for {} — gate is a passthrough, ignoring",
                     id ? *id : std::string());
  } else if (type == "browser.status") {
    base::log::debug(kTarget, "browser.status ignored: conversation dormancy is not handled by the native core");
  } else if (type == "companion.update_available") {
    base::log::info(kTarget, "companion.update_available ignored: the application's updater owns updates");
  } else if (type == "integration.connection_changed") {
    // Accepted; nothing to do.
  } else {
    base::log::debug(kTarget, "Unknown message type: {}", type);
  }
  co_return Next::Continue;
}

bool is_cancellation(const boost::system::system_error& e) {
  return e.code() == boost::asio::error::operation_aborted;
}

boost::asio::awaitable<void> router_loop(std::shared_ptr<const RouterContext> ctx,
                                         std::shared_ptr<InboundChannel> inbound) {
  auto executor = co_await boost::asio::this_coro::executor;
  StartScheduler scheduler(executor);
  for (;;) {
    auto next = base::async::receive(*inbound);
    std::optional<Value> frame = co_await std::move(next);
    if (!frame) break;
    std::string type = frame_type(*frame);
    Value data = frame_data(*frame);
    frame.reset();
    base::log::info(kTarget, "router: received {}", type);
    Next outcome = Next::Continue;
    try {
      auto arm = dispatch(ctx, scheduler, type, std::move(data));
      outcome = co_await std::move(arm);
    } catch (const boost::system::system_error& e) {
      if (is_cancellation(e)) throw;
      base::log::error(kTarget, "router: {} failed: {}", type, e.what());
    } catch (const std::exception& e) {
      base::log::error(kTarget, "router: {} failed: {}", type, e.what());
    }
    if (outcome == Next::End) break;
  }
  base::log::info(kTarget, "Message router stopped (channel closed)");
  inbound->close();
}

}  // namespace

boost::asio::awaitable<void> run_message_router(std::shared_ptr<const RouterContext> ctx,
                                                std::shared_ptr<InboundChannel> inbound,
                                                base::async::StopToken abort) {
  auto loop = router_loop(std::move(ctx), std::move(inbound));
  auto run = base::async::until_stopped(abort, std::move(loop));
  (void)co_await std::move(run);
}

}  // namespace app_lib::companion_core::message_router
