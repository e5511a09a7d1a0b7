#include "app_lib/windows_capture_settle.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "app_lib/windows_capture_exclusion.hpp"
#include "app_lib/windows_capture_ocr.hpp"
#include "app_lib/windows_screenshot.hpp"
#include "base/async/runtime.hpp"

namespace app_lib::windows_capture_settle {

namespace {

using platform::desktop::Point;
using platform::desktop::Rect;
using Ms = std::chrono::milliseconds;

constexpr std::uint64_t kFirstVerdictMs = 250;
constexpr std::uint64_t kMotionVerdictMs = 500;

std::uint64_t whole_ms(std::chrono::steady_clock::duration d) {
  return static_cast<std::uint64_t>(std::max<std::int64_t>(0, std::chrono::duration_cast<Ms>(d).count()));
}

std::string text_member(const nlohmann::json& request, const char* key) {
  if (!request.is_object()) return {};
  auto it = request.find(key);
  return it != request.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

SettleReport settle_report(std::string reason, std::uint64_t ms, std::uint64_t samples) {
  const bool settled = reason == "stable" || reason == "ambient";
  return SettleReport{settled, ms, samples, std::move(reason)};
}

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

std::optional<Rect> sample_region(const std::vector<windows_displays::DisplayRecord>& displays,
                                  std::optional<Point> cursor, const nlohmann::json& request) {
  auto bounds = [](const windows_displays::DisplayRecord& d) {
    auto edge = [](std::int64_t v) { return static_cast<std::int32_t>(std::clamp<std::int64_t>(v, INT32_MIN, INT32_MAX)); };
    return Rect{d.x, d.y, edge(std::int64_t{d.x} + d.width), edge(std::int64_t{d.y} + d.height)};
  };
  const std::string cmd = text_member(request, "cmd");
  const windows_displays::DisplayRecord* chosen = nullptr;
  if (cmd == "screenshot" && text_member(request, "scope") == "cursor_screen") {
    if (!cursor) return std::nullopt;
    for (const auto& d : displays) {
      const Rect b = bounds(d);
      if (b.left <= cursor->x && cursor->x < b.right && b.top <= cursor->y && cursor->y < b.bottom) {
        chosen = &d;
        break;
      }
    }
  } else if (auto id = windows_screenshot::read_display_id(request)) {
    auto it = std::ranges::find(displays, *id, &windows_displays::DisplayRecord::id);
    if (it != displays.end()) chosen = &*it;
  }
  if (!chosen) return std::nullopt;
  if (cmd != "screenshot_area") return bounds(*chosen);
  std::int32_t v[4];
  const char* keys[4] = {"x", "y", "width", "height"};
  for (int i = 0; i < 4; ++i) {
    auto read = request.contains(keys[i]) ? windows_screenshot::read_i32(request[keys[i]]) : std::nullopt;
    if (!read) return std::nullopt;
    v[i] = *read;
  }
  auto clipped = windows_screenshot::clip_to_display(*chosen, v[0], v[1], v[2], v[3]);
  if (!clipped) return std::nullopt;
  return Rect{clipped->x, clipped->y, clipped->x + clipped->width, clipped->y + clipped->height};
}

Sample thumbnail(const std::vector<std::uint8_t>& bgrx, std::uint32_t w, std::uint32_t h) {
  Sample out;
  if (w == 0 || h == 0 || bgrx.size() < std::size_t{w} * h * 4) return out;
  const double s = std::min(160.0 / static_cast<double>(std::max(w, h)), 1.0);
  auto side = [&](std::uint32_t v) {
    return std::max<std::uint32_t>(1, static_cast<std::uint32_t>(std::round(static_cast<double>(v) * s)));
  };
  out.width = side(w);
  out.height = side(h);
  out.grey.resize(std::size_t{out.width} * out.height);
  for (std::uint32_t j = 0; j < out.height; ++j) {
    const std::uint64_t row = std::uint64_t{h} * j / out.height;
    for (std::uint32_t i = 0; i < out.width; ++i) {
      const std::uint64_t col = std::uint64_t{w} * i / out.width;
      const std::uint8_t* p = &bgrx[(row * w + col) * 4];
      out.grey[std::size_t{j} * out.width + i] = static_cast<std::uint8_t>((299u * p[2] + 587u * p[1] + 114u * p[0]) / 1000u);
    }
  }
  return out;
}

Comparison compare_samples(const Sample& previous, const Sample& current) {
  const std::size_t n = current.grey.size();
  if (n == 0 || previous.grey.size() != n) return Comparison{1.0, false};
  std::uint64_t sum = 0;
  std::size_t changed = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const int d = std::abs(int{current.grey[i]} - int{previous.grey[i]});
    sum += static_cast<std::uint64_t>(d);
    changed += d > 8 ? 1 : 0;
  }
  const double mean = static_cast<double>(sum) / static_cast<double>(n);
  const double fraction = static_cast<double>(changed) / static_cast<double>(n);
  return Comparison{fraction, mean <= 1.5 && fraction <= 0.005};
}

SettleReport sample_until_stable(platform::desktop::Desktop& desktop, std::chrono::steady_clock::time_point started,
                                 std::uint64_t max_ms, Rect region) {
  const std::uint64_t cap = std::min(max_ms, kMaxSettleMs);
  std::uint64_t samples = 0;
  std::optional<Sample> previous;
  std::vector<double> history;
  for (;;) {
    auto grabbed = windows_capture_exclusion::grab_screen_pixels(desktop, region.left, region.top,
                                                                 region.right - region.left, region.bottom - region.top);
    const std::uint64_t elapsed = whole_ms(desktop.now() - started);
    if (!grabbed) return settle_report("sample_failed", elapsed, samples);
    Sample current = thumbnail(grabbed->pixels, grabbed->width, grabbed->height);
    ++samples;
    if (previous) {
      const Comparison pair = compare_samples(*previous, current);
      history.push_back(pair.changed);
      if (history.size() > 3) history.erase(history.begin());
      if (elapsed >= kFirstVerdictMs) {
        if (pair.still) return settle_report("stable", elapsed, samples);
        if (history.size() == 3) {
          const auto [lo, hi] = std::ranges::minmax(history);
          if (hi <= 0.03 && hi - lo <= 0.005) return settle_report("ambient", elapsed, samples);
          if (elapsed >= kMotionVerdictMs && lo > 0.03 && hi - lo <= 0.2 * hi)
            return settle_report("motion", elapsed, samples);
        }
      }
    }
    previous = std::move(current);
    if (elapsed >= cap) return settle_report("cap", elapsed, samples);
    const std::uint64_t target = elapsed < kFirstVerdictMs ? kFirstVerdictMs : cap;
    const std::uint64_t wait = std::clamp<std::uint64_t>(target > elapsed ? target - elapsed : 0, 60, 120);
    desktop.sleep_for(Ms(wait));
  }
}

std::expected<nlohmann::json, std::string> settled_capture_worker(platform::desktop::Desktop& desktop,
                                                                  SettledCaptureJob job) {
  std::expected<std::vector<screenshot_encoding::CapturedImage>, std::string> images;
  std::expected<windows_screenshot::CapturePlan, std::string> plan;
  SettleReport report;
  std::optional<nlohmann::json> window;
  {
    auto guard = windows_capture_exclusion::exclude_own_windows(desktop, false);
    if (auto region = sample_region(job.displays, desktop.cursor_position(), job.request)) {
      report = sample_until_stable(desktop, job.started, job.bound_ms, *region);
    } else {
      report = settle_report("sample_failed", 0, 0);
    }
    nlohmann::json request = std::move(job.request);
    if (job.prepare) {
      PreparedCapture prepared = job.prepare();
      request = std::move(prepared.request);
      window = std::move(prepared.window);
    }
    plan = windows_screenshot::screenshot_request(job.displays, job.cursor, request);
    if (!plan) return std::unexpected(std::move(plan.error()));
    images = windows_screenshot::grab_regions(desktop, plan->regions);
  }  // the own windows are shown again before any encoding
  if (!images) return std::unexpected(std::move(images.error()));
  auto result = windows_capture_ocr::recognize(std::move(*plan), std::move(*images));
  if (result && result->is_object()) {
    (*result)["settle"] = to_json(report);
    if (window) (*result)["window"] = std::move(*window);
  }
  return result;
}

boost::asio::awaitable<std::expected<nlohmann::json, std::string>> wait_for_settle(
    std::shared_ptr<platform::desktop::Desktop> desktop, nlohmann::json request, base::async::Clock&,
    PreparationStep prepare) {
  SettledCaptureJob job;
  job.started = desktop->now();
  job.bound_ms = settle_bound(request);
  job.displays = windows_displays::list_displays(*desktop);
  job.cursor = desktop->cursor_position().value_or(Point{0, 0});
  job.request = std::move(request);
  job.prepare = std::move(prepare);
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
