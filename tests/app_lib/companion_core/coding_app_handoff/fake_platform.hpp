#pragma once
// A coding-app platform whose answers a test sets, recording the links opened and when.
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "app_lib/companion_core/coding_app_handoff_platform.hpp"
#include "app_lib/companion_core/coding_app_handoff_processor.hpp"
#include "base/async/clock.hpp"

namespace handoff_fakes {

using app_lib::companion_core::coding_app_handoff::CodingApp;
using app_lib::companion_core::coding_app_handoff::ForegroundSnapshot;

struct Opened {
  std::string link;
  base::async::Clock::TimePoint at;
};

class FakePlatform final : public app_lib::companion_core::coding_app_handoff::CodingAppPlatform {
 public:
  explicit FakePlatform(const base::async::Clock& clock) : clock_(clock) {}

  std::set<CodingApp> running;
  std::set<CodingApp> front;
  std::uint32_t idle = 60'000;
  ForegroundSnapshot snapshot;
  std::set<std::string> failing_links;
  bool waited = true;
  std::string restore_error;
  bool throw_on_probe = false;
  std::vector<ForegroundSnapshot> restored;
  // An app that comes to the front when one of its links opens.
  std::optional<CodingApp> opens_into;

  std::vector<Opened> opened() const {
    std::lock_guard lock(mutex_);
    return opened_;
  }
  // Waits (real time, for tests on the multi-threaded runtime) until `count` links opened.
  bool wait_for_opened(std::size_t count, std::chrono::seconds limit) {
    std::unique_lock lock(mutex_);
    return opened_cv_.wait_for(lock, limit, [&] { return opened_.size() >= count; });
  }
  std::vector<std::string> links() const {
    std::vector<std::string> out;
    for (auto& o : opened()) out.push_back(o.link);
    return out;
  }

  bool is_running(CodingApp app) override {
    if (throw_on_probe) throw std::runtime_error("probe failed");
    return running.contains(app);
  }
  bool is_frontmost(CodingApp app) override { return front.contains(app); }
  std::uint32_t idle_ms() override { return idle; }
  ForegroundSnapshot foreground_snapshot(CodingApp) override { return snapshot; }
  std::expected<void, std::string> open_link(const std::string& link) override {
    std::lock_guard lock(mutex_);
    opened_.push_back({link, clock_.now()});
    opened_cv_.notify_all();
    if (opens_into) front.insert(*opens_into);
    if (failing_links.contains(link)) return std::unexpected("no handler");
    return {};
  }
  bool wait_until_frontmost(CodingApp) override { return waited; }
  std::expected<void, std::string> restore_foreground(const ForegroundSnapshot& s) override {
    restored.push_back(s);
    if (!restore_error.empty()) return std::unexpected(restore_error);
    return {};
  }

 private:
  const base::async::Clock& clock_;
  mutable std::mutex mutex_;
  std::condition_variable opened_cv_;
  std::vector<Opened> opened_;
};

// Runs blocking jobs inline (the manual clock never moves inside them).
inline app_lib::companion_core::coding_app_handoff_processor::BlockingRunner inline_runner() {
  return [](std::function<void()> job) -> boost::asio::awaitable<void> {
    job();
    co_return;
  };
}

}  // namespace handoff_fakes
