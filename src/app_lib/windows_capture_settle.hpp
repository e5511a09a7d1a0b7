#pragma once
// The settled capture: before a capture, the region about to be captured is sampled at low
// resolution until it stops changing ("stable"), changes only a little and steadily ("ambient"),
// keeps changing steadily and a lot ("motion"), or the bound (at most 800 ms) is spent ("cap");
// the program's own windows are hidden for the whole wait and grab. The capture result carries
// the report under "settle". A caller may hand a preparation step that runs once after sampling
// and gives the request actually captured (and a `window` for the result): the window captures
// around foreground actions locate their window again there.
//
// Threads: `settled_capture_worker` and `sample_until_stable` block (the blocking pool; waits go
// through the desktop's clock, so the simulation runs them in virtual time); `wait_for_settle` is
// a task of the asynchronous runtime. A preparation step runs on the worker's thread, with the
// capture lock held.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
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
  std::string reason;  // "stable", "ambient", "motion", "cap" or "sample_failed"
  friend bool operator==(const SettleReport&, const SettleReport&) = default;
};
SettleReport settle_report(std::string reason, std::uint64_t ms, std::uint64_t samples);
nlohmann::json to_json(const SettleReport& report);

// What a preparation step yields: the request to capture and, optionally, the result's `window`.
struct PreparedCapture {
  nlohmann::json request;
  std::optional<nlohmann::json> window;
};
using PreparationStep = std::function<PreparedCapture()>;

struct SettledCaptureJob {
  std::vector<windows_displays::DisplayRecord> displays;
  std::chrono::steady_clock::time_point started;
  nlohmann::json request;
  std::uint64_t bound_ms = kMaxSettleMs;
  platform::desktop::Point cursor;
  PreparationStep prepare;  // empty: the request itself is captured
};

// The settle bound of a request: `settle.max_ms` when it is a non-negative integer, else 800.
std::uint64_t settle_bound(const nlohmann::json& request);

// The rectangle to sample, or none when there is nothing to sample (all displays, an unknown
// display, the cursor off every display, an incomplete or empty area).
std::optional<platform::desktop::Rect> sample_region(const std::vector<windows_displays::DisplayRecord>& displays,
                                                     std::optional<platform::desktop::Point> cursor,
                                                     const nlohmann::json& request);

// A grey thumbnail of at most 160 pixels on its longer side: one luma byte a pixel.
struct Sample {
  std::vector<std::uint8_t> grey;
  std::uint32_t width = 0, height = 0;
};
Sample thumbnail(const std::vector<std::uint8_t>& bgrx, std::uint32_t width, std::uint32_t height);
// The pair's changed fraction, and whether the pair is still.
struct Comparison {
  double changed = 0;
  bool still = false;
};
Comparison compare_samples(const Sample& previous, const Sample& current);

SettleReport sample_until_stable(platform::desktop::Desktop& desktop, std::chrono::steady_clock::time_point started,
                                 std::uint64_t max_ms, platform::desktop::Rect region);

std::expected<nlohmann::json, std::string> settled_capture_worker(platform::desktop::Desktop& desktop,
                                                                  SettledCaptureJob job);

boost::asio::awaitable<std::expected<nlohmann::json, std::string>> wait_for_settle(
    std::shared_ptr<platform::desktop::Desktop> desktop, nlohmann::json request, base::async::Clock& clock,
    PreparationStep prepare = {});

}  // namespace app_lib::windows_capture_settle
