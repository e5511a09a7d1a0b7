#pragma once
// The job-object stand-in: one job per child process, never one for the whole program.
//
// A child started by spawn() leads a process group of its own, and everything it starts joins
// that group. A job bound to such a child ends, when it is closed (destroyed) or terminated:
//   - kKillOnClose: the whole group, so the child and every descendant still in its group;
//   - kKillOnClose | kSilentBreakawayOk: the child alone; what it started runs on.
// The parent-death signal spawn() sets ends the child with this program in either case.
//
//   auto job = base::process::kill_on_close_job();
//   if (job && job->assign(child)) registry.keep(std::move(*job));   // ... later:
//   job->terminate();                      // or let it go: closing ends what it holds
//
// A Job may be used from any thread while its owner holds it (it takes no lock: the owner
// assigns once, any thread may then terminate or count). Processes that leave the group on their
// own (setsid, setpgid) are not reached, as a process that breaks away from a job is not.
#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "base/process/process.hpp"

namespace base::process {

inline constexpr std::uint32_t kJobKillOnClose = 0x2000;
inline constexpr std::uint32_t kJobSilentBreakawayOk = 0x1000;
inline constexpr std::string_view kJobLogTarget = "app_lib::windows_job_object";

class Job {
 public:
  Job(Job&&) noexcept;
  Job& operator=(Job&&) noexcept;
  // Closing the job: with kill-on-close, ends what it holds (terminate()).
  ~Job();

  std::uint32_t limit_flags() const;
  // True when processes the child starts stay in the job (no silent breakaway).
  bool holds_descendants() const;
  // The assigned process, if any.
  std::optional<pid_t> pid() const;

  // Binds the child to the job (once). With silent breakaway the child's own kill, reaping and
  // destruction are narrowed to the child alone, so dropping it leaves its descendants running.
  // Fails when a job that holds descendants is given a child without a group of its own, when
  // the job already holds a process, or when the child has already been reaped.
  std::expected<void, std::string> assign(Child& child);

  // SIGKILL to every process in the job (the stand-in for ending them with exit code 1). A job
  // whose processes have all ended changes nothing. Failures are logged as warnings
  // ("job: TerminateJobObject failed: <error>").
  void terminate();

  // How many processes of the job still run (ended-but-unreaped ones do not count). When the
  // process table cannot be read: a warning ("job: QueryInformationJobObject failed: <error>")
  // and 1, so a caller that ends populated jobs ends this one.
  std::uint32_t active_process_count() const;

 private:
  friend std::expected<Job, std::string> create_job(std::uint32_t limit_flags);
  struct State;
  explicit Job(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// A job with exactly these limit flags: kJobKillOnClose, optionally with kJobSilentBreakawayOk.
// Any other bit is refused ("SetInformationJobObject failed: Invalid argument (os error 22)").
std::expected<Job, std::string> create_job(std::uint32_t limit_flags);
// create_job(0x2000): the child takes its whole process tree with it.
std::expected<Job, std::string> kill_on_close_job();
// create_job(0x3000): only the child itself ends with the job.
std::expected<Job, std::string> kill_on_close_job_allow_breakaway();

}  // namespace base::process
