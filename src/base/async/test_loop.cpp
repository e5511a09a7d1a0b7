#include "base/async/test_loop.hpp"

namespace base::async {

TestLoop::TestLoop() : io_(1) {
  clock_.set_settle([this] { drain(); });
}

TestLoop::~TestLoop() { clock_.set_settle({}); }

std::size_t TestLoop::drain() {
  std::size_t total = 0;
  for (;;) {
    io_.restart();
    std::size_t n = io_.poll();
    total += n;
    if (n == 0) return total;
  }
}

void TestLoop::advance(Clock::Duration d) {
  drain();
  clock_.advance(d);
  drain();
}

void TestLoop::run_until(const std::function<bool()>& done) {
  drain();
  while (!done()) {
    io_.restart();
    if (io_.run_one() == 0) {
      // Nothing left to wait for (a manual-clock sleep, say): advancing is the test's job.
      if (!done()) throw std::logic_error("TestLoop::run: the task waits on nothing that can complete");
    }
  }
  drain();
}

bool TestLoop::pump_until(const std::function<bool()>& done, std::chrono::steady_clock::duration limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  drain();
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    io_.restart();
    io_.run_one_for(std::chrono::milliseconds(2));
  }
  drain();
  return true;
}

}  // namespace base::async
