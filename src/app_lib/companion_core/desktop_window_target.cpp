#include "app_lib/companion_core/desktop_window_target.hpp"

#include <cmath>
#include <map>

#include <fmt/format.h>

#include "app_lib/companion_core/capture_registry.hpp"
#include "app_lib/companion_core/desktop_actions/placement.hpp"
#include "app_lib/companion_core/desktop_actions/screenshot_params.hpp"
#include "app_lib/companion_core/desktop_input_windows.hpp"
#include "app_lib/companion_core/prompt_screens.hpp"
#include "app_lib/companion_core/desktop_semantics_uia_bounds.hpp"
#include "app_lib/companion_core/desktop_snapshot.hpp"
#include "app_lib/windows_desktop_control.hpp"
#include "app_lib/desktop_native/native_runner.hpp"
#include "base/json/record.hpp"

namespace app_lib::companion_core::desktop_window_target {

using nlohmann::json;
using platform::desktop::Desktop;

namespace {

const json* member(const json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

const std::string* text(const json* value) {
  return value && value->is_string() ? &value->get_ref<const std::string&>() : nullptr;
}

bool text_is(const json& object, std::string_view key, std::string_view expected) {
  const std::string* s = text(member(object, key));
  return s && *s == expected;
}

bool is_pointer_kind(const json& step) {
  const std::string* kind = text(member(step, "kind"));
  return kind && (*kind == "click" || *kind == "hover" || *kind == "drag" || *kind == "scroll" || *kind == "paste");
}

// A `Rect` from {x, y, width, height} or [x, y, width, height].
std::optional<desktop_snapshot::Rect> read_rect(const json& value) {
  double v[4];
  if (value.is_object()) {
    const char* keys[4] = {"x", "y", "width", "height"};
    for (int i = 0; i < 4; ++i) {
      const json* m = member(value, keys[i]);
      if (!m || !m->is_number()) return std::nullopt;
      v[i] = m->get<double>();
    }
  } else if (value.is_array() && value.size() == 4) {
    for (int i = 0; i < 4; ++i) {
      if (!value[i].is_number()) return std::nullopt;
      v[i] = value[i].get<double>();
    }
  } else {
    return std::nullopt;
  }
  return desktop_snapshot::Rect{v[0], v[1], v[2], v[3]};
}

// The window capture a step's references point to: the first reference whose context is a
// window capture.
const json* captured_window_id(const json& step, const json& contexts) {
  for (const char* key : {"capture_point", "capture_rect", "capture_path"}) {
    const json* ref = member(step, key);
    const json* id = ref ? member(*ref, "capture_id") : nullptr;
    if (!id) continue;
    for (const json& c : contexts) {
      const json* cid = member(c, "capture_id");
      if (!cid || *cid != *id) continue;
      const json* window = member(c, "window");
      const json* wid = window ? member(*window, "window_id") : nullptr;
      if (text(wid)) return wid;
      break;
    }
  }
  return nullptr;
}

// The captured window's frame now, in its context's units; none when it is gone, minimised or
// off every display.
std::optional<CurrentWindowGeometry> current_geometry(Desktop& desktop, const windows_desktop_control::WindowFrame& f) {
  auto screens = desktop_snapshot::screens_from_displays(desktop.monitors());
  desktop_snapshot::describe_display_placement(screens);
  auto found = desktop_actions::display_for_frame_center(desktop_snapshot::Rect{f.x, f.y, f.width, f.height}, screens);
  if (!found.found) return std::nullopt;
  auto screen = std::ranges::find(screens, found.screen_id, &desktop_snapshot::DesktopScreen::id);
  if (screen == screens.end()) return std::nullopt;
  const double s = screen->scale_factor;
  const double d = s > 0 ? s : 1.0;
  return CurrentWindowGeometry{f.x / d, f.y / d, f.width / d, f.height / d, s, screen->id};
}

}  // namespace

std::expected<void, std::string> follow_captured_window(json& context, const std::optional<CurrentWindowGeometry>& geometry) {
  const json* window = member(context, "window");
  const json* frame_value = window ? member(*window, "frame") : nullptr;
  auto frame = frame_value ? read_rect(*frame_value) : std::nullopt;
  if (!frame) return {};
  if (!geometry) return std::unexpected(std::string(kWindowGone));
  if (std::abs(geometry->width - frame->width) > 2 || std::abs(geometry->height - frame->height) > 2)
    return std::unexpected(std::string(kWindowResized));
  json* screen = context.contains("screen") && context["screen"].is_object() ? &context["screen"] : nullptr;
  const json* ox = screen ? member(*screen, "originX") : nullptr;
  const json* oy = screen ? member(*screen, "originY") : nullptr;
  if (!ox || !ox->is_number() || !oy || !oy->is_number()) return std::unexpected(std::string(kNoOrigin));
  (*screen)["originX"] = ox->get<double>() + (geometry->x - frame->x);
  (*screen)["originY"] = oy->get<double>() + (geometry->y - frame->y);
  const json* display = member(*screen, "displayId");
  const bool same = display && display->is_number_unsigned() && display->get<std::uint64_t>() == geometry->display_id;
  if (!same) {
    (*screen)["displayId"] = geometry->display_id;
    (*screen)["scaleFactor"] = geometry->scale_factor;
  }
  return {};
}

std::expected<void, std::string> capture_target(json& event, const json& contexts) {
  if (!contexts.is_array() || contexts.empty() || !event.is_object() || !event.contains("steps") ||
      !event["steps"].is_array())
    return {};
  for (json& step : event["steps"]) {
    const json* w = captured_window_id(step, contexts);
    if (!w) continue;
    const std::string window_id = w->get<std::string>();
    const std::string* e = text(member(step, "expected_window_id"));
    const std::string* v = text(member(step, "window_id"));
    const json* semantic = member(step, "semantic_target");
    const std::string* t = semantic ? text(member(*semantic, "window_id")) : nullptr;
    if ((e && *e != window_id) || (v && *v != window_id) || (t && *t != window_id)) {
      return std::unexpected(fmt::format(
          "capture_window_mismatch: the capture shows window {}, not the window this step names", window_id));
    }
    if (!e && !v && !t) step["expected_window_id"] = window_id;
  }
  return {};
}

bool is_plain_left_click(const json& step) {
  if (!text_is(step, "kind", "click")) return false;
  if (const json* button = member(step, "button"); button && !(button->is_string() && *button == "left")) return false;
  if (const json* count = member(step, "click_count"); count && !(count->is_number_integer() && *count == 1)) return false;
  return true;
}

std::expected<CapturePointLocation, std::string> locate_capture_point(const json& step, const json& contexts) {
  const std::string needs(kNeedsWindow);
  const json* ref = nullptr;
  const json* point = nullptr;
  if (const json* p = member(step, "capture_point")) {
    ref = p;
    point = p;
  } else if (const json* path = member(step, "capture_path")) {
    ref = path;
    const json* points = member(*path, "points");
    if (!points || !points->is_array() || points->empty()) return std::unexpected(needs);
    point = &(*points)[0];
  } else {
    return std::unexpected(needs);
  }
  const std::string* id = text(member(*ref, "capture_id"));
  const json* x = member(*point, "x");
  const json* y = member(*point, "y");
  if (!id || !x || !x->is_number() || !y || !y->is_number()) return std::unexpected(needs);
  const json* context = nullptr;
  if (contexts.is_array()) {
    for (const json& c : contexts) {
      if (const std::string* cid = text(member(c, "capture_id")); cid && *cid == *id) {
        context = &c;
        break;
      }
    }
  }
  if (!context) return std::unexpected(needs);
  const json* shown = member(*context, "shown_windows");
  if (!shown || !shown->is_array()) return std::unexpected(needs);
  CapturePointLocation location;
  location.capture_id = *id;
  for (const json& pair : *shown) {
    if (!pair.is_array() || pair.size() < 2 || !pair[0].is_number_integer() || !pair[1].is_number_integer()) continue;
    const std::int64_t pid = pair[0].get<std::int64_t>();
    if (pair[0].is_number_unsigned() && pair[0].get<std::uint64_t>() > INT32_MAX) continue;
    if (pid < INT32_MIN || pid > INT32_MAX) continue;
    if (!pair[1].is_number_unsigned() && pair[1].get<std::int64_t>() < 0) continue;
    if (pair[1].get<std::uint64_t>() > 0xFFFF'FFFFull) continue;
    location.shown_windows.emplace_back(static_cast<std::int32_t>(pid), pair[1].get<std::uint32_t>());
  }
  const json* screen_value = member(*context, "screen");
  auto screen = screen_value ? base::json::read<prompt_screens::PromptScreen>(*screen_value)
                             : base::json::Result<prompt_screens::PromptScreen>(std::unexpected(std::string()));
  if (!screen) return std::unexpected(std::string(kNoGeometry));
  auto global = desktop_actions::image_point_to_global(*screen, x->get<double>(), y->get<double>());
  if (!global) return std::unexpected(std::move(global.error()));
  location.x = global->x;
  location.y = global->y;
  return location;
}

std::expected<NativeTarget, std::string> window_for_visual_input(const CapturePointLocation& location,
                                                                 const std::expected<NativeTarget, std::string>& under) {
  if (!under) {
    return std::unexpected(fmt::format(
        "Visual desktop input needs a window: no window the capture showed is under the point ({}); {}", under.error(),
        kAdvice));
  }
  for (const auto& [pid, handle] : location.shown_windows) {
    if (pid == under->pid && handle == under->handle) return *under;
  }
  return std::unexpected(fmt::format(
      "capture_window_not_shown: the window under this point was not on screen when capture {} was taken; {}",
      location.capture_id, kAdvice));
}

std::expected<NativeTarget, std::string> check_capture_point_window(Desktop& desktop, const CapturePointLocation& location,
                                                                    const std::string& execution_id) {
  std::expected<NativeTarget, std::string> under = std::unexpected(std::string());
  if (auto found = desktop_input_windows::check_point(desktop, location.x, location.y)) {
    under = NativeTarget{static_cast<std::int32_t>(found->pid), static_cast<std::uint32_t>(found->window)};
  } else {
    under = std::unexpected(std::move(found.error()));
  }
  auto target = window_for_visual_input(location, under);
  if (target) {
    desktop_window_capture::record_window_set(desktop, execution_id, static_cast<std::uint32_t>(target->pid),
                                              target->handle);
  }
  return target;
}

boost::asio::awaitable<std::expected<void, std::string>> resolve_target(json& event, std::shared_ptr<Desktop> desktop) {
  if (!text_is(event, "action", "presentation.sequence")) co_return std::expected<void, std::string>{};
  if (!desktop) desktop = platform::desktop::system_desktop();

  // Captured windows: still there, the same size; their contexts follow a move.
  json* contexts = event.contains("capture_contexts") ? &event["capture_contexts"] : nullptr;
  if (contexts && contexts->is_array() &&
      std::ranges::any_of(*contexts, [](const json& c) { return member(c, "window") != nullptr; })) {
    for (json& context : *contexts) {
      const json* window = member(context, "window");
      const std::string* id = window ? text(member(*window, "window_id")) : nullptr;
      if (!id) continue;
      using Found = desktop_native::NativeResult<std::optional<CurrentWindowGeometry>>;
      auto looking = desktop_native::run_blocking<std::optional<CurrentWindowGeometry>>(
          [desktop, id = *id]() -> Found {
            auto frame = windows_desktop_control::window_frame_by_id(*desktop, id);
            if (!frame) return std::unexpected(std::move(frame.error()));
            if (!*frame || !(*frame)->not_minimized) return std::nullopt;
            return current_geometry(*desktop, **frame);
          },
          "window lookup worker failed: ");
      auto looked = co_await std::move(looking);
      if (!looked) co_return std::unexpected(std::move(looked.error()));
      if (auto followed = follow_captured_window(context, *looked); !followed)
        co_return std::unexpected(std::move(followed.error()));
    }
    const json copy = *contexts;
    capture_registry::apply_target_display_ids(event, copy);
    if (auto checked = capture_target(event, copy); !checked) co_return std::unexpected(std::move(checked.error()));
  }

  // Per-step targets.
  const std::string execution_id = text(member(event, "execution_id")) ? *text(member(event, "execution_id")) : "";
  const json attached = contexts && contexts->is_array() ? *contexts : json::array();
  if (!event.contains("steps") || !event["steps"].is_array()) co_return std::expected<void, std::string>{};
  std::map<std::string, NativeTarget> cache;
  for (json& step : event["steps"]) {
    if (step.is_object()) step.erase("_expected_native_target");
    if (!is_pointer_kind(step)) continue;
    const json* semantic = member(step, "semantic_target");
    const std::string* s = semantic ? text(member(*semantic, "window_id")) : nullptr;
    const std::string* n = text(member(step, "expected_window_id"));
    if (!n) n = text(member(step, "window_id"));
    if (s && n && *s != *n) co_return std::unexpected(std::string(kTargetConflict));
    if (s && is_plain_left_click(step)) continue;
    NativeTarget target;
    if (const std::string* window_id = s ? s : n) {
      if (auto hit = cache.find(*window_id); hit != cache.end()) {
        target = hit->second;
      } else {
        auto binding = desktop_native::run_blocking<NativeTarget>(
            [desktop, execution_id, id = *window_id]() -> desktop_native::NativeResult<NativeTarget> {
              auto found = desktop_semantics_uia_bounds::window_handle_for_id(*desktop, id);
              if (!found) return std::unexpected(std::move(found.error()));
              NativeTarget t{static_cast<std::int32_t>(found->pid), static_cast<std::uint32_t>(found->window)};
              desktop_window_capture::record_window_set(*desktop, execution_id, found->pid, t.handle);
              return t;
            },
            "window binding failed: ");
        auto bound = co_await std::move(binding);
        if (!bound) co_return std::unexpected(std::move(bound.error()));
        target = *bound;
        cache.emplace(*window_id, target);
      }
    } else {
      auto location = locate_capture_point(step, attached);
      if (!location) co_return std::unexpected(std::move(location.error()));
      auto checking = desktop_native::run_blocking<NativeTarget>(
          [desktop, execution_id, location = std::move(*location)] {
            return check_capture_point_window(*desktop, location, execution_id);
          },
          "window binding failed: ");
      auto checked = co_await std::move(checking);
      if (!checked) co_return std::unexpected(std::move(checked.error()));
      target = *checked;
    }
    step["_expected_native_target"] = json::array({target.pid, target.handle});
  }
  co_return std::expected<void, std::string>{};
}

}  // namespace app_lib::companion_core::desktop_window_target
