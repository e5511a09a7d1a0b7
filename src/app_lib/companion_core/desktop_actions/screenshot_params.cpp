#include "app_lib/companion_core/desktop_actions/screenshot_params.hpp"

#include <algorithm>
#include <cmath>

#include "app_lib/companion_core/desktop_actions/reading.hpp"

namespace app_lib::companion_core::desktop_actions {

namespace j = base::json;

constexpr auto json_choices(const OcrMode*) { return j::choices("fast", "accurate"); }

constexpr auto json_record(const ScreenshotAreaParams*) {
  using T = ScreenshotAreaParams;
  return j::record<T>("ScreenshotAreaParams", j::field<&T::window_id>("window_id", j::defaulted),
                      j::field<&T::display_id>("display_id", j::defaulted), j::field<&T::x>("x", j::defaulted),
                      j::field<&T::y>("y", j::defaulted), j::field<&T::width>("width", j::defaulted),
                      j::field<&T::height>("height", j::defaulted), j::field<&T::ocr>("ocr", j::defaulted),
                      j::field<&T::settle>("settle", j::defaulted),
                      j::field<&T::max_dimension>("max_dimension", j::defaulted));
}

constexpr auto json_record(const ScreenshotCaptureParams*) {
  using T = ScreenshotCaptureParams;
  return j::record<T>("ScreenshotCaptureParams", j::field<&T::precision>("precision", j::defaulted),
                      j::field<&T::settle>("settle", j::defaulted));
}

constexpr auto json_record(const KorvelUiParams*) {
  using T = KorvelUiParams;
  return j::record<T>("KorvelUiParams", j::field<&T::scope>("scope", j::defaulted));
}

constexpr auto json_record(const XY*) {
  using T = XY;
  return j::record<T>("XY", j::field<&T::x>("x"), j::field<&T::y>("y"));
}

constexpr auto json_record(const ScreenshotPoint*) {
  using T = ScreenshotPoint;
  return j::record<T>("ScreenshotPoint", j::field<&T::screen>("screen"), j::field<&T::x>("x"), j::field<&T::y>("y"));
}

constexpr auto json_record(const ElementAtPointParams*) {
  using T = ElementAtPointParams;
  return j::record<T>("ElementAtPointParams", j::field<&T::global_point>("global_point", j::defaulted),
                      j::field<&T::screenshot_point>("screenshot_point", j::defaulted),
                      j::field<&T::window_id>("window_id", j::defaulted));
}

constexpr auto json_record(const CapturePoint*) {
  using T = CapturePoint;
  return j::record<T>("CapturePoint", j::field<&T::capture_id>("capture_id"), j::field<&T::x>("x"),
                      j::field<&T::y>("y"));
}

namespace {

constexpr std::uint32_t kMinDimension = 320;
constexpr std::uint32_t kMaxDimension = 1920;
constexpr std::uint32_t kWindowDimension = 1280;

}  // namespace

base::json::Result<ScreenshotAreaParams> parse_screenshot_area_params(const j::Value& params) {
  return read_params<ScreenshotAreaParams>(params);
}
base::json::Result<ScreenshotCaptureParams> parse_screenshot_capture_params(const j::Value& params) {
  return read_params<ScreenshotCaptureParams>(params);
}
base::json::Result<KorvelUiParams> parse_korvel_ui_params(const j::Value& params) { return read_params<KorvelUiParams>(params); }
base::json::Result<ElementAtPointParams> parse_element_at_point_params(const j::Value& params) {
  return read_params<ElementAtPointParams>(params);
}
base::json::Result<CapturePoint> parse_capture_point(const j::Value& value) {
  return read_params<CapturePoint>(value, "invalid capture_point: ");
}

base::json::Result<nlohmann::json> parse_screenshot_options(const ScreenshotAreaParams& params) {
  nlohmann::json out = nlohmann::json::object();
  if (params.ocr) out["ocr"] = *params.ocr == OcrMode::accurate ? "accurate" : "fast";
  if (params.settle) out["settle"] = *params.settle;
  if (params.max_dimension) {
    if (*params.max_dimension < kMinDimension || *params.max_dimension > kMaxDimension) {
      return std::unexpected(std::string("max_dimension must be between 320 and 1920"));
    }
    out["max_dimension"] = *params.max_dimension;
  } else if (!params.ocr && params.window_id) {
    out["max_dimension"] = kWindowDimension;
  }
  return out;
}

nlohmann::json merge_json_objects(nlohmann::json first, const nlohmann::json& second) {
  if (first.is_object() && second.is_object()) {
    for (const auto& [key, value] : second.items()) first[key] = value;
  }
  return first;
}

base::json::Result<std::variant<WindowCapture, AreaCapture>> screenshot_area_capture(const ScreenshotAreaParams& params) {
  auto options = parse_screenshot_options(params);
  if (!options) return std::unexpected(std::move(options.error()));
  const bool any_area = params.display_id || params.x || params.y || params.width || params.height;
  const bool whole_area = params.display_id && params.x && params.y && params.width && params.height;
  if (params.window_id && !any_area) return WindowCapture{*params.window_id, std::move(*options)};
  if (!params.window_id && whole_area) {
    nlohmann::json request{{"cmd", "screenshot_area"}, {"display_id", *params.display_id}, {"x", *params.x},
                           {"y", *params.y},           {"width", *params.width},           {"height", *params.height}};
    return AreaCapture{merge_json_objects(std::move(request), *options)};
  }
  return std::unexpected(std::string("screenshot_area takes window_id, or display_id with x, y, width and height"));
}

nlohmann::json cursor_screen_request(const ScreenshotCaptureParams& params) {
  nlohmann::json out{{"cmd", "screenshot"}, {"scope", "cursor_screen"}};
  if (params.precision) out["precision"] = true;
  if (params.settle) out["settle"] = *params.settle;
  return out;
}

nlohmann::json korvel_ui_request(const KorvelUiParams& params) {
  return nlohmann::json{{"cmd", "screenshot_korvel_ui"},
                        {"scope", params.scope ? nlohmann::json(*params.scope) : nlohmann::json(nullptr)}};
}

base::json::Result<GlobalPoint> image_point_to_global(const prompt_screens::PromptScreen& s, double u, double v) {
  const std::string invalid = "the image point or its capture geometry is invalid";
  auto positive = [](double value) { return std::isfinite(value) && value > 0; };
  if (!positive(s.scale_factor) || !positive(s.width_px) || !positive(s.height_px) || !positive(s.scaled_width) ||
      !positive(s.scaled_height) || !std::isfinite(s.origin_x) || !std::isfinite(s.origin_y) || !std::isfinite(u) ||
      !std::isfinite(v)) {
    return std::unexpected(invalid);
  }
  auto points = [&](std::optional<double> given, double px) {
    return given && positive(*given) ? *given : px / s.scale_factor;
  };
  const double width_points = points(s.width_points, s.width_px);
  const double height_points = points(s.height_points, s.height_px);
  if (!positive(width_points) || !positive(height_points)) return std::unexpected(invalid);
  auto axis = [&](double point, double scaled, double size, double origin) {
    const double clamped = std::min(std::max(point, 0.0), std::max(scaled - 0.5, 0.0));
    return s.scale_factor * (origin + clamped / scaled * size);
  };
  return GlobalPoint{axis(u, s.scaled_width, width_points, s.origin_x),
                     axis(v, s.scaled_height, height_points, s.origin_y)};
}

base::json::Result<GlobalPoint> point_target(const ElementAtPointParams& params,
                                 const std::optional<std::vector<prompt_screens::PromptScreen>>& screens) {
  if (params.global_point.has_value() == params.screenshot_point.has_value()) {
    return std::unexpected(
        std::string("element_at_point needs exactly one of global_point, capture_point or screenshot_point"));
  }
  if (params.global_point) {
    if (!std::isfinite(params.global_point->x) || !std::isfinite(params.global_point->y)) {
      return std::unexpected(std::string("global_point coordinates must be finite"));
    }
    return GlobalPoint{params.global_point->x, params.global_point->y};
  }
  const ScreenshotPoint& point = *params.screenshot_point;
  const prompt_screens::PromptScreen* chosen = nullptr;
  if (screens) {
    for (const auto& s : *screens) {
      if (static_cast<std::uint64_t>(s.index) + 1 == point.screen) {
        chosen = &s;
        break;
      }
    }
    // Else the display id, when exactly one screen has it.
    if (chosen == nullptr) {
      std::size_t holders = 0;
      for (const auto& s : *screens) {
        if (s.display_id != point.screen) continue;
        if (++holders == 1) chosen = &s;
      }
      if (holders != 1) chosen = nullptr;
    }
  }
  if (chosen == nullptr) return std::unexpected(std::string("no screenshot attached to this prompt has that screen index"));
  return image_point_to_global(*chosen, point.x, point.y);
}

}  // namespace app_lib::companion_core::desktop_actions
