// GitHub frame watching and the task refinement request.
#include "base/log.hpp"
#include "base/process/process.hpp"
#include "base/text/utf8.hpp"
#include "app_lib/companion_core/cli_runner/agent_runner.hpp"
#include "app_lib/companion_core/message_router/arms.hpp"
#include "app_lib/companion_core/message_router/start.hpp"
#include "app_lib/companion_core/message_router_support.hpp"

namespace app_lib::companion_core::message_router::arms {

namespace {

constexpr std::string_view kGitWatcherTarget = "app_lib::companion_core::git_watcher";
constexpr std::string_view kOneShotTarget = "app_lib::companion_core::cli_runner::one_shot";
constexpr std::size_t kRawInputLimit = 2000;

std::string trim(std::string_view s) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return std::string(s);
}

}  // namespace

boost::asio::awaitable<void> github_frame_ready(const RouterContext& ctx, const Value& data) {
  StartScope scope = start::start_scope(data);
  const auto* f = text_member(data, "frame_id");
  const auto* c = text_member(data, "cwd");
  const auto* b = text_member(data, "default_base_branch");
  std::string frame_id = f ? *f : std::string();
  std::string cwd = c ? *c : std::string();
  std::string base_branch = b ? *b : std::string("main");
  auto memory = ctx.runner->clone_memory_context();
  if (scope.kind == StartScope::Kind::None || cwd.empty() || !is_plain_absolute_path(cwd)) co_return;

  {
    auto pending = ctx.github_workspace->mutex.lock();
    auto guard = co_await std::move(pending);
    ctx.github_workspace->value = GithubFrameWorkspace::Entry{cwd, scope};
  }
  WatchSettings settings{scope, frame_id, cwd, base_branch, std::move(memory)};
  auto stop = ctx.neighbours->stop_watchers();
  co_await std::move(stop);

  auto& registry = *ctx.git_watchers;
  bool changed = false;
  {
    auto pending = registry.target_mutex.lock();
    auto guard = co_await std::move(pending);
    GitWatcherRegistry::Target next{frame_id, cwd};
    if (registry.target != next) {
      registry.target = std::move(next);
      changed = true;
    }
  }
  if (changed) {
    auto pending = registry.viewed->mutex.lock();
    auto guard = co_await std::move(pending);
    registry.viewed->branch.reset();
  }

  auto git = run_git(ctx, cwd, {"rev-parse", "--show-toplevel"});
  auto out = co_await std::move(git);
  if (!out) {
    base::log::debug(kGitWatcherTarget, "No git repo found in {}", cwd);
    co_return;
  }
  std::string root = trim(base::text::decode_utf8_lossy(*out));
  auto task = ctx.neighbours->run_project_watch(std::move(settings), std::move(root), registry.viewed);
  auto pending = registry.task_mutex.lock();
  auto guard = co_await std::move(pending);
  registry.task = std::move(task);
}

boost::asio::awaitable<void> github_frame_view_branch(const RouterContext& ctx, const Value& data) {
  std::optional<std::string> branch;
  if (const auto* b = text_member(data, "branch")) branch = *b;
  auto& viewed = *ctx.git_watchers->viewed;
  auto pending = viewed.mutex.lock();
  auto guard = co_await std::move(pending);
  viewed.branch = std::move(branch);
}

std::string refine_prompt(std::string_view raw_input) {
  std::string_view cut = base::text::truncate_utf8(raw_input, kRawInputLimit);
  std::string prompt =
      "You extract a structured task definition from raw user input. Return ONLY a JSON object with exactly two "
      "keys:\n"
      "\"title\": short action-oriented task title (max 60 characters, starts with a verb like Fix, Add, Update, "
      "Review)\n"
      "\"description\": detailed description with context, acceptance criteria and any constraints mentioned in the "
      "input\n"
      "\n"
      "Rules:\n"
      "- The title must be concise — summarize the intent, do not repeat the full input.\n"
      "- If an agent name (@something) is mentioned, do NOT include it in the title or description.\n"
      "- Output ONLY the JSON object, no markdown fences, no extra text.\n"
      "\n"
      "Raw input:\n"
      "\"\"\"\n";
  prompt += cut;
  prompt += "\n\"\"\"";
  return prompt;
}

boost::asio::awaitable<void> task_refine_request(const RouterContext& ctx, const Value& data) {
  const auto* request = text_member(data, "request_id");
  const auto* raw = text_member(data, "raw_input");
  if (!request || request->empty() || !raw || raw->empty()) {
    base::log::warn(kOneShotTarget, "task.refine.request missing request_id or raw_input");
    co_return;
  }
  auto program = base::process::find_program("claude", ctx.child_path);
  if (!program) {
    Value answer = {{"request_id", *request}, {"title", ""}, {"description", ""}, {"ok", false}};
    auto send = ctx.outbound->send_frame({{"type", "task.refined"}, {"data", std::move(answer)}});
    co_await std::move(send);
    co_return;
  }
  ctx.neighbours->refine_task_one_shot(program->string(), refine_prompt(*raw), ctx.child_path, *request);
}

}  // namespace app_lib::companion_core::message_router::arms
