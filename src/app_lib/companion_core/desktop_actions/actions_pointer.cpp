// The pointer actions: a click, a hover, a wheel turn and a drag with real pointer input at
// global desktop points, each after the control consent and the cancel flag; and, for foreground
// steps aimed at a snapshot element, its scroll through the application and its live rectangle.
#include <cmath>

#include <fmt/format.h>

#include "app_lib/companion_core/desktop_actions/executor_calls.hpp"
#include "app_lib/companion_core/desktop_actions/params.hpp"
#include "app_lib/companion_core/desktop_actions/pointer_params.hpp"
#include "app_lib/companion_core/desktop_input_windows.hpp"
#include "app_lib/companion_core/desktop_pointer_hover.hpp"
#include "app_lib/companion_core/desktop_semantic_actions_uia_scroll.hpp"
#include "app_lib/companion_core/desktop_semantics_uia_bounds.hpp"
#include "app_lib/companion_core/desktop_snapshot.hpp"
#include "app_lib/desktop_text_windows_input.hpp"

namespace app_lib::companion_core::desktop_actions {

using boost::asio::awaitable;
using nlohmann::json;

namespace {

std::optional<std::string> pointer_cancelled(const Call& call, std::string_view word) {
  if (call.request.cancel_flag && call.request.cancel_flag->load()) return fmt::format("foreground {} was cancelled", word);
  return std::nullopt;
}

std::optional<std::string> pointer_gates(const Call& call, std::string_view word) {
  if (auto refused = input_access_denied(call.app)) return refused;
  return pointer_cancelled(call, word);
}

// click_point's point: x and y (global), or a display and a point on it; none when neither.
std::expected<std::optional<GlobalPoint>, std::string> click_point_target(platform::desktop::Desktop& desktop,
                                                                          const ClickPointParams& p) {
  const bool global = p.x || p.y, local = p.screen_id || p.screen_x || p.screen_y;
  if (global && local) return std::unexpected(std::string("give either x and y or screen_id, screen_x and screen_y"));
  if (global) {
    if (!p.x || !p.y) return std::unexpected(std::string("x and y must be provided together"));
    return std::optional<GlobalPoint>(GlobalPoint{*p.x, *p.y});
  }
  if (!local) return std::optional<GlobalPoint>();
  if (!p.screen_id || !p.screen_x || !p.screen_y)
    return std::unexpected(std::string("screen_id, screen_x, and screen_y must be provided together"));
  for (const auto& s : desktop_snapshot::current_screens(desktop))
    if (s.id == *p.screen_id) return std::optional<GlobalPoint>(GlobalPoint{s.frame.x + *p.screen_x, s.frame.y + *p.screen_y});
  return std::unexpected(fmt::format("unknown screen_id: {}", *p.screen_id));
}

// What a foreground step aimed at a snapshot element needs before its worker: its target read
// from params, the acting execution and the control consent.
struct ElementStep {
  SemanticTargetParams target;
  desktop_semantic_registry::Owner owner;
  desktop_semantic_registry::SemanticSnapshotRegistry* registry;
};
std::expected<ElementStep, std::string> element_step(const Call& call) {
  const json& params = call.request.params;
  const json target = params.is_object() && params.contains("semantic_target") ? params["semantic_target"] : json();
  auto read = read_semantic_target(target);
  if (!read) return std::unexpected("invalid semantic target: " + read.error());
  if (!call.owner) return std::unexpected(std::string(kActionsNeedExecution));
  if (auto refused = input_access_denied(call.app)) return std::unexpected(std::move(*refused));
  auto* registry = call.services.registry ? call.services.registry
                                          : &desktop_semantic_registry::SemanticSnapshotRegistry::global();
  return ElementStep{std::move(*read), {call.owner->execution_id, call.owner->cli_session_id}, registry};
}

std::string string_member(const json& params, const char* key) {
  if (!params.is_object()) return {};
  auto it = params.find(key);
  return it != params.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

awaitable<std::expected<std::optional<json>, std::string>> scroll_semantic_target(const Call& call) {
  using Scrolled = std::optional<json>;
  namespace scroll = desktop_semantic_actions_uia_scroll;
  auto step = element_step(call);
  if (!step) co_return std::unexpected(std::move(step.error()));
  const json& params = call.request.params;
  auto request = scroll::scroll_request(string_member(params, "direction"), string_member(params, "amount"));
  if (!request) co_return std::unexpected(std::move(request.error()));
  std::function<desktop_native::NativeResult<Scrolled>()> job = [desktop = call.desktop, registry = step->registry,
                                                                 target = step->target, owner = step->owner,
                                                                 r = *request, cancel = call.request.cancel_flag] {
    return scroll::scroll_action(scroll::SemanticContext{*desktop, *registry}, target, r, owner, cancel);
  };
  co_return co_await blocking<Scrolled>(call, std::move(job), "semantic scroll worker failed: ");
}

awaitable<std::expected<std::array<double, 4>, std::string>> live_target_rect(const Call& call) {
  using Rect = std::array<double, 4>;
  auto step = element_step(call);
  if (!step) co_return std::unexpected(std::move(step.error()));
  std::function<desktop_native::NativeResult<Rect>()> job = [desktop = call.desktop, registry = step->registry,
                                                             target = step->target,
                                                             owner = step->owner]() -> desktop_native::NativeResult<Rect> {
    auto visible = desktop_semantics_uia_bounds::semantic_pointer_target(*desktop, *registry, target, owner);
    if (!visible) return std::unexpected(std::move(visible.error()));
    return Rect{visible->x, visible->y, visible->width, visible->height};
  };
  co_return co_await blocking<Rect>(call, std::move(job), "semantic pointer worker failed: ");
}

awaitable<ActionResult> click_point(const Call& call) {
  auto params = parse_click_point_params(call.request.params);
  if (!params) co_return std::unexpected(std::move(params.error()));
  if (auto count = validate_click_count(params->click_count)) co_return std::unexpected(std::move(*count));
  if (auto refused = input_access_denied(call.app)) co_return std::unexpected(std::move(*refused));
  std::function<desktop_native::NativeResult<GlobalPoint>()> job = [desktop = call.desktop, p = *params,
                                                                    cancel = call.request.cancel_flag]()
      -> desktop_native::NativeResult<GlobalPoint> {
    auto point = click_point_target(*desktop, p);
    if (!point) return std::unexpected(point.error());
    if (!*point) return std::unexpected(std::string("click_point requires either x/y or screen_id/screen_x/screen_y"));
    if (cancel && cancel->load()) return std::unexpected(std::string("foreground click was cancelled"));
    if (auto clicked = desktop_input_windows::click_at_point(*desktop, (*point)->x, (*point)->y, p.button, p.click_count);
        !clicked)
      return std::unexpected(clicked.error());
    return **point;
  };
  auto clicked = co_await blocking<GlobalPoint>(call, std::move(job), "native click worker failed: ");
  if (!clicked) co_return std::unexpected(std::move(clicked.error()));
  co_return json{{"status", "ok"},
                 {"x", clicked->x},
                 {"y", clicked->y},
                 {"input_delivery", "windows_send_input"},
                 {"moves_system_cursor", true},
                 {"button", params->button == ClickButton::left ? "left" : "right"},
                 {"click_count", params->click_count}};
}

awaitable<ActionResult> hover_point(const Call& call) {
  auto params = parse_hover_point_params(call.request.params);
  if (!params) co_return std::unexpected(std::move(params.error()));
  auto dwell = desktop_pointer_hover::hover_dwell(params->dwell_ms);
  if (!dwell) co_return std::unexpected(std::move(dwell.error()));
  if (auto refused = pointer_gates(call, "hover")) co_return std::unexpected(std::move(*refused));
  const auto started = std::chrono::steady_clock::now();
  std::function<desktop_native::NativeResult<bool>()> job = [desktop = call.desktop, p = *params, d = *dwell,
                                                             cancel = call.request.cancel_flag]() -> desktop_native::NativeResult<bool> {
    if (auto hovered = desktop_pointer_hover::hover_foreground(*desktop, p.x, p.y, d, cancel); !hovered)
      return std::unexpected(hovered.error());
    return true;
  };
  auto hovered = co_await blocking<bool>(call, std::move(job), "native hover worker failed: ");
  if (!hovered) co_return std::unexpected(std::move(hovered.error()));
  co_return desktop_pointer_hover::hover_outcome(params->x, params->y, *dwell, started, std::chrono::steady_clock::now(),
                                                 "windows_send_input");
}

awaitable<ActionResult> scroll_at(const Call& call) {
  auto params = parse_scroll_at_params(call.request.params);
  if (!params) co_return std::unexpected(std::move(params.error()));
  if (auto refused = input_access_denied(call.app)) co_return std::unexpected(std::move(*refused));
  if (!std::isfinite(params->x) || !std::isfinite(params->y))
    co_return std::unexpected(std::string("scroll coordinates must be finite"));
  if (std::abs(std::int64_t(params->delta_x)) > 4000 || std::abs(std::int64_t(params->delta_y)) > 4000)
    co_return std::unexpected(std::string("scroll deltas must be between -4000 and 4000"));
  if (auto cancelled = pointer_cancelled(call, "scroll")) co_return std::unexpected(std::move(*cancelled));
  std::function<desktop_native::NativeResult<bool>()> job = [desktop = call.desktop, p = *params]() -> desktop_native::NativeResult<bool> {
    if (auto turned = desktop_text_windows::wheel_scroll_at_point(*desktop, p.x, p.y, p.delta_x, p.delta_y); !turned)
      return std::unexpected(turned.error());
    return true;
  };
  auto turned = co_await blocking<bool>(call, std::move(job), "native scroll worker failed: ");
  if (!turned) co_return std::unexpected(std::move(turned.error()));
  co_return json{{"status", "ok"},         {"action", "scroll"},          {"method", "send_input_wheel"},
                 {"moves_system_cursor", true}, {"coordinate_space", "global"}, {"x", params->x},
                 {"y", params->y},         {"delta_x", params->delta_x}, {"delta_y", params->delta_y}};
}

awaitable<ActionResult> drag_path(const Call& call) {
  auto params = parse_drag_path_params(call.request.params);
  if (!params) co_return std::unexpected(std::move(params.error()));
  if (auto refused = input_access_denied(call.app)) co_return std::unexpected(std::move(*refused));
  auto checked = validate_drag_path(std::move(*params));
  if (!checked) co_return std::unexpected(std::move(checked.error()));
  if (auto cancelled = pointer_cancelled(call, "drag")) co_return std::unexpected(std::move(*cancelled));
  using Target = desktop_input_windows::PointWindow;
  std::function<desktop_native::NativeResult<Target>()> job = [desktop = call.desktop, p = *checked,
                                                               cancel = call.request.cancel_flag]() -> desktop_native::NativeResult<Target> {
    auto window = desktop_input_windows::check_drag_window(*desktop, p.path);
    if (!window) return std::unexpected(window.error());
    if (auto dragged = desktop_input_windows::drag(*desktop, p.path, p.duration_ms, cancel); !dragged)
      return std::unexpected(dragged.error());
    return *window;
  };
  auto dragged = co_await blocking<Target>(call, std::move(job), "native drag worker failed: ");
  if (!dragged) co_return std::unexpected(std::move(dragged.error()));
  co_return json{{"status", "ok"},
                 {"action", "drag"},
                 {"method", "send_input_pointer"},
                 {"moves_system_cursor", true},
                 {"target_pid", dragged->pid},
                 {"target_window_id", dragged->window},
                 {"coordinate_space", "global"},
                 {"start", {{"x", checked->path.front().x}, {"y", checked->path.front().y}}},
                 {"end", {{"x", checked->path.back().x}, {"y", checked->path.back().y}}},
                 {"point_count", checked->path.size()},
                 {"duration_ms", checked->duration_ms}};
}

}  // namespace app_lib::companion_core::desktop_actions
