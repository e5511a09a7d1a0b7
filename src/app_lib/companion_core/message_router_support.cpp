#include "app_lib/companion_core/message_router_support.hpp"

#include "base/async/clock.hpp"
#include "base/log.hpp"
#include "base/process/capture.hpp"

namespace app_lib::companion_core::message_router {

base::async::Clock& RouterContext::time() const { return clock ? *clock : base::async::real_clock(); }

bool is_plain_absolute_path(std::string_view path) {
  auto sep = [](char c) { return c == '/' || c == '\\'; };
  if (path.empty()) return false;
  if (path.size() >= 2 && sep(path[0]) && sep(path[1])) return false;
  return path[0] == '/';
}

boost::asio::awaitable<std::optional<std::string>> run_git(const RouterContext& ctx, std::string cwd,
                                                           std::vector<std::string> args) {
  base::process::Command cmd;
  cmd.argv.push_back(ctx.git_program);
  for (auto& a : args) cmd.argv.push_back(std::move(a));
  cmd.cwd = std::move(cwd);
  base::process::CaptureLimits limits;
  limits.timeout = ctx.git_limit;
  limits.max_output = 1024 * 1024;
  auto run = base::process::capture(std::move(cmd), std::move(limits), ctx.time());
  auto result = co_await std::move(run);
  if (!result) co_return std::nullopt;
  if (result->timed_out) {
    base::log::warn(kTarget, "git did not finish within {} ms; stopped it", ctx.git_limit.count());
    co_return std::nullopt;
  }
  if (!result->status.success()) co_return std::nullopt;
  co_return std::move(result->out);
}

namespace {

// Whether git with `args` exits with 0 in `cwd`; its output is not wanted, so it goes to
// /dev/null and only the exit is awaited (under the context's time limit, as run_git).
boost::asio::awaitable<bool> git_succeeds(const RouterContext& ctx, std::string cwd, std::vector<std::string> args) {
  base::process::Command cmd;
  cmd.argv.push_back(ctx.git_program);
  for (auto& a : args) cmd.argv.push_back(std::move(a));
  cmd.cwd = std::move(cwd);
  auto run = base::process::run_for_status(std::move(cmd), ctx.git_limit, ctx.time());
  auto result = co_await std::move(run);
  if (!result) co_return false;
  if (result->timed_out) {
    base::log::warn(kTarget, "git did not finish within {} ms; stopped it", ctx.git_limit.count());
    co_return false;
  }
  co_return result->status.success();
}

}  // namespace

}  // namespace app_lib::companion_core::message_router

namespace app_lib::companion_core::message_router_support {

using message_router::StartScope;

void insert_scope_id(message_router::Value& data, const StartScope& scope) {
  if (scope.kind == StartScope::Kind::Project) data["project_id"] = scope.id;
  if (scope.kind == StartScope::Kind::Space) data["space_id"] = scope.id;
}

boost::asio::awaitable<void> ensure_github_frame(std::string cwd, StartScope scope,
                                                 const message_router::RouterContext& ctx) {
  if (!message_router::is_plain_absolute_path(cwd)) co_return;
  auto git = message_router::git_succeeds(ctx, cwd, {"rev-parse", "--git-dir"});
  if (!co_await std::move(git)) co_return;
  {
    auto pending = ctx.github_workspace->mutex.lock();
    auto guard = co_await std::move(pending);
    ctx.github_workspace->value = message_router::GithubFrameWorkspace::Entry{cwd, scope};
  }
  message_router::Value data = {{"cwd", cwd}};
  insert_scope_id(data, scope);
  auto send = ctx.outbound->send_frame({{"type", "github_frame.ensure"}, {"data", std::move(data)}});
  co_await std::move(send);
}

}  // namespace app_lib::companion_core::message_router_support
