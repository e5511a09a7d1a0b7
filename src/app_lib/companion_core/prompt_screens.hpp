#pragma once
// The displays that the web UI showed for an execution's prompt, kept per execution so that the
// execution's desktop actions can map image points back to the screen.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/json/read.hpp"

namespace base::async {
class Clock;
}

namespace app_lib::companion_core::prompt_screens {

// One display as the web UI saw it (camelCase keys; array form: the eleven values in order).
struct PromptScreen {
  std::uint32_t index = 0;
  std::uint32_t display_id = 0;
  double scale_factor = 0;
  double origin_x = 0;
  double origin_y = 0;
  std::optional<double> width_points;
  std::optional<double> height_points;
  double width_px = 0;
  double height_px = 0;
  double scaled_width = 0;
  double scaled_height = 0;
  bool operator==(const PromptScreen&) const = default;
};
void json_read(const base::json::Node& node, PromptScreen& out);
void json_write(base::json::Ordered& out, const PromptScreen& value);

struct PromptScreenEntry {
  std::vector<PromptScreen> screens;
  std::chrono::steady_clock::time_point registered_at;
  std::uint64_t sequence = 0;  // order of registration, for entries registered at the same instant
};

// Managed state: execution id -> the screens registered for it. Readers and writers hold
// `mutex` while they use `entries`; `clock` gives the registration time.
class PromptScreenRegistry {
 public:
  static constexpr std::chrono::seconds kMaxAge{600};
  static constexpr std::size_t kMaxEntries = 32;

  PromptScreenRegistry();  // on the real clock
  explicit PromptScreenRegistry(const base::async::Clock& clock);

  const base::async::Clock& clock() const { return *clock_; }

  // Under the lock: drops entries older than 600 s (one exactly 600 s old stays), stores the
  // screens under the id with the current time (replacing an entry of that id), then evicts
  // the oldest while more than 32 remain.
  void store(const std::string& execution_id, std::vector<PromptScreen> screens);

  // A copy of the screens registered for the execution.
  std::optional<std::vector<PromptScreen>> screens_for(const std::string& execution_id) const;
  std::vector<std::string> execution_ids() const;  // ascending

  mutable std::mutex mutex;
  std::map<std::string, PromptScreenEntry> entries;

 private:
  const base::async::Clock* clock_;
  std::uint64_t next_sequence_ = 0;
};

}  // namespace app_lib::companion_core::prompt_screens
