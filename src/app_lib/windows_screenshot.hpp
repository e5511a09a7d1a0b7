#pragma once
// Screenshot requests: the `ScreenshotCommand` JSON object read in its fixed order, the capture
// plan a valid request becomes (regions, text recognition, result builder, JPEG limits), the
// result builders, and `run_request`, which answers the permission probes itself and hands
// every plan to the capture worker.
//
// Threads: the planning functions are pure and run anywhere; `capture_worker` blocks (run it on
// the blocking pool); `run_request` and `run_capture_worker` are tasks of the asynchronous
// runtime and hold no lock of their own.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "app_lib/screenshot_encoding.hpp"
#include "app_lib/windows_displays.hpp"
#include "platform/desktop/desktop.hpp"

namespace app_lib::windows_screenshot {

using screenshot_encoding::CapturedImage;
using screenshot_encoding::EncodedCapture;
using windows_displays::DisplayRecord;
using ScreenshotCommand = nlohmann::json;

inline constexpr std::string_view kNoCommand = "the screenshot request named no command";
inline constexpr std::string_view kFaceOcrUnsupported =
    "'capture_face_and_ocr' analyses a capture with the macOS Vision framework and has no Windows equivalent in "
    "Korvel yet";
inline constexpr std::string_view kAreaKeysMissing = "screenshot_area requires display_id, x, y, width, height";
inline constexpr std::string_view kOutsideDisplay = "requested area is outside display bounds";
inline constexpr std::string_view kEmptyArea = "requested area is empty: width and height must both be greater than 0";
inline constexpr std::string_view kOcrMode = "ocr must be fast or accurate";
inline constexpr std::string_view kOcrMaxLines = "ocr_max_lines goes with ocr and must be between 1 and 400";
inline constexpr std::uint32_t kAreaMaxDimension = 1600;
inline constexpr std::uint32_t kScopeMaxDimension = 1280;
inline constexpr float kScopeQuality = 0.8f;
inline constexpr float kAreaQuality = 0.86f;

struct OcrOptions {
  std::string mode;  // "fast" or "accurate"
  std::uint64_t max_lines = 80;
  friend bool operator==(const OcrOptions&, const OcrOptions&) = default;
};

struct Region {
  std::string name;
  std::int32_t x = 0, y = 0, width = 0, height = 0;
  friend bool operator==(const Region&, const Region&) = default;
};

struct ClippedRect {
  std::int32_t x = 0, y = 0, width = 0, height = 0;
  friend bool operator==(const ClippedRect&, const ClippedRect&) = default;
};

struct ScreensBuilder {
  struct Selected {
    std::size_t position = 0;  // in the display list
    DisplayRecord display;
  };
  std::vector<Selected> displays;
  bool cursor_on_display = false;
  std::size_t cursor_display = 0;
  platform::desktop::Point cursor;
  double cursor_scale = 1.0;
};

struct AreaBuilder {
  double scale = 1.0;
  std::uint32_t display_id = 0;
  std::int32_t x = 0, y = 0, width = 0, height = 0;  // as requested, after conversion
  ClippedRect clipped;
};

struct CapturePlan {
  std::vector<Region> regions;
  std::optional<OcrOptions> ocr;
  std::variant<ScreensBuilder, AreaBuilder> builder;
  std::uint32_t max_dimension = kScopeMaxDimension;
  float quality = kScopeQuality;
  bool keep_own_windows = false;
};

// A number as a 32-bit signed value: integers as they are, fractions rounded half away from
// zero, both clamped to the 32-bit range (NaN gives 0); none when it is not a number.
std::optional<std::int32_t> read_i32(const nlohmann::json& value);
// The low 32 bits of a non-negative integer; none for anything else.
std::optional<std::uint32_t> read_display_id(const ScreenshotCommand& request);

std::expected<std::optional<OcrOptions>, std::string> read_ocr_options(const ScreenshotCommand& request);
std::uint32_t max_dimension(const ScreenshotCommand& request);
std::optional<ClippedRect> clip_to_display(const DisplayRecord& display, std::int32_t x, std::int32_t y,
                                           std::int32_t width, std::int32_t height);
// Before the clip: kEmptyArea for a width or height of 0 or less, and a refusal that names both
// rectangles for an area reaching past its display by more than the display's own size.
std::optional<std::string> check_area_request(const DisplayRecord& display, std::int32_t x, std::int32_t y,
                                              std::int32_t width, std::int32_t height);

std::expected<CapturePlan, std::string> list_capture_displays(const std::vector<DisplayRecord>& displays,
                                                              platform::desktop::Point cursor, std::string_view scope,
                                                              std::optional<std::uint32_t> display_id);
std::expected<CapturePlan, std::string> plan_area_capture(const std::vector<DisplayRecord>& displays,
                                                          const ScreenshotCommand& request);
// The planning step of the settled road: "screenshot" (scope defaulting to "all") and
// "screenshot_area" only.
std::expected<CapturePlan, std::string> screenshot_request(const std::vector<DisplayRecord>& displays,
                                                           platform::desktop::Point cursor,
                                                           const ScreenshotCommand& request);

nlohmann::json describe_capture(const ScreensBuilder& builder, const std::vector<EncodedCapture>& captures);
nlohmann::json describe_area_capture(const AreaBuilder& builder, const std::vector<EncodedCapture>& captures);

// The pixels of every region in order; the first failure is "could not capture {name}: {text}".
std::expected<std::vector<CapturedImage>, std::string> grab_regions(platform::desktop::Desktop& desktop,
                                                                    const std::vector<Region>& regions);

// Grabs every region of the plan (with the program's windows excluded unless the plan keeps
// them), then encodes, describes and, when asked, recognises text. Blocking.
std::expected<nlohmann::json, std::string> capture_worker(platform::desktop::Desktop& desktop, CapturePlan plan);
boost::asio::awaitable<std::expected<nlohmann::json, std::string>> run_capture_worker(
    std::shared_ptr<platform::desktop::Desktop> desktop, CapturePlan plan);

boost::asio::awaitable<std::expected<nlohmann::json, std::string>> run_request(
    std::shared_ptr<platform::desktop::Desktop> desktop, ScreenshotCommand request);

}  // namespace app_lib::windows_screenshot
