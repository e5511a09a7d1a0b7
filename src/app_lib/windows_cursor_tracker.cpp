#include "app_lib/windows_cursor_tracker.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <thread>

#include "app_lib/cursor_control/cursor_control.hpp"
#include "base/log.hpp"

namespace app_lib::windows_cursor_tracker {

namespace {

constexpr std::string_view kTrackerLog = "app_lib::windows_cursor_tracker";

// bounds.x <= x < bounds.x + width (sums saturated to the signed 32-bit range), the same for y.
bool contains(const shell::Rect& bounds, platform::desktop::Point point) {
  constexpr double kMax = std::numeric_limits<std::int32_t>::max();
  constexpr double kMin = std::numeric_limits<std::int32_t>::min();
  auto saturated = [&](double v) { return std::clamp(v, kMin, kMax); };
  return saturated(bounds.x) <= point.x && point.x < saturated(bounds.x + bounds.width) &&
         saturated(bounds.y) <= point.y && point.y < saturated(bounds.y + bounds.height);
}

}  // namespace

std::chrono::milliseconds pace(bool driven) { return std::chrono::milliseconds(driven ? 16 : 33); }

bool pointer_driven(const cursor_control::CursorControlState& state) {
  auto current = state.current();
  return current && current->pointer && current->allowed && current->ready && current->cancel_token &&
         current->phase == cursor_control::Phase::active;
}

std::optional<TrackerEvent> poll(TrackerState& state, const PollInputs& inputs) {
  if (!inputs.cursor) {
    if (!state.position_failed) {
      base::log::debug(kTrackerLog, "cursor tracker: GetCursorPos unavailable (locked session?)");
      state.position_failed = true;
    }
    return std::nullopt;
  }
  state.position_failed = false;
  const shell::Display* display = nullptr;
  for (const auto& d : inputs.displays) {
    if (contains(d.bounds, *inputs.cursor)) {
      display = &d;
      break;
    }
  }
  if (display == nullptr) return std::nullopt;
  nlohmann::ordered_json shape = nullptr;
  if (inputs.driven && inputs.cursor_image) {
    if (auto picture = windows_cursor_shape::cursor_svg(state.cache, display->scale_factor, inputs.cursor_image())) {
      shape = windows_cursor_shape::to_json(*picture);
    }
  }
  const double scale = display->scale_factor;
  const double divisor = scale > 0 ? scale : 1.0;
  const double area_divisor = std::isnan(scale) ? 1.0 : std::max(scale, 1.0);
  nlohmann::ordered_json payload;
  payload["displayId"] = display->id;
  payload["x"] = inputs.cursor->x / divisor;
  payload["y"] = inputs.cursor->y / divisor;
  payload["primaryDown"] = inputs.primary_down;
  payload["cursorShape"] = std::move(shape);
  auto ids = nlohmann::ordered_json::array();
  for (const auto& d : inputs.displays) ids.push_back(d.id);
  payload["displayIds"] = std::move(ids);
  payload["workArea"] = {{"x", display->work_area.x / area_divisor},
                         {"y", display->work_area.y / area_divisor},
                         {"width", display->work_area.width / area_divisor},
                         {"height", display->work_area.height / area_divisor}};
  std::string_view name = kPositionEvent;
  if (state.first || display->id != state.last_display) {
    name = kDisplayChangedEvent;
    state.last_display = display->id;
  }
  state.first = false;
  return TrackerEvent{name, std::move(payload)};
}

void run(shell::App app) {
  TrackerState state;
  const auto& control = cursor_control::process_state();
  for (;;) {
    std::this_thread::sleep_for(pace(pointer_driven(*control)));
    auto desktop = platform::desktop::system_desktop();
    PollInputs inputs;
    inputs.cursor = desktop->cursor_position();
    if (inputs.cursor) {
      inputs.displays = app.displays();
      inputs.primary_down = desktop->primary_button_down().value_or(false);
      inputs.driven = pointer_driven(*control);
      inputs.cursor_image = [&desktop] { return desktop->cursor_image(); };
    }
    if (auto event = poll(state, inputs)) (void)app.emit(event->name, event->payload);
  }
}

}  // namespace app_lib::windows_cursor_tracker
