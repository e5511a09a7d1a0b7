#pragma once
// Records every log record written while it is alive (it installs itself as the log sink).
#include <algorithm>
#include <memory>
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
  // The sink holds the records too: a thread that took the sink before this capture ended may
  // still write one after it.
  LogCapture() {
    base::log::set_sink([state = state_](const base::log::Record& r) {
      std::lock_guard lock(state->mutex);
      state->records.push_back({r.level, std::string(r.target), std::string(r.message)});
    });
  }
  ~LogCapture() { base::log::set_sink({}); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<Logged> records() const {
    std::lock_guard lock(state_->mutex);
    return state_->records;
  }
  bool has(base::log::Level level, std::string_view target, std::string_view message) const {
    std::lock_guard lock(state_->mutex);
    const auto& records = state_->records;
    return std::any_of(records.begin(), records.end(), [&](const Logged& l) {
      return l.level == level && l.target == target && l.message == message;
    });
  }
  int count(std::string_view message) const {
    std::lock_guard lock(state_->mutex);
    const auto& records = state_->records;
    return static_cast<int>(
        std::count_if(records.begin(), records.end(), [&](const Logged& l) { return l.message == message; }));
  }

 private:
  struct State {
    std::mutex mutex;
    std::vector<Logged> records;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace peers
