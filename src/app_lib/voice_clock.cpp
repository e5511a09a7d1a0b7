#include "app_lib/voice_clock.hpp"

#include <time.h>

#include <thread>

namespace app_lib::voice_clock {

Instant RealVoiceClock::now() const { return std::chrono::steady_clock::now(); }

std::uint64_t RealVoiceClock::tick_ms() const {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000u + static_cast<std::uint64_t>(ts.tv_nsec) / 1'000'000u;
}

void RealVoiceClock::sleep_for(Duration d) { std::this_thread::sleep_for(d); }

bool RealVoiceClock::wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, Instant deadline,
                                const std::function<bool()>& done) {
  return cv.wait_until(lock, deadline, done);
}

std::shared_ptr<VoiceClock> real_voice_clock() {
  // Never destroyed: voice threads that outlive main still read the clock while the process exits.
  static const auto* clock = new std::shared_ptr<VoiceClock>(std::make_shared<RealVoiceClock>());
  return *clock;
}

ManualVoiceClock::ManualVoiceClock(Instant start, std::uint64_t start_tick_ms)
    : now_(start), start_(start), start_tick_ms_(start_tick_ms) {}

Instant ManualVoiceClock::now() const {
  std::lock_guard lock(mutex_);
  return now_;
}

std::uint64_t ManualVoiceClock::tick_ms() const {
  std::lock_guard lock(mutex_);
  return start_tick_ms_ +
         static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now_ - start_).count());
}

void ManualVoiceClock::sleep_for(Duration d) {
  std::unique_lock lock(mutex_);
  const Instant deadline = now_ + d;
  auto it = deadlines_.insert(deadline);
  changed_.notify_all();
  changed_.wait(lock, [&] { return now_ >= deadline; });
  deadlines_.erase(it);
  changed_.notify_all();
}

bool ManualVoiceClock::wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, Instant deadline,
                                  const std::function<bool()>& done) {
  while (!done()) {
    if (now() >= deadline) return done();
    cv.wait_for(lock, std::chrono::milliseconds(1));
  }
  return true;
}

void ManualVoiceClock::advance(Duration d) {
  std::lock_guard lock(mutex_);
  if (d.count() <= 0) return;
  now_ += d;
  changed_.notify_all();
}

int ManualVoiceClock::sleepers() const {
  std::lock_guard lock(mutex_);
  return static_cast<int>(deadlines_.size());
}

bool ManualVoiceClock::wait_for_sleepers(int count, std::chrono::milliseconds bound) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, bound, [&] {
    return std::distance(deadlines_.upper_bound(now_), deadlines_.end()) >= count;
  });
}

bool ManualVoiceClock::run_for(Duration total, Duration step, int sleepers) {
  for (Duration passed{}; passed < total; passed += step) {
    if (!wait_for_sleepers(sleepers)) return false;
    advance(step);
  }
  return true;
}

}  // namespace app_lib::voice_clock
