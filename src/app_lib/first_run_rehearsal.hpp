#pragma once
// The first-run rehearsal bookkeeping: the displays chosen for the account and review steps,
// four counters and three flags, under one mutex. `enabled` is not stored: it is
// `generation != 0`.
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>

namespace app_lib::first_run_rehearsal {

struct RehearsalValues {
  std::uint64_t revision = 0;
  std::uint64_t generation = 0;
  std::uint64_t dismissed = 0;
  bool brand_completed = false;
  std::optional<std::uint32_t> account_display_id;
  bool review_requested = false;
  std::optional<std::uint32_t> review_display_id;
  bool review_error = false;
  std::uint64_t review_attempt = 0;
  bool operator==(const RehearsalValues&) const = default;
};

class FirstRunRehearsal {
 public:
  RehearsalValues snapshot() const;
  // Changes the values under the lock; the change must not call back into this state.
  void update(const std::function<void(RehearsalValues&)>& change);

 private:
  mutable std::mutex m_;
  RehearsalValues v_;
};

}  // namespace app_lib::first_run_rehearsal
