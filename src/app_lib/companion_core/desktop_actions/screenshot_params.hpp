#pragma once
// Parameters of screenshot_area, screenshot_cursor_screen, screenshot_korvel_ui and
// element_at_point, the capture options screenshot_area builds, the capture requests, and the
// choice of exactly one point for element_at_point. Every record skips unknown keys.
#include <cstdint>
#include <optional>
#include <variant>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app_lib/companion_core/desktop_actions/params.hpp"
#include "app_lib/companion_core/prompt_screens.hpp"

namespace app_lib::companion_core::desktop_actions {

enum class OcrMode : std::uint8_t { fast, accurate };

struct ScreenshotAreaParams {
  std::optional<std::string> window_id;
  std::optional<std::uint32_t> display_id;
  std::optional<double> x;
  std::optional<double> y;
  std::optional<double> width;
  std::optional<double> height;
  std::optional<OcrMode> ocr;
  std::optional<nlohmann::json> settle;  // passed on unchanged; null is none
  std::optional<std::uint32_t> max_dimension;
  bool operator==(const ScreenshotAreaParams&) const = default;
};

struct ScreenshotCaptureParams {
  bool precision = false;
  std::optional<nlohmann::json> settle;
  bool operator==(const ScreenshotCaptureParams&) const = default;
};

struct KorvelUiParams {
  std::optional<std::string> scope;
  bool operator==(const KorvelUiParams&) const = default;
};

// A global point that, unlike GlobalPoint, skips unknown keys.
struct XY {
  double x = 0;
  double y = 0;
  bool operator==(const XY&) const = default;
};

// A point of a screenshot attached to the prompt: `screen` is its index counted from 1, or else
// its display id.
struct ScreenshotPoint {
  std::uint32_t screen = 0;
  double x = 0;
  double y = 0;
  bool operator==(const ScreenshotPoint&) const = default;
};

struct ElementAtPointParams {
  std::optional<XY> global_point;
  std::optional<ScreenshotPoint> screenshot_point;
  std::optional<std::string> window_id;
  bool operator==(const ElementAtPointParams&) const = default;
};

// element_at_point's capture_point, read by the receiver's /desktop route.
struct CapturePoint {
  std::string capture_id;
  double x = 0;
  double y = 0;
  bool operator==(const CapturePoint&) const = default;
};

base::json::Result<ScreenshotAreaParams> parse_screenshot_area_params(const base::json::Value& params);
base::json::Result<ScreenshotCaptureParams> parse_screenshot_capture_params(const base::json::Value& params);
base::json::Result<KorvelUiParams> parse_korvel_ui_params(const base::json::Value& params);
base::json::Result<ElementAtPointParams> parse_element_at_point_params(const base::json::Value& params);
// "invalid capture_point: <reader message>"
base::json::Result<CapturePoint> parse_capture_point(const base::json::Value& value);

// {ocr, settle, max_dimension} as given; max_dimension 1280 for a window capture without OCR;
// "max_dimension must be between 320 and 1920".
base::json::Result<nlohmann::json> parse_screenshot_options(const ScreenshotAreaParams& params);
// The first object with every member of the second put in (replacing); anything else keeps the
// first unchanged.
nlohmann::json merge_json_objects(nlohmann::json first, const nlohmann::json& second);

// What screenshot_area captures, after the options were built.
struct WindowCapture {
  std::string window_id;
  nlohmann::json options;
};
struct AreaCapture {
  nlohmann::json request;  // {cmd: "screenshot_area", display_id, x, y, width, height} with the options
};
// "screenshot_area takes window_id, or display_id with x, y, width and height" unless exactly one
// of the two forms is given.
base::json::Result<std::variant<WindowCapture, AreaCapture>> screenshot_area_capture(const ScreenshotAreaParams& params);
// {cmd: "screenshot", scope: "cursor_screen"} with precision only when true, settle when given.
nlohmann::json cursor_screen_request(const ScreenshotCaptureParams& params);
// {cmd: "screenshot_korvel_ui", scope: the text or null}
nlohmann::json korvel_ui_request(const KorvelUiParams& params);

// element_at_point's point: exactly one of global_point and screenshot_point; a global point
// finite; a screenshot point on the screen with index screen - 1, else display id `screen`,
// mapped to global coordinates.
base::json::Result<GlobalPoint> point_target(const ElementAtPointParams& params,
                                 const std::optional<std::vector<prompt_screens::PromptScreen>>& screens);
// A point of a display's capture image in global desktop coordinates, or
// "the image point or its capture geometry is invalid".
base::json::Result<GlobalPoint> image_point_to_global(const prompt_screens::PromptScreen& screen, double u, double v);

}  // namespace app_lib::companion_core::desktop_actions
