#pragma once
// Starting a worker backfill and delivering its frames: on the service's
// `native_subagent.reconcile` (for a root session not running here) and when a Claude runtime
// starts with restored sub-agents. The transcripts are read on the blocking pool
// (claude_transcripts.hpp); the frames are then sent in order, and a failed send drops the rest.
//
// Threading: every entry may be called from any runtime thread; each backfill is a task of its
// own that shares nothing with other backfills.
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "app_lib/companion_core/cli_runner/cli_login_env.hpp"
#include "app_lib/companion_core/cli_runner/native_liveness.hpp"
#include "app_lib/companion_core/cli_runner/runtime_registry.hpp"

namespace app_lib::companion_core::cli_runner {
class CliRunner;
}

namespace app_lib::companion_core::cli_runner::transcript_backfill {

using Value = nlohmann::json;

// Sends the frames in order; the first failed send ends the delivery with one info line.
boost::asio::awaitable<void> deliver_backfill(std::vector<Value> frames, native_liveness::FrameSender send);

// Whether the root session runs here: a live runtime, or a start waiting in the parked queue.
boost::asio::awaitable<bool> backfill_root_active(CliRunner& runner, std::string root);

// The reconcile task of one `native_subagent.reconcile` frame (`logins`: the saved extra Claude
// logins; null when the application keeps none).
boost::asio::awaitable<void> run_reconcile(std::shared_ptr<CliRunner> runner, Value request,
                                           std::shared_ptr<const cli_login_env::LoginFolders> logins);
// Spawns run_reconcile on the runner's executor.
void start_backfill(const std::shared_ptr<CliRunner>& runner, Value request,
                    std::shared_ptr<const cli_login_env::LoginFolders> logins = nullptr);

// Reads and delivers the restored workers of `entry` (called once, when its reader starts);
// nothing when the entry lists none or has no projects folder. Does not wait.
void start_restore_backfill(const std::shared_ptr<CliRunner>& runner, const RuntimeEntry& entry);

}  // namespace app_lib::companion_core::cli_runner::transcript_backfill
