#pragma once
// Shared by the wait helpers of tests/peers: they take a timeout and throw WaitTimeout (which
// fails the running test with its message) instead of hanging.
#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

namespace peers {

// Only a bound against hanging: a wait that is met returns at once, so the bound is generous
// enough to hold on a loaded machine running sanitized builds side by side.
inline constexpr std::chrono::milliseconds kWaitTimeout{30000};

struct WaitTimeout : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// For peers that give no signal of their own (a real desktop, a sound server): polls every
// `every` until the condition holds (true) or `limit` passes (false, after one last look).
inline bool poll_until(const std::function<bool()>& condition, std::chrono::milliseconds limit,
                       std::chrono::milliseconds every = std::chrono::milliseconds(100)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return condition();
    std::this_thread::sleep_for(every);
  }
  return true;
}

// Polls until the condition holds; when `limit` passes first, throws WaitTimeout with `what`,
// which fails the running test with that message. For waits on the test's own thread.
inline void wait_until(const std::function<bool()>& condition, std::string_view what,
                       std::chrono::milliseconds limit = kWaitTimeout,
                       std::chrono::milliseconds every = std::chrono::milliseconds(1)) {
  if (!poll_until(condition, limit, every)) throw WaitTimeout("gave up waiting: " + std::string(what));
}

}  // namespace peers
