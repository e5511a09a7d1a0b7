#pragma once
// Shared by the wait helpers of tests/peers: they take a timeout and throw WaitTimeout (which
// fails the running test with its message) instead of hanging.
#include <chrono>
#include <stdexcept>

namespace peers {

inline constexpr std::chrono::milliseconds kWaitTimeout{5000};

struct WaitTimeout : std::runtime_error {
  using std::runtime_error::runtime_error;
};

}  // namespace peers
