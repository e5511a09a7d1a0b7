#include "app_lib/windows_capture_settle.hpp"

#include <algorithm>
#include <cstdlib>

#include "app_lib/windows_capture_exclusion.hpp"
#include "app_lib/windows_capture_ocr.hpp"
#include "app_lib/windows_screenshot.hpp"
#include "base/async/runtime.hpp"
#include "platform/media/scale.hpp"

namespace app_lib::windows_capture_settle {

namespace {

using platform::desktop::Point;
using platform::desktop::Rect;
using Ms = std::chrono::milliseconds;

constexpr Ms kSamplePause{80};
// A pixel "changed" when its grey level moved more than this.
constexpr int kChangeLevel = 8;
// Changes on at most this share of the pixels (a caret, a spinner) count as ambient.
constexpr double kAmbientShare = 0.005;

std::vector<std::uint8_t> grey_sample(const screenshot_encoding::CapturedImage& image) {
  auto [w, h] = screenshot_encoding::fit_to_dimension(image.width, image.height, 160);
  auto small = platform::media::scale_pixels(image.pixels.data(), image.width, image.height,
                                             std::size_t{image.width} * 4, w, h);
  std::vector<std::uint8_t> grey(std::size_t{w} * h);
  for (std::size_t i = 0; i < grey.size(); ++i) {
    const std::uint8_t* p = &small[i * 4];
    grey[i] = static_cast<std::uint8_t>((p[0] * 29u + p[1] * 150u + p[2] * 77u) >> 8);
  }
  return grey;
}

double changed_share(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b) {
  if (a.size() != b.size() || a.empty()) return 1.0;
  std::size_t changed = 0;
  for (std::size_t i = 0; i < a.size(); ++i) changed += std::abs(int{a[i]} - int{b[i]}) > kChangeLevel ? 1 : 0;
  return static_cast<double>(changed) / static_cast<double>(a.size());
}

}  // namespace

nlohmann::json to_json(const SettleReport& r) {
  return nlohmann::json{{"settled", r.settled}, {"ms", r.ms}, {"samples", r.samples}, {"reason", r.reason}};
}

std::uint64_t settle_bound(const nlohmann::json& request) {
  if (!request.is_object()) return kMaxSettleMs;
  auto it = request.find("settle");
  if (it == request.end() || !it->is_object()) return kMaxSettleMs;
  auto max = it->find("max_ms");
  if (max == it->end()) return kMaxSettleMs;
  if (max->is_number_unsigned()) return max->get<std::uint64_t>();
  if (max->is_number_integer() && max->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(max->get<std::int64_t>());
  return kMaxSettleMs;
}

std::optional<Rect> capture_request(const std::vector<windows_displays::DisplayRecord>& displays,
                                    std::optional<Point> cursor, const nlohmann::json& request) {
  auto whole = [](const windows_displays::DisplayRecord& d) { return Rect{d.x, d.y, d.x + d.width, d.y + d.height}; };
  const std::string cmd = request.is_object() && request.contains("cmd") && request["cmd"].is_string()
                              ? request["cmd"].get<std::string>()
                              : std::string();
  const std::string scope = request.is_object() && request.contains("scope") && request["scope"].is_string()
                                ? request["scope"].get<std::string>()
                                : std::string();
  if (cmd == "screenshot" && scope == "cursor_screen") {
    if (!cursor) return std::nullopt;
    for (const auto& d : displays) {
      if (cursor->x >= d.x && cursor->x < d.x + d.width && cursor->y >= d.y && cursor->y < d.y + d.height) return whole(d);
    }
    return std::nullopt;
  }
  auto id = windows_screenshot::read_display_id(request);
  if (!id) return std::nullopt;
  auto it = std::ranges::find(displays, *id, &windows_displays::DisplayRecord::id);
  if (it == displays.end()) return std::nullopt;
  if (cmd != "screenshot_area") return whole(*it);
  std::optional<std::int32_t> v[4];
  const char* keys[4] = {"x", "y", "width", "height"};
  for (int i = 0; i < 4; ++i) {
    if (!request.contains(keys[i])) return std::nullopt;
    v[i] = windows_screenshot::read_i32(request[keys[i]]);
    if (!v[i]) return std::nullopt;
  }
  auto clipped = windows_screenshot::clip_to_display(*it, *v[0], *v[1], *v[2], *v[3]);
  if (!clipped) return std::nullopt;
  return Rect{clipped->x, clipped->y, clipped->x + clipped->width, clipped->y + clipped->height};
}

SettleReport sample_until_stable(platform::desktop::Desktop& desktop, std::chrono::steady_clock::time_point started,
                                 std::uint64_t bound_ms, Rect area) {
  const Ms bound(std::min(bound_ms, kMaxSettleMs));
  SettleReport report;
  auto spent = [&] { return std::chrono::duration_cast<Ms>(desktop.now() - started); };
  std::vector<std::uint8_t> previous;
  int ambient_pairs = 0;
  for (;;) {
    auto image = windows_capture_exclusion::grab_screen_pixels(desktop, area.left, area.top, area.right - area.left,
                                                               area.bottom - area.top);
    if (!image) {
      report.reason = "sample_failed";
      break;
    }
    ++report.samples;
    auto grey = grey_sample(*image);
    if (!previous.empty()) {
      const double share = changed_share(previous, grey);
      if (share == 0.0) {
        report.reason = "stable";
        break;
      }
      ambient_pairs = share <= kAmbientShare ? ambient_pairs + 1 : 0;
      if (ambient_pairs >= 2) {
        report.reason = "ambient";
        break;
      }
    }
    previous = std::move(grey);
    if (spent() + kSamplePause > bound) {
      report.reason = "cap";
      break;
    }
    desktop.sleep_for(kSamplePause);
  }
  report.ms = static_cast<std::uint64_t>(std::max<std::int64_t>(0, spent().count()));
  report.settled = report.reason == "stable" || report.reason == "ambient";
  return report;
}

std::expected<nlohmann::json, std::string> settled_capture_worker(platform::desktop::Desktop& desktop,
                                                                  SettledCaptureJob job) {
  std::expected<std::vector<screenshot_encoding::CapturedImage>, std::string> images;
  SettleReport report;
  std::expected<windows_screenshot::CapturePlan, std::string> plan;
  {
    auto guard = windows_capture_exclusion::exclude_own_windows(false);
    if (auto area = capture_request(job.displays, desktop.cursor_position(), job.request)) {
      report = sample_until_stable(desktop, job.started, job.bound_ms, *area);
    } else {
      report = SettleReport{false, 0, 0, "sample_failed"};
    }
    plan = windows_screenshot::screenshot_request(job.displays, job.cursor, job.request);
    if (!plan) return std::unexpected(std::move(plan.error()));
    images = windows_screenshot::grab_regions(desktop, plan->regions);
  }
  if (!images) return std::unexpected(std::move(images.error()));
  auto result = windows_capture_ocr::recognize(std::move(*plan), std::move(*images));
  if (result) (*result)["settle"] = to_json(report);
  return result;
}

boost::asio::awaitable<std::expected<nlohmann::json, std::string>> wait_for_settle(
    std::shared_ptr<platform::desktop::Desktop> desktop, nlohmann::json request, base::async::Clock&) {
  SettledCaptureJob job;
  job.displays = windows_displays::list_displays(*desktop);
  job.cursor = desktop->cursor_position().value_or(Point{0, 0});
  job.started = desktop->now();
  job.bound_ms = settle_bound(request);
  job.request = std::move(request);
  std::string lost;
  try {
    auto work = base::async::run_blocking(
        [desktop, job = std::move(job)]() mutable { return settled_capture_worker(*desktop, std::move(job)); });
    co_return co_await std::move(work);
  } catch (const std::exception& e) {
    lost = e.what();
  }
  co_return std::unexpected("the capture worker did not finish: " + lost);
}

}  // namespace app_lib::windows_capture_settle
