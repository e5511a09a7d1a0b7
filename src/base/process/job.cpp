#include "base/process/job.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "base/log.hpp"

namespace base::process {

namespace {

int job_pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
int job_pidfd_signal(int pidfd, int sig) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}

// True once the process behind the pidfd has ended (readable pidfd).
bool job_pidfd_ended(int pidfd) {
  pollfd fd{pidfd, POLLIN, 0};
  int rc;
  do {
    rc = ::poll(&fd, 1, 0);
  } while (rc < 0 && errno == EINTR);
  return rc > 0;
}

}  // namespace

struct Job::State {
  std::uint32_t flags = 0;
  pid_t pid = -1;
  int pidfd = -1;
  unsigned long long start_time = 0;

  ~State() {
    if (pidfd >= 0) ::close(pidfd);
  }

  bool breakaway() const { return (flags & kJobSilentBreakawayOk) != 0; }

  // The group's id still names our group: the leader is the process we were given (alive or
  // unreaped), or it is gone. A process id cannot be handed out again while a group of that
  // number has members, so a different process under the id means our group is empty.
  bool group_is_ours() const {
    auto stat = read_proc_stat(pid);
    return !stat || stat->start_time == start_time;
  }
};

Job::Job(std::unique_ptr<State> state) : state_(std::move(state)) {}
Job::Job(Job&&) noexcept = default;

Job& Job::operator=(Job&& other) noexcept {
  if (this != &other) {
    if (state_) terminate();
    state_ = std::move(other.state_);
  }
  return *this;
}

Job::~Job() {
  if (state_ && (state_->flags & kJobKillOnClose)) terminate();
}

std::uint32_t Job::limit_flags() const { return state_->flags; }
bool Job::holds_descendants() const { return !state_->breakaway(); }

std::optional<pid_t> Job::pid() const {
  if (state_->pid < 0) return std::nullopt;
  return state_->pid;
}

std::expected<void, std::string> Job::assign(Child& child) {
  constexpr std::string_view kFailed = "AssignProcessToJobObject failed: ";
  if (state_->pid >= 0) return std::unexpected(std::string(kFailed) + os_error_text(EBUSY));
  const pid_t pid = child.pid();
  // An ended child that has not been reaped yet still names its group: what it left there is
  // the job's to end.
  auto stat = read_proc_stat(pid);
  if (!stat) return std::unexpected(std::string(kFailed) + os_error_text(ESRCH));
  // Without a group of its own the child's descendants cannot be told from this program's.
  if (!state_->breakaway() && stat->group != pid)
    return std::unexpected(std::string(kFailed) + "the process does not lead a process group of its own");
  const int pidfd = job_pidfd_open(pid);
  if (pidfd < 0) return std::unexpected(std::string(kFailed) + os_error_text(errno));
  state_->pid = pid;
  state_->pidfd = pidfd;
  state_->start_time = stat->start_time;
  child.set_kill_reach(state_->breakaway() ? KillReach::Process : KillReach::Group);
  return {};
}

void Job::terminate() {
  if (!state_ || state_->pid < 0) return;
  int rc = 0;
  if (state_->breakaway()) {
    rc = job_pidfd_signal(state_->pidfd, SIGKILL);
  } else {
    if (!state_->group_is_ours()) return;
    rc = ::kill(-state_->pid, SIGKILL);
  }
  // ESRCH: everything in the job has ended already.
  if (rc != 0 && errno != ESRCH)
    log::warn(kJobLogTarget, "job: TerminateJobObject failed: {}", os_error_text(errno));
}

std::uint32_t Job::active_process_count() const {
  if (state_->pid < 0) return 0;
  if (state_->breakaway()) return job_pidfd_ended(state_->pidfd) ? 0 : 1;
  if (!state_->group_is_ours()) return 0;
  // A group with no process left at all needs no scan of every process of the system.
  if (::kill(-state_->pid, 0) != 0 && errno == ESRCH) return 0;
  std::uint32_t count = 0;
  std::error_code ec;
  std::filesystem::directory_iterator it("/proc", ec);
  if (ec) {
    log::warn(kJobLogTarget, "job: QueryInformationJobObject failed: {}", os_error_text(ec.value()));
    return 1;
  }
  for (std::filesystem::directory_iterator end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    auto stat = read_proc_stat(static_cast<pid_t>(std::stol(name)));
    if (stat && stat->group == state_->pid && stat->state != 'Z' && stat->state != 'X') ++count;
  }
  return count;
}

std::expected<Job, std::string> create_job(std::uint32_t limit_flags) {
  if ((limit_flags & ~(kJobKillOnClose | kJobSilentBreakawayOk)) != 0 || !(limit_flags & kJobKillOnClose))
    return std::unexpected("SetInformationJobObject failed: " + os_error_text(EINVAL));
  auto state = std::make_unique<Job::State>();
  state->flags = limit_flags;
  return Job(std::move(state));
}

std::expected<Job, std::string> kill_on_close_job() { return create_job(kJobKillOnClose); }

std::expected<Job, std::string> kill_on_close_job_allow_breakaway() {
  return create_job(kJobKillOnClose | kJobSilentBreakawayOk);
}

}  // namespace base::process
