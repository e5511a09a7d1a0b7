#pragma once
// Records every log record written while it is alive (it installs itself as the log sink).
#include <algorithm>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.hpp"

namespace peers {

struct Logged {
  base::log::Level level;
  std::string target;
  std::string message;
};

class LogCapture {
 public:
  LogCapture() {
    base::log::set_sink([this](const base::log::Record& r) {
      std::lock_guard lock(mutex_);
      records_.push_back({r.level, std::string(r.target), std::string(r.message)});
    });
  }
  ~LogCapture() { base::log::set_sink({}); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<Logged> records() const {
    std::lock_guard lock(mutex_);
    return records_;
  }
  bool has(base::log::Level level, std::string_view target, std::string_view message) const {
    std::lock_guard lock(mutex_);
    return std::any_of(records_.begin(), records_.end(), [&](const Logged& l) {
      return l.level == level && l.target == target && l.message == message;
    });
  }
  int count(std::string_view message) const {
    std::lock_guard lock(mutex_);
    return static_cast<int>(
        std::count_if(records_.begin(), records_.end(), [&](const Logged& l) { return l.message == message; }));
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Logged> records_;
};

}  // namespace peers
