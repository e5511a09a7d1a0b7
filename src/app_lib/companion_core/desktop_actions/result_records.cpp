#include "app_lib/companion_core/desktop_actions/result_records.hpp"

#include <cmath>

#include "app_lib/companion_core/desktop_actions/reading.hpp"

namespace app_lib::companion_core::desktop_actions {

namespace j = base::json;

namespace {

nlohmann::json number(double value) { return std::isfinite(value) ? nlohmann::json(value) : nlohmann::json(nullptr); }

std::optional<double> finite_number(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_number()) return std::nullopt;
  const double value = it->get<double>();
  if (!std::isfinite(value)) return std::nullopt;
  return value;
}

bool is_true(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace

nlohmann::json serialize_rect(const Frame& rect) {
  return nlohmann::json{{"x", number(rect.x)}, {"y", number(rect.y)}, {"width", number(rect.width)}, {"height", number(rect.height)}};
}

nlohmann::json serialize_point(const GlobalPoint& point) {
  return nlohmann::json{{"x", number(point.x)}, {"y", number(point.y)}};
}

nlohmann::json serialize_window_placement(const DisplayForFrame& display) {
  return nlohmann::json{{"frame", serialize_rect(display.frame)},
                        {"screen_id", display.found ? nlohmann::json(display.screen_id) : nlohmann::json(nullptr)},
                        {"position_label", display.label}};
}

nlohmann::json serialize_app(const AppRecord& app) {
  return nlohmann::json{{"name", app.name},
                        {"bundle_id", app.bundle_id ? nlohmann::json(*app.bundle_id) : nlohmann::json(nullptr)},
                        {"path", app.path},
                        {"is_running", app.is_running}};
}

nlohmann::json serialize_apps(const std::vector<AppRecord>& apps) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& app : apps) out.push_back(serialize_app(app));
  return out;
}

base::json::Result<std::vector<prompt_screens::PromptScreen>> read_prompt_screens(const j::Value& value) {
  return j::read<std::vector<prompt_screens::PromptScreen>>(value);
}

nlohmann::json serialize_prompt_screen(const prompt_screens::PromptScreen& s) {
  nlohmann::json out{{"index", s.index},
                     {"displayId", s.display_id},
                     {"scaleFactor", number(s.scale_factor)},
                     {"originX", number(s.origin_x)},
                     {"originY", number(s.origin_y)},
                     {"widthPx", number(s.width_px)},
                     {"heightPx", number(s.height_px)},
                     {"scaledWidth", number(s.scaled_width)},
                     {"scaledHeight", number(s.scaled_height)}};
  if (s.width_points) out["widthPoints"] = number(*s.width_points);
  if (s.height_points) out["heightPoints"] = number(*s.height_points);
  return out;
}

nlohmann::json serialize_prompt_screens(const std::vector<prompt_screens::PromptScreen>& screens) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& s : screens) out.push_back(serialize_prompt_screen(s));
  return out;
}

WindowTextResult read_window_text_result(const j::Value& ocr) {
  WindowTextResult out;
  if (!ocr.is_object()) return out;
  auto status = ocr.find("status");
  out.complete = status != ocr.end() && status->is_string() && status->get_ref<const std::string&>() == "ok" &&
                 !is_true(ocr, "incomplete") && !is_true(ocr, "truncated");
  auto lines = ocr.find("lines");
  if (lines == ocr.end() || !lines->is_array()) return out;
  for (const auto& element : *lines) {
    if (!element.is_object()) continue;
    auto text = element.find("text");
    if (text == element.end() || !text->is_string()) continue;
    auto x = finite_number(element, "x"), y = finite_number(element, "y");
    auto width = finite_number(element, "width"), height = finite_number(element, "height");
    if (!x || !y || !width || !height) continue;
    out.lines.push_back(TextLine{text->get<std::string>(), *x, *y, *width, *height});
  }
  return out;
}

}  // namespace app_lib::companion_core::desktop_actions
