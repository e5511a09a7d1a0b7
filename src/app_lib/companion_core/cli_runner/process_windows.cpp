#include "app_lib/companion_core/cli_runner/process_windows.hpp"

#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "base/log.hpp"
#include "base/process/job.hpp"
#include "base/process/process.hpp"

namespace app_lib::companion_core::cli_runner::process_windows {

namespace {

namespace bp = base::process;

// A descriptor that tells when the child has ended, without reaping it.
class WatchHandle {
 public:
  explicit WatchHandle(int fd) : fd_(fd) {}
  WatchHandle(WatchHandle&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  WatchHandle& operator=(WatchHandle&&) = delete;
  ~WatchHandle() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ended() const {
    pollfd fd{fd_, POLLIN, 0};
    int rc;
    do {
      rc = ::poll(&fd, 1, 0);
    } while (rc < 0 && errno == EINTR);
    return rc != 0;  // readable, or the handle cannot be asked: treat as ended
  }

 private:
  int fd_;
};

struct CliJobEntry {
  bp::Job job;
  WatchHandle process;
};

struct CliJobRegistry {
  std::mutex mutex;
  std::map<pid_t, CliJobEntry> entries;
};

CliJobRegistry& cli_job_registry() {
  static CliJobRegistry* registry = new CliJobRegistry();  // lives to the program's end
  return *registry;
}

// Caller holds the registry's lock. The dropped entries are handed back so that their jobs are
// closed after the lock is released.
std::vector<CliJobEntry> reap_exited_jobs_locked(CliJobRegistry& registry) {
  std::vector<CliJobEntry> dropped;
  for (auto it = registry.entries.begin(); it != registry.entries.end();) {
    if (!it->second.process.ended()) {
      ++it;
      continue;
    }
    if (it->second.job.active_process_count() > 0) {
      base::log::info(kLogTarget, "job: CLI {} exited leaving descendants; stopping them", it->first);
      it->second.job.terminate();
    }
    dropped.push_back(std::move(it->second));
    it = registry.entries.erase(it);
  }
  return dropped;
}

}  // namespace

void spawn_in_job(bp::Child& child, std::uint32_t limit_flags) {
  const pid_t pid = child.pid();
  if (pid <= 0) {
    base::log::warn(kLogTarget, "job: child exited before it could be tracked");
    return;
  }
  auto job = bp::create_job(limit_flags);
  if (!job) {
    base::log::warn(kLogTarget, "job: could not create a job for pid {}: {}", pid, job.error());
    return;
  }
  const int watch = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (watch < 0) {
    base::log::warn(kLogTarget, "job: could not open pid {} to watch it: {}", pid, bp::os_error_text(errno));
    return;
  }
  WatchHandle handle(watch);
  if (auto assigned = job->assign(child); !assigned) {
    base::log::warn(kLogTarget, "job: could not assign pid {}: {}", pid, assigned.error());
    return;
  }
  auto& registry = cli_job_registry();
  std::vector<CliJobEntry> dropped;
  std::optional<CliJobEntry> replaced;
  {
    std::lock_guard lock(registry.mutex);
    dropped = reap_exited_jobs_locked(registry);
    auto it = registry.entries.find(pid);
    if (it != registry.entries.end()) {
      replaced.emplace(std::move(it->second));
      registry.entries.erase(it);
    }
    registry.entries.emplace(pid, CliJobEntry{std::move(*job), std::move(handle)});
  }
}

boost::asio::awaitable<void> kill_process_tree(bp::Child& child) {
  auto& registry = cli_job_registry();
  std::vector<CliJobEntry> dropped;
  std::optional<CliJobEntry> entry;
  {
    std::lock_guard lock(registry.mutex);
    dropped = reap_exited_jobs_locked(registry);
    auto it = registry.entries.find(child.pid());
    if (it != registry.entries.end()) {
      entry.emplace(std::move(it->second));
      registry.entries.erase(it);
    }
  }
  if (entry) entry->job.terminate();
  if (child.kill()) {
    try {
      (void)co_await child.wait();
    } catch (...) {
    }
  }
  entry.reset();
}

std::size_t reap_exited_jobs() {
  auto& registry = cli_job_registry();
  std::vector<CliJobEntry> dropped;
  {
    std::lock_guard lock(registry.mutex);
    dropped = reap_exited_jobs_locked(registry);
  }
  return dropped.size();
}

bool is_tracked(pid_t pid) {
  auto& registry = cli_job_registry();
  std::lock_guard lock(registry.mutex);
  return registry.entries.contains(pid);
}

}  // namespace app_lib::companion_core::cli_runner::process_windows
