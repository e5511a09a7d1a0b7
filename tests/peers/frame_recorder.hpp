#pragma once
// A frame sink for runner and transport tests: keeps every frame sent, in order, safe to send to
// from any runtime thread while the test reads.
#include <chrono>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "peers/wait.hpp"

namespace peers {

class FrameRecorder {
 public:
  using json = nlohmann::json;

  // A sink for CliRunnerOptions::send and the transports.
  auto sink() {
    return [this](json frame) -> boost::asio::awaitable<void> {
      {
        std::lock_guard lock(mutex_);
        frames_.push_back(std::move(frame));
      }
      co_return;
    };
  }
  std::vector<json> all() const {
    std::lock_guard lock(mutex_);
    return frames_;
  }
  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return frames_.size();
  }
  std::vector<std::string> types() const {
    std::vector<std::string> out;
    for (const auto& f : all()) out.push_back(f.value("type", ""));
    return out;
  }
  // Every frame of one type, in order.
  std::vector<json> of_type(std::string_view type) const {
    std::vector<json> out;
    for (const auto& f : all())
      if (f.value("type", "") == type) out.push_back(f);
    return out;
  }
  // Waits until `count` frames of the type were sent; throws WaitTimeout after kWaitTimeout.
  std::vector<json> wait_for_type(std::string_view type, std::size_t count = 1) const {
    const auto deadline = std::chrono::steady_clock::now() + kWaitTimeout;
    for (;;) {
      auto hits = of_type(type);
      if (hits.size() >= count) return hits;
      if (std::chrono::steady_clock::now() > deadline) throw WaitTimeout("no frame " + std::string(type));
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }

 private:
  mutable std::mutex mutex_;
  std::vector<json> frames_;
};

}  // namespace peers
