#pragma once
// Shared by the wait helpers of tests/peers: they take a timeout and throw WaitTimeout (which
// fails the running test with its message) instead of hanging.
#include <chrono>
#include <stdexcept>

namespace peers {

// Only a bound against hanging: a wait that is met returns at once, so the bound is generous
// enough to hold on a loaded machine running sanitized builds side by side.
inline constexpr std::chrono::milliseconds kWaitTimeout{30000};

struct WaitTimeout : std::runtime_error {
  using std::runtime_error::runtime_error;
};

}  // namespace peers
