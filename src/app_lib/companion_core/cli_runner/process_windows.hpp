#pragma once
// The CLI job registry: one process-wide table, under one ordinary lock, from the process id of
// every agent child started in a job to that job and a handle (pidfd) of the child. A child
// placed here with spawn_in_job takes its job with it when kill_process_tree ends it; a child
// that exits on its own stays listed until the next sweep (reap_exited_jobs), which ends what it
// left running in its job. The sweep runs whenever a child is placed or a tree is ended.
//
// Any thread may call these. The lock is held only for the table's own changes and the sweep,
// never across a wait.
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

#include <boost/asio/awaitable.hpp>

namespace base::process {
class Child;
}

namespace app_lib::companion_core::cli_runner::process_windows {

inline constexpr std::string_view kLogTarget = "app_lib::companion_core::cli_runner::process_windows";

// Places a freshly started child in a new job with exactly these limit flags
// (base::process::kJobKillOnClose, optionally with kJobSilentBreakawayOk) and lists it. Each
// failure is logged ("job: could not create a job for pid <pid>: <error>", "job: could not open
// pid <pid> to watch it: <error>", "job: could not assign pid <pid>: <error>", "job: child exited
// before it could be tracked") and leaves the child running outside any job.
void spawn_in_job(base::process::Child& child, std::uint32_t limit_flags);

// Sweeps, takes the child's entry out, ends its job (every process in it), asks the child to
// end and waits for its exit. All errors are discarded.
boost::asio::awaitable<void> kill_process_tree(base::process::Child& child);

// The sweep: every listed child that has ended is dropped, and its job, when it still holds
// processes, is ended first (logged at info: "job: CLI <pid> exited leaving descendants;
// stopping them"). Returns how many entries were dropped.
std::size_t reap_exited_jobs();

// Whether a child of this id is listed (for tests and diagnostics).
bool is_tracked(pid_t pid);

}  // namespace app_lib::companion_core::cli_runner::process_windows
