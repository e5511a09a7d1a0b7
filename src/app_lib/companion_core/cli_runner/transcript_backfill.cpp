#include "app_lib/companion_core/cli_runner/transcript_backfill.hpp"

#include <cstdlib>
#include <exception>
#include <map>

#include "base/async/runtime.hpp"
#include "base/log.hpp"
#include "app_lib/companion_core/adapter_bridge_records.hpp"
#include "app_lib/companion_core/cli_runner/claude_transcripts.hpp"
#include "app_lib/companion_core/cli_runner/cli_runner.hpp"
#include "app_lib/companion_core/cli_runner/record_readers.hpp"
#include "app_lib/companion_core/cli_runner/start_data.hpp"

namespace app_lib::companion_core::cli_runner::transcript_backfill {

namespace history = claude_native_history;

namespace {

using record_readers::at;

// Reads on the blocking pool; a job that fails gives no frames.
boost::asio::awaitable<std::vector<Value>> read_history(history::WorkerBackfillMode mode, std::string projects,
                                                        std::string root, std::vector<Value> children) {
  auto job = [mode, projects = std::move(projects), root = std::move(root),
              children = std::move(children)]() -> std::vector<Value> {
    try {
      return history::backfill_worker_history(mode, projects, root, children);
    } catch (const std::exception& e) {
      base::log::warn(history::kTarget, "Claude worker backfill failed: {}", e.what());
      return {};
    }
  };
  auto reading = base::async::run_blocking(std::move(job));
  co_return co_await std::move(reading);
}

native_liveness::FrameSender runner_sender(const std::shared_ptr<CliRunner>& runner) {
  return [runner](Value frame) -> boost::asio::awaitable<std::expected<void, std::string>> {
    auto sending = runner->send(std::move(frame));
    co_await std::move(sending);
    co_return std::expected<void, std::string>{};
  };
}

// The environment the Claude child runs with, as far as the projects folder depends on it.
std::map<std::string, std::string> child_environment(const RuntimeEntry& entry) {
  std::map<std::string, std::string> env;
  for (const char* name : {"CLAUDE_CONFIG_DIR", "HOME", "USERPROFILE"})
    if (const char* value = std::getenv(name)) env.emplace(name, value);
  if (entry.prepared)
    for (const auto& [name, value] : entry.prepared->env) env[name] = value;
  return env;
}

}  // namespace

boost::asio::awaitable<void> deliver_backfill(std::vector<Value> frames, native_liveness::FrameSender send) {
  for (auto& frame : frames) {
    auto sending = send(std::move(frame));
    auto sent = co_await std::move(sending);
    if (!sent) {
      base::log::info(history::kTarget, "Claude worker backfill not delivered: {}", sent.error());
      co_return;
    }
  }
}

boost::asio::awaitable<bool> backfill_root_active(CliRunner& runner, std::string root) {
  {
    auto locking = runner.runtime_registry().lock();
    auto table = co_await std::move(locking);
    if (runtime_registry::find_by_native_session(*table, root).kind != runtime_registry::NativeMatchKind::NotFound)
      co_return true;
  }
  auto locking = runner.parked_starts().lock();
  auto parked = co_await std::move(locking);
  for (const auto& start : *parked) {
    const Value* session = at(start, "cli_session_id");
    if (session && session->is_string() && session->get_ref<const std::string&>() == root) co_return true;
  }
  co_return false;
}

boost::asio::awaitable<void> run_reconcile(std::shared_ptr<CliRunner> runner, Value request,
                                           std::shared_ptr<const cli_login_env::LoginFolders> logins) {
  auto projects = cli_login_env::claude_projects_folder_for(logins.get(), request);
  const Value* session = at(request, "cli_session_id");
  if (!session || !session->is_string() || session->get_ref<const std::string&>().empty() || !projects) co_return;
  const std::string root = session->get<std::string>();
  {
    auto checking = backfill_root_active(*runner, root);
    if (co_await std::move(checking)) {
      base::log::info(history::kTarget, "Claude worker backfill skipped: root {} is running here", root);
      co_return;
    }
  }
  std::vector<Value> children;
  if (const Value* given = at(request, "children"); given && given->is_array())
    children.assign(given->begin(), given->end());
  auto reading = read_history(history::WorkerBackfillMode::Reconcile, projects->string(), root, std::move(children));
  auto frames = co_await std::move(reading);
  {
    // The root may have come to life while the transcripts were read: its own reader reports.
    auto checking = backfill_root_active(*runner, root);
    if (co_await std::move(checking)) co_return;
  }
  auto delivering = deliver_backfill(std::move(frames), runner_sender(runner));
  co_await std::move(delivering);
}

void start_backfill(const std::shared_ptr<CliRunner>& runner, Value request,
                    std::shared_ptr<const cli_login_env::LoginFolders> logins) {
  base::async::spawn(runner->executor(), run_reconcile(runner, std::move(request), std::move(logins)),
                     history::kTarget);
}

void start_restore_backfill(const std::shared_ptr<CliRunner>& runner, const RuntimeEntry& entry) {
  const std::string parent_execution = prewarm_resume_parent_id(entry.metadata, entry.execution_id);
  const Value* restored = at(entry.metadata, "_native_subagent_restored");
  auto records = restored ? history::restored_worker_records(*restored, parent_execution) : std::vector<Value>{};
  auto projects = history::claude_projects_folder(child_environment(entry));
  if (!projects || records.empty()) return;
  auto task = [](std::shared_ptr<CliRunner> owner, std::string folder, std::string root,
                 std::vector<Value> workers) -> boost::asio::awaitable<void> {
    auto reading = read_history(history::WorkerBackfillMode::Restore, std::move(folder), std::move(root),
                                std::move(workers));
    auto frames = co_await std::move(reading);
    auto delivering = deliver_backfill(std::move(frames), runner_sender(owner));
    co_await std::move(delivering);
  };
  base::async::spawn(runner->executor(), task(runner, *projects, entry.cli_session_id, std::move(records)),
                     history::kTarget);
}

}  // namespace app_lib::companion_core::cli_runner::transcript_backfill
