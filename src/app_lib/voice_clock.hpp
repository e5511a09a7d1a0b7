#pragma once
// The time of the voice threads (capture threads, worker readers and watchdogs, the adoption
// timer): monotonic instants, the system tick count in milliseconds, blocking sleeps and timed
// waits on a condition variable. The voice features run on plain threads, so this is the blocking
// counterpart of base::async::Clock.
//
// ManualVoiceClock is for tests: time moves only when the test advances it. A sleeper wakes once
// time has reached its deadline; a timed wait re-checks its condition at least every millisecond
// of real time, so a condition made true by another thread is seen without moving time.
//
// Threads: every method may be called from any thread.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>

namespace app_lib::voice_clock {

using Instant = std::chrono::steady_clock::time_point;
using Duration = std::chrono::steady_clock::duration;

class VoiceClock {
 public:
  virtual ~VoiceClock() = default;
  virtual Instant now() const = 0;
  // Milliseconds of the system tick count (the monotonic clock since boot here).
  virtual std::uint64_t tick_ms() const = 0;
  virtual void sleep_for(Duration d) = 0;
  // Waits on `cv` (with `lock` held on entry and exit) until `done` holds or `deadline` passes;
  // answers done().
  virtual bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, Instant deadline,
                          const std::function<bool()>& done) = 0;
};

class RealVoiceClock final : public VoiceClock {
 public:
  Instant now() const override;
  std::uint64_t tick_ms() const override;
  void sleep_for(Duration d) override;
  bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, Instant deadline,
                  const std::function<bool()>& done) override;
};

std::shared_ptr<VoiceClock> real_voice_clock();

class ManualVoiceClock final : public VoiceClock {
 public:
  // Monotonic time starts at `start`; the tick count at `start_tick_ms`.
  explicit ManualVoiceClock(Instant start = Instant{} + std::chrono::hours(1), std::uint64_t start_tick_ms = 1'000'000);
  Instant now() const override;
  std::uint64_t tick_ms() const override;
  void sleep_for(Duration d) override;
  bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, Instant deadline,
                  const std::function<bool()>& done) override;

  void advance(Duration d);
  // Threads asleep in sleep_for now.
  int sleepers() const;
  // Waits (in real time, at most `bound`) until `count` threads are asleep with a deadline still
  // ahead; false at the bound.
  bool wait_for_sleepers(int count, std::chrono::milliseconds bound = std::chrono::seconds(30)) const;
  // Advances by `step` at a time, each time after `sleepers` threads have gone to sleep, until
  // `total` has passed. False when the sleepers did not come within the bound.
  bool run_for(Duration total, Duration step, int sleepers = 1);

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  Instant now_;
  Instant start_;
  std::uint64_t start_tick_ms_;
  std::multiset<Instant> deadlines_;  // of the threads asleep
};

}  // namespace app_lib::voice_clock
