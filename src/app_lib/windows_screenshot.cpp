#include "app_lib/windows_screenshot.hpp"

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "app_lib/windows_capture_exclusion.hpp"
#include "app_lib/windows_capture_ocr.hpp"
#include "base/async/runtime.hpp"

namespace app_lib::windows_screenshot {

namespace {

using platform::desktop::Point;

constexpr std::int64_t kI32Min = std::numeric_limits<std::int32_t>::min();
constexpr std::int64_t kI32Max = std::numeric_limits<std::int32_t>::max();

std::int32_t saturating_add(std::int32_t a, std::int32_t b) {
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(std::int64_t{a} + b, kI32Min, kI32Max));
}

bool contains(const DisplayRecord& d, Point p) {
  return p.x >= d.x && p.x < saturating_add(d.x, d.width) && p.y >= d.y && p.y < saturating_add(d.y, d.height);
}

const nlohmann::json* member(const ScreenshotCommand& request, std::string_view key) {
  if (!request.is_object()) return nullptr;
  auto it = request.find(key);
  return it == request.end() ? nullptr : &*it;
}

std::optional<std::string> string_member(const ScreenshotCommand& request, std::string_view key) {
  const auto* v = member(request, key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

std::optional<std::uint64_t> unsigned_member(const nlohmann::json* v) {
  if (v == nullptr) return std::nullopt;
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  if (v->is_number_integer() && v->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v->get<std::int64_t>());
  return std::nullopt;
}

}  // namespace

std::optional<std::int32_t> read_i32(const nlohmann::json& value) {
  if (value.is_number_unsigned()) {
    return static_cast<std::int32_t>(std::min<std::uint64_t>(value.get<std::uint64_t>(), kI32Max));
  }
  if (value.is_number_integer()) {
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(value.get<std::int64_t>(), kI32Min, kI32Max));
  }
  if (value.is_number_float()) {
    const double d = value.get<double>();
    if (std::isnan(d)) return 0;
    const double r = std::round(d);
    if (r <= static_cast<double>(kI32Min)) return static_cast<std::int32_t>(kI32Min);
    if (r >= static_cast<double>(kI32Max)) return static_cast<std::int32_t>(kI32Max);
    return static_cast<std::int32_t>(r);
  }
  return std::nullopt;
}

std::optional<std::uint32_t> read_display_id(const ScreenshotCommand& request) {
  auto v = unsigned_member(member(request, "display_id"));
  if (!v) return std::nullopt;
  return static_cast<std::uint32_t>(*v & 0xFFFFFFFFu);
}

std::expected<std::optional<OcrOptions>, std::string> read_ocr_options(const ScreenshotCommand& request) {
  std::optional<std::string> mode;
  if (const auto* ocr = member(request, "ocr"); ocr != nullptr && !ocr->is_null()) {
    if (!ocr->is_string() || (ocr->get_ref<const std::string&>() != "fast" && ocr->get_ref<const std::string&>() != "accurate")) {
      return std::unexpected(std::string(kOcrMode));
    }
    mode = ocr->get<std::string>();
  }
  std::uint64_t max_lines = 80;
  if (const auto* lines = member(request, "ocr_max_lines"); lines != nullptr) {
    auto n = unsigned_member(lines);
    if (!n || *n < 1 || *n > 400 || !mode) return std::unexpected(std::string(kOcrMaxLines));
    max_lines = *n;
  }
  if (!mode) return std::optional<OcrOptions>{};
  return std::optional<OcrOptions>{OcrOptions{*mode, max_lines}};
}

std::uint32_t max_dimension(const ScreenshotCommand& request) {
  auto v = unsigned_member(member(request, "max_dimension"));
  if (!v) return kAreaMaxDimension;
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(*v, kAreaMaxDimension));
}

std::optional<ClippedRect> clip_to_display(const DisplayRecord& display, std::int32_t x, std::int32_t y,
                                           std::int32_t width, std::int32_t height) {
  if (width <= 0 || height <= 0) return std::nullopt;
  const std::int32_t left = std::max(display.x, x);
  const std::int32_t top = std::max(display.y, y);
  const std::int32_t right = std::min(saturating_add(display.x, display.width), saturating_add(x, width));
  const std::int32_t bottom = std::min(saturating_add(display.y, display.height), saturating_add(y, height));
  const std::int64_t w = std::int64_t{right} - left, h = std::int64_t{bottom} - top;
  if (w <= 0 || h <= 0) return std::nullopt;
  return ClippedRect{left, top, static_cast<std::int32_t>(w), static_cast<std::int32_t>(h)};
}

std::optional<std::string> check_area_request(const DisplayRecord& display, std::int32_t x, std::int32_t y,
                                              std::int32_t width, std::int32_t height) {
  if (width <= 0 || height <= 0) return std::string(kEmptyArea);
  // Reaching past the display by more than its own size on any side is no area of it.
  const std::int64_t left = std::int64_t{display.x} - display.width, top = std::int64_t{display.y} - display.height;
  const std::int64_t right = std::int64_t{display.x} + 2 * std::int64_t{display.width};
  const std::int64_t bottom = std::int64_t{display.y} + 2 * std::int64_t{display.height};
  if (x < left || y < top || std::int64_t{x} + width > right || std::int64_t{y} + height > bottom) {
    return fmt::format(
        "requested area {}x{} at ({}, {}) reaches far beyond its display ({}x{} at ({}, {})); ask for an area on the "
        "display",
        width, height, x, y, display.width, display.height, display.x, display.y);
  }
  return std::nullopt;
}

std::expected<CapturePlan, std::string> list_capture_displays(const std::vector<DisplayRecord>& displays, Point cursor,
                                                              std::string_view scope,
                                                              std::optional<std::uint32_t> display_id) {
  if (scope != "all" && scope != "display" && scope != "cursor_screen") {
    return std::unexpected("unknown scope: " + std::string(scope));
  }
  if (displays.empty()) return std::unexpected(std::string("no displays available"));
  ScreensBuilder b;
  for (std::size_t i = 0; i < displays.size(); ++i) {
    if (contains(displays[i], cursor)) {
      b.cursor_on_display = true;
      b.cursor_display = i;
      break;
    }
  }
  b.cursor = cursor;
  b.cursor_scale = windows_displays::sanitized_scale(displays[b.cursor_display].scale_factor);
  if (scope == "display") {
    if (!display_id) return std::unexpected(std::string("a display capture needs a display_id"));
    auto it = std::ranges::find(displays, *display_id, &DisplayRecord::id);
    if (it == displays.end()) return std::unexpected("no display with id " + std::to_string(*display_id));
    b.displays.push_back({static_cast<std::size_t>(it - displays.begin()), *it});
  } else if (scope == "all") {
    for (std::size_t i = 0; i < displays.size(); ++i) b.displays.push_back({i, displays[i]});
  } else {
    b.displays.push_back({b.cursor_display, displays[b.cursor_display]});
  }
  CapturePlan plan;
  for (const auto& s : b.displays) {
    plan.regions.push_back(Region{s.display.name, s.display.x, s.display.y, s.display.width, s.display.height});
  }
  plan.builder = std::move(b);
  plan.max_dimension = kScopeMaxDimension;
  plan.quality = kScopeQuality;
  return plan;
}

std::expected<CapturePlan, std::string> plan_area_capture(const std::vector<DisplayRecord>& displays,
                                                          const ScreenshotCommand& request) {
  auto id = read_display_id(request);
  if (!id) return std::unexpected(std::string(kAreaKeysMissing));
  std::int32_t values[4];
  const char* keys[4] = {"x", "y", "width", "height"};
  for (int i = 0; i < 4; ++i) {
    const auto* v = member(request, keys[i]);
    auto n = v ? read_i32(*v) : std::nullopt;
    if (!n) return std::unexpected(std::string(kAreaKeysMissing));
    values[i] = *n;
  }
  auto it = std::ranges::find(displays, *id, &DisplayRecord::id);
  if (it == displays.end()) return std::unexpected("display not found: " + std::to_string(*id));
  if (auto refused = check_area_request(*it, values[0], values[1], values[2], values[3])) return std::unexpected(*refused);
  auto clipped = clip_to_display(*it, values[0], values[1], values[2], values[3]);
  if (!clipped) return std::unexpected(std::string(kOutsideDisplay));
  const std::uint32_t longest = max_dimension(request);
  auto ocr = read_ocr_options(request);
  if (!ocr) return std::unexpected(std::move(ocr.error()));
  CapturePlan plan;
  plan.regions.push_back(Region{it->name, clipped->x, clipped->y, clipped->width, clipped->height});
  plan.ocr = std::move(*ocr);
  plan.builder = AreaBuilder{windows_displays::sanitized_scale(it->scale_factor), *id, values[0], values[1], values[2],
                             values[3], *clipped};
  plan.max_dimension = longest;
  plan.quality = kAreaQuality;
  return plan;
}

std::expected<CapturePlan, std::string> screenshot_request(const std::vector<DisplayRecord>& displays, Point cursor,
                                                           const ScreenshotCommand& request) {
  auto cmd = string_member(request, "cmd").value_or("");
  if (cmd == "screenshot_area") return plan_area_capture(displays, request);
  if (cmd == "screenshot") {
    return list_capture_displays(displays, cursor, string_member(request, "scope").value_or("all"),
                                 read_display_id(request));
  }
  return std::unexpected("unknown screenshot command: " + cmd);
}

nlohmann::json describe_capture(const ScreensBuilder& b, const std::vector<EncodedCapture>& captures) {
  nlohmann::json screens = nlohmann::json::array();
  const std::size_t n = std::min(b.displays.size(), captures.size());
  const std::size_t selected = b.displays.size();
  for (std::size_t i = 0; i < n; ++i) {
    const auto& s = b.displays[i];
    const auto& c = captures[i];
    const bool is_cursor = b.cursor_on_display && s.position == b.cursor_display;
    const double scale = windows_displays::sanitized_scale(s.display.scale_factor);
    std::string label;
    if (selected == 1) {
      label = "user's screen (cursor is here)";
    } else {
      label = "screen " + std::to_string(i + 1) + " of " + std::to_string(selected) +
              (is_cursor ? " \u2014 cursor is on this screen (primary focus)" : " \u2014 secondary screen");
    }
    screens.push_back(nlohmann::json{{"index", i},
                                     {"displayId", s.display.id},
                                     {"isCursorScreen", is_cursor},
                                     {"label", label},
                                     {"widthPx", s.display.width},
                                     {"heightPx", s.display.height},
                                     {"scaledWidth", c.width},
                                     {"scaledHeight", c.height},
                                     {"scaleFactor", scale},
                                     {"originX", s.display.x / scale},
                                     {"originY", s.display.y / scale},
                                     {"jpegBase64", c.jpeg},
                                     {"previewJpegBase64", c.preview}});
  }
  return nlohmann::json{{"cursorX", b.cursor.x / b.cursor_scale},
                        {"cursorY", b.cursor.y / b.cursor_scale},
                        {"screens", std::move(screens)}};
}

nlohmann::json describe_area_capture(const AreaBuilder& b, const std::vector<EncodedCapture>& captures) {
  // The area captured, which is the one requested unless the display cut it: then the request
  // beside it.
  nlohmann::json out{{"displayId", b.display_id},
                     {"x", b.clipped.x},
                     {"y", b.clipped.y},
                     {"width", b.clipped.width},
                     {"height", b.clipped.height},
                     {"widthPx", b.clipped.width},
                     {"heightPx", b.clipped.height},
                     {"scaleFactor", b.scale},
                     {"originX", b.clipped.x / b.scale},
                     {"originY", b.clipped.y / b.scale}};
  const EncodedCapture empty;
  const EncodedCapture& c = captures.empty() ? empty : captures.front();
  if (b.clipped != ClippedRect{b.x, b.y, b.width, b.height})
    out["requested"] = {{"x", b.x}, {"y", b.y}, {"width", b.width}, {"height", b.height}};
  out["scaledWidth"] = c.width;
  out["scaledHeight"] = c.height;
  out["jpegBase64"] = c.jpeg;
  out["previewJpegBase64"] = c.preview;
  return out;
}

std::expected<std::vector<CapturedImage>, std::string> grab_regions(platform::desktop::Desktop& desktop,
                                                                    const std::vector<Region>& regions) {
  std::vector<CapturedImage> images;
  for (const auto& r : regions) {
    auto image = windows_capture_exclusion::grab_screen_pixels(desktop, r.x, r.y, r.width, r.height);
    if (!image) return std::unexpected("could not capture " + r.name + ": " + image.error());
    images.push_back(std::move(*image));
  }
  return images;
}

std::expected<nlohmann::json, std::string> capture_worker(platform::desktop::Desktop& desktop, CapturePlan plan) {
  std::expected<std::vector<CapturedImage>, std::string> images;
  {
    auto guard = windows_capture_exclusion::exclude_own_windows(desktop, plan.keep_own_windows);
    images = grab_regions(desktop, plan.regions);
  }
  if (!images) return std::unexpected(std::move(images.error()));
  return windows_capture_ocr::recognize(std::move(plan), std::move(*images));
}

boost::asio::awaitable<std::expected<nlohmann::json, std::string>> run_capture_worker(
    std::shared_ptr<platform::desktop::Desktop> desktop, CapturePlan plan) {
  std::string lost;
  try {
    auto work = base::async::run_blocking(
        [desktop, plan = std::move(plan)]() mutable { return capture_worker(*desktop, std::move(plan)); });
    co_return co_await std::move(work);
  } catch (const std::exception& e) {
    lost = e.what();
  }
  co_return std::unexpected("the capture worker did not finish: " + lost);
}

boost::asio::awaitable<std::expected<nlohmann::json, std::string>> run_request(
    std::shared_ptr<platform::desktop::Desktop> desktop, ScreenshotCommand request) {
  auto cmd = string_member(request, "cmd");
  if (!cmd) co_return std::unexpected(std::string(kNoCommand));
  std::expected<CapturePlan, std::string> plan;
  if (*cmd == "screenshot" || *cmd == "screenshot_korvel_ui") {
    const bool own_ui = *cmd == "screenshot_korvel_ui";
    auto scope = string_member(request, "scope").value_or(own_ui ? "cursor_screen" : "all");
    auto cursor = desktop->cursor_position().value_or(Point{0, 0});
    auto id = read_display_id(request);
    auto displays = windows_displays::list_displays(*desktop);
    plan = list_capture_displays(displays, cursor, scope, id);
    if (plan) plan->keep_own_windows = own_ui;
  } else if (*cmd == "screenshot_area") {
    plan = plan_area_capture(windows_displays::list_displays(*desktop), request);
  } else if (*cmd == "capture_face_and_ocr") {
    co_return std::unexpected(std::string(kFaceOcrUnsupported));
  } else if (*cmd == "permissions.check" || *cmd == "permissions.request" || *cmd == "permissions.verify_capture") {
    co_return nlohmann::json{{"screenRecording", "granted"}};
  } else {
    co_return std::unexpected("unknown screenshot command: " + *cmd);
  }
  if (!plan) co_return std::unexpected(std::move(plan.error()));
  auto run = run_capture_worker(std::move(desktop), std::move(*plan));
  co_return co_await std::move(run);
}

}  // namespace app_lib::windows_screenshot
