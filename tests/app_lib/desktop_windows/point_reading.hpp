#pragma once
// What the tests of readings under a point share: an element of a simulated tree, a wait for
// another thread's progress, and a gate that holds a reading's first call until the test opens it.
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "platform/desktop/simulated_tree.hpp"
#include "peers/wait.hpp"

namespace point_reading {

// An element of the control type and name with its box; no patterns.
inline platform::desktop::ElementProperties element(int type, std::optional<std::string> name,
                                                    platform::desktop::BoxD box) {
  platform::desktop::ElementProperties p;
  p.control_type = type;
  p.name = std::move(name);
  p.bounds = box;
  p.invoke = false;
  p.value_pattern = false;
  return p;
}

// Waits for another thread's progress (never for time to pass): false after the peers' bound.
inline bool until(const std::function<bool()>& condition) {
  const auto give_up = std::chrono::steady_clock::now() + peers::kWaitTimeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::yield();
  }
  return true;
}

// Holds the first call of the tree's readers until `open`; the reading outlives the test's scope.
struct Gate {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> held{false};
  void open() { release.set_value(); }
};
inline std::shared_ptr<Gate> hold_first_call(platform::desktop::SimulatedTree& tree) {
  auto gate = std::make_shared<Gate>();
  tree.on_call([gate] {
    if (!gate->held.exchange(true)) gate->released.wait();
  });
  return gate;
}

}  // namespace point_reading
