#pragma once
// The settled screenshot: before the capture, the watched rectangle is sampled until the picture
// stops changing (or the bound, at most 800 ms, is spent), with the program's windows excluded
// for the whole span; the capture then carries the settle report under "settle".
//
// Threads: `settled_capture_worker` and `sample_until_stable` block (the blocking pool; waits go
// through the desktop's clock, so the simulation runs them in virtual time); `wait_for_settle` is
// a task of the asynchronous runtime.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app_lib/windows_displays.hpp"
#include "base/async/clock.hpp"
#include "platform/desktop/desktop.hpp"

namespace app_lib::windows_capture_settle {

inline constexpr std::uint64_t kMaxSettleMs = 800;

struct SettleReport {
  bool settled = false;
  std::uint64_t ms = 0;
  std::uint64_t samples = 0;
  std::string reason;  // "stable", "ambient", "cap" or "sample_failed"
};
nlohmann::json to_json(const SettleReport& report);

struct SettledCaptureJob {
  std::vector<windows_displays::DisplayRecord> displays;
  std::chrono::steady_clock::time_point started;
  nlohmann::json request;
  std::uint64_t bound_ms = kMaxSettleMs;
  platform::desktop::Point cursor;
};

// The settle bound of a request: `settle.max_ms` when it is a non-negative integer, else 800.
std::uint64_t settle_bound(const nlohmann::json& request);

// The rectangle to watch (x, y, width, height), or none when there is nothing to watch.
std::optional<platform::desktop::Rect> capture_request(const std::vector<windows_displays::DisplayRecord>& displays,
                                                       std::optional<platform::desktop::Point> cursor,
                                                       const nlohmann::json& request);

SettleReport sample_until_stable(platform::desktop::Desktop& desktop, std::chrono::steady_clock::time_point started,
                                 std::uint64_t bound_ms, platform::desktop::Rect area);

std::expected<nlohmann::json, std::string> settled_capture_worker(platform::desktop::Desktop& desktop,
                                                                  SettledCaptureJob job);

boost::asio::awaitable<std::expected<nlohmann::json, std::string>> wait_for_settle(
    std::shared_ptr<platform::desktop::Desktop> desktop, nlohmann::json request, base::async::Clock& clock);

}  // namespace app_lib::windows_capture_settle
