#pragma once
// The outcome of an operation that runs on another thread, read by the test's thread: written
// once, then published, so a test that polls `has_value()` reads the value only after it is
// complete. Read it only once `has_value()` is true.
#include <atomic>
#include <optional>
#include <utility>

namespace peers {

template <class T>
class Probe {
 public:
  void set(T value) {
    value_.emplace(std::move(value));
    done_.store(true, std::memory_order_release);
  }
  bool has_value() const { return done_.load(std::memory_order_acquire); }
  const T& value() const { return *value_; }
  const T& operator*() const { return *value_; }
  const T* operator->() const { return &*value_; }

 private:
  std::atomic<bool> done_{false};
  std::optional<T> value_;
};

}  // namespace peers
