#pragma once
// Watching processes that are not the test's own children (grandchildren of a child): whether
// one has ended or is about to (a SIGKILL already pending or being delivered), without sleeping.
#include <poll.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>

#include "peers/wait.hpp"

namespace peers {

class ProcessWatch {
 public:
  explicit ProcessWatch(pid_t pid) : pid_(pid), fd_(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))) {}
  ~ProcessWatch() {
    if (fd_ >= 0) ::close(fd_);
  }
  ProcessWatch(const ProcessWatch&) = delete;
  ProcessWatch& operator=(const ProcessWatch&) = delete;

  bool valid() const { return fd_ >= 0; }
  pid_t pid() const { return pid_; }

  // Waits for the process's exit (the real event; the bound only keeps a fault from hanging).
  bool ended(std::chrono::milliseconds bound = kWaitTimeout) const {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(bound.count())) == 1;
  }

  // True while the process runs and nothing has doomed it: not ended, not exiting, and no
  // SIGKILL pending for it. Sound right after a kill of its group: the signal is queued for
  // every member at once, so a member it reached shows it here.
  bool running_undoomed() const {
    if (ended(std::chrono::milliseconds(0))) return false;
    std::ifstream stat("/proc/" + std::to_string(pid_) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return false;
    std::istringstream fields(line.substr(line.rfind(')') + 1));
    std::string state, skip;
    unsigned long flags = 0;
    fields >> state;
    for (int i = 0; i < 5; ++i) fields >> skip;
    fields >> flags;
    constexpr unsigned long kExiting = 0x4;  // PF_EXITING
    if (state == "Z" || state == "X" || (flags & kExiting)) return false;
    std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
    constexpr std::uint64_t kKillBit = 1ULL << (9 - 1);
    while (std::getline(status, line)) {
      if (line.rfind("SigPnd:", 0) == 0 || line.rfind("ShdPnd:", 0) == 0) {
        if (std::stoull(line.substr(7), nullptr, 16) & kKillBit) return false;
      }
    }
    return true;
  }

 private:
  pid_t pid_;
  int fd_;
};

}  // namespace peers
