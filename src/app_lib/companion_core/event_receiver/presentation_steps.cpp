#include "app_lib/companion_core/event_receiver/presentation_steps.hpp"
#include "app_lib/companion_core/event_receiver/json_access.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <set>

#include "app_lib/companion_core/desktop_browser_tabs.hpp"
#include "app_lib/companion_core/desktop_element_at_point.hpp"

namespace app_lib::companion_core::event_receiver {

using nlohmann::json;
using presentation_delivery::PresentationDeliveryError;

namespace {

using namespace json_access;

constexpr std::array<std::string_view, 6> kForegroundKinds = {"key", "drag", "click", "hover", "paste", "scroll"};

// A non-negative integer (not a float, whatever its value).
std::optional<std::uint32_t> display_of(std::optional<std::uint64_t> c) {
  if (!c || *c > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(*c);
}

const json* steps_of(const json& request) {
  const json* steps = member(request, "steps");
  return steps && steps->is_array() ? steps : nullptr;
}

bool non_empty_steps(const json& request) {
  const json* steps = steps_of(request);
  return steps && !steps->empty();
}

bool is_sequence(const json& request) { return text_is(request, "action", "presentation.sequence"); }

constexpr std::array<std::string_view, 7> kCaptureKeys = {"target_display_id", "capture_point",   "capture_rect",
                                                          "capture_path",      "screenshot_point", "screenshot_rect",
                                                          "screenshot_path"};

bool has_capture_geometry(const json& step) {
  return has(step, "capture_point") || has(step, "capture_rect") || has(step, "capture_path");
}

// `display_id` of a geometry object (only a count), else its `screen_id`.
std::optional<std::uint64_t> geometry_display(const json& geometry) {
  if (const json* d = member(geometry, "display_id")) return count(d);
  return count(member(geometry, "screen_id"));
}

std::string_view native_action_of(const json& step) {
  const std::string* kind = text(step, "kind");
  if (!kind) return {};
  if (*kind == "key") return "press_key";
  if (*kind == "drag") return "drag_path";
  if (*kind == "hover") return "hover_point";
  if (*kind == "paste") return "paste_text_at_point";
  if (*kind == "scroll") return "scroll_at";
  if (*kind == "click") {
    const json* button = member(step, "button");
    const json* clicks = member(step, "click_count");
    const bool left = !button || (button->is_string() && button->get_ref<const std::string&>() == "left");
    const bool once = !clicks || (clicks->is_number_integer() && clicks->get<std::int64_t>() == 1);
    return has(step, "semantic_target") && left && once ? "press_ui_element" : "click_point";
  }
  return {};
}

bool element_text(const json& v) { return v.is_string() || v.is_null(); }

std::optional<std::string> opt_text(const json& v) {
  if (v.is_string()) return v.get<std::string>();
  return std::nullopt;
}

}  // namespace

bool is_foreground_sequence(const json& request) {
  if (!is_sequence(request) || !non_empty_steps(request)) return false;
  const std::string* kind = text(steps_of(request)->back(), "kind");
  return kind && std::find(kForegroundKinds.begin(), kForegroundKinds.end(), *kind) != kForegroundKinds.end();
}

std::optional<std::uint32_t> foreground_step_display(const json& request) {
  if (!is_foreground_sequence(request)) return std::nullopt;
  return resolve_step_display(request, steps_of(request)->back());
}

bool has_semantic_steps(const json& request) {
  if (!non_empty_steps(request)) return false;
  const json& steps = *steps_of(request);
  return std::any_of(steps.begin(), steps.end(), [](const json& s) { return has(s, "semantic_target"); });
}

bool is_single_window_semantic_sequence(const json& request) {
  if (!is_foreground_sequence(request)) return false;
  std::optional<std::string> window;
  for (const json& step : *steps_of(request)) {
    if (const json* target = member(step, "semantic_target")) {
      if (const json* regions = member(step, "exclusion_regions"); regions && (!regions->is_array() || !regions->empty()))
        return false;
      const std::string* w = text(*target, "window_id");
      if (!w) return false;
      if (window && *window != *w) return false;
      window = *w;
    } else if (!text_is(step, "kind", "pause") && !text_is(step, "kind", "clear")) {
      return false;
    }
  }
  return window.has_value();
}

bool capture_mapping(const json& step) { return desktop_element_at_point::step_needs_target_display(step); }

bool needs_global_display_lookup(const json& request) {
  if (!is_sequence(request) || !non_empty_steps(request)) return false;
  const json& steps = *steps_of(request);
  return std::any_of(steps.begin(), steps.end(), capture_mapping);
}

std::optional<KeyboardTarget> keyboard_step_target(const json& step) {
  if (has(step, "semantic_target")) return std::nullopt;
  if (!text_is(step, "kind", "paste") && !text_is(step, "kind", "key")) return std::nullopt;
  if (const json* w = member(step, "window_id")) {
    if (!w->is_string()) return std::nullopt;
    return KeyboardTarget{w->get<std::string>()};
  }
  if (text_is(step, "scope", "system")) return KeyboardTarget{std::nullopt};
  return std::nullopt;
}

std::expected<std::optional<bool>, std::string> validate_step_background(const json& step) {
  const json* background = member(step, "background");
  if (background && !background->is_boolean()) return std::unexpected("background must be a boolean");
  if (text_is(step, "kind", "point") || text_is(step, "kind", "highlight") || text_is(step, "kind", "draw"))
    return std::optional<bool>{};
  return std::optional<bool>{background ? background->get<bool>() : false};
}

std::expected<void, std::string> validate_step_geometry(json& step, const Bounds& bounds, std::uint32_t display_id) {
  if (!step.is_object()) return std::unexpected("presentation step must be an object");
  auto write = [](json& geometry, const char* key, double value) -> std::expected<void, std::string> {
    if (!std::isfinite(value)) return std::unexpected(std::string("semantic ") + key + " is not finite");
    geometry[key] = value;
    return {};
  };
  if (step.contains("global_point")) {
    json& point = step["global_point"];
    if (!point.is_object()) return std::unexpected("global_point must be an object");
    if (auto w = write(point, "x", bounds.x + bounds.width * 0.5); !w) return w;
    if (auto w = write(point, "y", bounds.y + bounds.height * 0.5); !w) return w;
  } else if (step.contains("global_rect")) {
    json& rect = step["global_rect"];
    if (!rect.is_object()) return std::unexpected("global_rect must be an object");
    if (auto w = write(rect, "x", bounds.x); !w) return w;
    if (auto w = write(rect, "y", bounds.y); !w) return w;
    if (auto w = write(rect, "width", bounds.width); !w) return w;
    if (auto w = write(rect, "height", bounds.height); !w) return w;
  } else {
    return std::unexpected("semantic bounds require global_point or global_rect");
  }
  step["target_source"] = "semantic_bounds";
  json* geometry = step.contains("global_point") ? &step["global_point"] : nullptr;
  if (!geometry && step.contains("global_rect")) geometry = &step["global_rect"];
  if (!geometry || !geometry->is_object()) return std::unexpected("semantic geometry must be an object");
  geometry->erase("screen_id");
  (*geometry)["display_id"] = display_id;
  step["target_display_id"] = display_id;
  return {};
}

std::optional<std::uint32_t> resolve_step_display(const json& request, const json& step) {
  if (has_capture_geometry(step)) {
    const std::string* capture_id = nullptr;
    for (auto key : {"capture_point", "capture_rect", "capture_path"}) {
      if (const json* g = member(step, key); g && (capture_id = text(*g, "capture_id"))) break;
    }
    if (!capture_id) return std::nullopt;
    const json* contexts = member(request, "capture_contexts");
    if (!contexts || !contexts->is_array() || contexts->empty()) return std::nullopt;
    for (const json& context : *contexts) {
      if (!text_is(context, "capture_id", *capture_id)) continue;
      const json* screen = member(context, "screen");
      return screen ? display_of(count(member(*screen, "displayId"))) : std::nullopt;
    }
    return std::nullopt;
  }
  if (has_screenshot_fields(step)) return std::nullopt;
  if (text_is(step, "kind", "frame")) {
    if (auto c = count(member(step, "target_display_id"))) return display_of(c);
  }
  for (auto key : {"global_point", "global_rect", "global_path"}) {
    const json* g = member(step, key);
    if (!g) continue;
    if (auto c = geometry_display(*g)) return display_of(c);
  }
  return display_of(count(member(step, "target_display_id")));
}

std::optional<std::chrono::milliseconds> capture_freshness(const json& request, const json& step) {
  if (has_capture_geometry(step)) {
    auto ms = count(member(request, "_capture_fresh_for_ms"));
    if (!ms) return std::nullopt;
    return std::chrono::milliseconds(static_cast<std::int64_t>(std::min<std::uint64_t>(*ms, INT64_MAX)));
  }
  if (has_screenshot_fields(step)) return std::chrono::seconds(30);
  return std::nullopt;
}

bool has_screenshot_fields(const json& step) {
  return has(step, "screenshot_point") || has(step, "screenshot_rect") || has(step, "screenshot_path");
}

std::expected<std::optional<AcknowledgementPlan>, PresentationDeliveryError> build_acknowledgement_plan(
    const json& request) {
  const PresentationDeliveryError invalid{PresentationDeliveryError::Kind::InvalidRequest};
  if (!is_sequence(request)) return std::nullopt;
  AcknowledgementPlan plan;
  if (text_is(request, "requested_acknowledgement", "completed")) plan.requested = RequestedAcknowledgement::Completed;
  else if (text_is(request, "requested_acknowledgement", "rendered")) plan.requested = RequestedAcknowledgement::Rendered;
  else return std::nullopt;
  const std::string* id = text(request, "presentation_id");
  if (!id || id->empty()) return std::unexpected(invalid);
  plan.presentation_id = *id;
  if (!non_empty_steps(request)) return std::unexpected(invalid);
  std::set<std::string> seen;
  for (const json& step : *steps_of(request)) {
    StepExpectation e;
    const std::string* step_id = text(step, "step_id");
    if (!step_id || step_id->empty() || !seen.insert(*step_id).second) return std::unexpected(invalid);
    e.step_id = *step_id;
    e.display_id = resolve_step_display(request, step);
    if (const json* target = member(step, "_expected_native_target")) {
      if (!target->is_array() || target->size() != 2 || !(*target)[0].is_number_integer() ||
          !(*target)[1].is_number_integer())
        return std::unexpected(invalid);
      const json& pid = (*target)[0];
      const json& hwnd = (*target)[1];
      const bool pid_ok = pid.is_number_unsigned() ? pid.get<std::uint64_t>() <= INT32_MAX
                                                   : pid.get<std::int64_t>() >= INT32_MIN && pid.get<std::int64_t>() <= INT32_MAX;
      const bool hwnd_ok = hwnd.is_number_unsigned() ? hwnd.get<std::uint64_t>() <= UINT32_MAX
                                                     : hwnd.get<std::int64_t>() >= 0 && hwnd.get<std::int64_t>() <= UINT32_MAX;
      if (!pid_ok || !hwnd_ok) return std::unexpected(invalid);
      e.expected_native_target = std::pair{static_cast<std::int32_t>(pid.get<std::int64_t>()),
                                           static_cast<std::uint32_t>(hwnd.get<std::int64_t>())};
    }
    if (const json* element = member(step, "expected_element")) {
      ExpectedElement expected;
      if (element->is_object()) {
        const json* label = member(*element, "label");
        const json* role = member(*element, "role");
        if ((label && !element_text(*label)) || (role && !element_text(*role))) return std::unexpected(invalid);
        if (label) expected.label = opt_text(*label);
        if (role) expected.role = opt_text(*role);
      } else if (element->is_array() && element->size() == 2 && element_text((*element)[0]) && element_text((*element)[1])) {
        expected.label = opt_text((*element)[0]);
        expected.role = opt_text((*element)[1]);
      } else {
        return std::unexpected(invalid);
      }
      e.expected_element = std::move(expected);
    }
    if (auto action = native_action_of(step); !action.empty()) e.native_action = std::string(action);
    e.display_unbound = !e.display_id && !has_screenshot_fields(step) && !text_is(step, "kind", "frame");
    e.capture_fresh_for = capture_freshness(request, step);
    plan.steps.push_back(std::move(e));
  }
  return plan;
}

void replace_execution_id(json& event, const std::string& execution_id) {
  if (event.is_object() && event.contains("execution_id")) event["execution_id"] = execution_id;
}

std::string presentation_fingerprint(const json& request) {
  json copy = request;
  if (copy.is_object()) {
    for (auto key : {"requested_acknowledgement", "wait_ms", "execution_id", "turn_epoch", "playback_attempt",
                     "resume_receipt"})
      copy.erase(key);
  }
  std::string text;
  try {
    // Keys sorted (nlohmann::json keeps them so), compact, UTF-8 as is, shortest floats.
    text = copy.dump(-1, ' ', false, json::error_handler_t::strict);
  } catch (...) {
    text.clear();
  }
  return desktop_browser_tabs::sha256_hex(text, "");
}

bool needs_post_interaction_capture(const json* outcome) {
  if (!outcome) return true;
  const json* cursor = member(*outcome, "moves_system_cursor");
  const json* focus = member(*outcome, "focus_changed");
  if (!cursor || !cursor->is_boolean() || cursor->get<bool>()) return true;
  if (!focus || !focus->is_boolean() || focus->get<bool>()) return true;
  if (!text_is(*outcome, "verification_level", "semantic")) return true;
  const json* verification = member(*outcome, "verification");
  const std::string* status = verification ? text(*verification, "status") : nullptr;
  if (!status) return true;
  static constexpr std::array<std::string_view, 4> kQuiet = {"scroll_value_changed", "selection_changed",
                                                             "text_verified", "value_changed"};
  return std::find(kQuiet.begin(), kQuiet.end(), *status) == kQuiet.end();
}

}  // namespace app_lib::companion_core::event_receiver
