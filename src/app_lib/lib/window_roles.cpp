#include "app_lib/lib/window_roles.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>

#include <fmt/format.h>

#include "base/json/record.hpp"
#include "app_lib/first_run_geometry.hpp"

namespace app_lib::lib {
namespace {

constexpr std::string_view kDisplayPrefix = "display-";
constexpr std::string_view kPinPrefix = "pin-";
constexpr std::string_view kDeviceNamePrefix = "\\\\.\\DISPLAY";

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string window_missing(std::string_view label) { return fmt::format("window `{}` not found", label); }

std::mutex g_mouse_mutex;
std::function<MouseButtons()> g_mouse_reader;

double usable_scale(double scale) { return scale > 0 ? scale : 1.0; }

// A physical coordinate as the system reports it: a whole number of pixels in the type's range.
template <class Int>
double whole_pixels(double value) {
  if (std::isnan(value)) return 0;
  value = std::trunc(value);
  double lo = static_cast<double>(std::numeric_limits<Int>::min());
  double hi = static_cast<double>(std::numeric_limits<Int>::max());
  return std::clamp(value, lo, hi);
}

}  // namespace

// ---- roles ----

bool has_overlay_role(std::string_view label) {
  if (label == "main") return true;
  if (!label.starts_with(kDisplayPrefix)) return false;
  auto digits = label.substr(kDisplayPrefix.size());
  if (!all_digits(digits)) return false;
  std::uint64_t value = 0;
  for (char c : digits) {
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > 4294967295ULL) return false;
  }
  return true;
}

std::expected<void, std::string> require_overlay_window(std::string_view label) {
  if (has_overlay_role(label)) return {};
  return std::unexpected(std::string(kOverlayRoleRefusal));
}

bool valid_pin_frame_id(std::string_view frame_id) {
  if (frame_id.empty() || frame_id.size() > 64) return false;
  return std::all_of(frame_id.begin(), frame_id.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || c == '-'; });
}

bool has_pin_role(std::string_view label) {
  return label.starts_with(kPinPrefix) && valid_pin_frame_id(label.substr(kPinPrefix.size()));
}

std::expected<void, std::string> require_overlay_or_pin(std::string_view label, std::string_view refusal) {
  if (has_overlay_role(label) || has_pin_role(label)) return {};
  return std::unexpected(std::string(refusal));
}

bool is_first_run_card_host(const shell::App& app, std::string_view label) {
  auto geometry = app.try_state<first_run_geometry::FirstRunGeometry>();
  return geometry && geometry->is_host(label);
}

// ---- shell requests ----

std::expected<void, std::string> window_request(shell::App& app, std::string_view label,
                                                const std::function<void(shell::WindowRecord&)>& change) {
  if (!app.update_window(label, change)) return std::unexpected(window_missing(label));
  return {};
}

std::expected<std::optional<shell::Display>, std::string> current_monitor(const shell::App& app,
                                                                          std::string_view label) {
  auto w = app.window(label);
  if (!w) return std::unexpected(window_missing(label));
  std::optional<shell::Display> best;
  double best_area = 0;
  for (const auto& d : app.displays()) {
    double left = std::max(w->position.x, d.bounds.x);
    double top = std::max(w->position.y, d.bounds.y);
    double right = std::min(w->position.x + w->size.width, d.bounds.x + d.bounds.width);
    double bottom = std::min(w->position.y + w->size.height, d.bounds.y + d.bounds.height);
    double area = (right - left) * (bottom - top);
    if (right > left && bottom > top && area > best_area) {
      best_area = area;
      best = d;
    }
  }
  // A window of no size counts as lying on the display that holds its origin.
  if (!best) best = app.display_at(w->position);
  return best;
}

std::expected<double, std::string> window_scale_factor(const shell::App& app, std::string_view label) {
  auto monitor = current_monitor(app, label);
  if (!monitor) return std::unexpected(monitor.error());
  return *monitor ? (*monitor)->scale_factor : 1.0;
}

// ---- operations ----

std::expected<void, std::string> apply_click_through(shell::App& app, std::string_view label, bool enabled) {
  bool ignore = enabled && !is_first_run_card_host(app, label);
  return window_request(app, label, [&](shell::WindowRecord& w) { w.ignore_cursor_events = ignore; });
}

std::expected<void, std::string> apply_default_stacking(shell::App& app, std::string_view label) {
  bool on_top = label != kSetupLabel;
  return window_request(app, label, [&](shell::WindowRecord& w) { w.always_on_top = on_top; });
}

std::expected<void, std::string> apply_setup_stacking(shell::App& app, std::string_view label, bool normal) {
  if (label == kSetupLabel)
    return window_request(app, label, [](shell::WindowRecord& w) { w.always_on_top = false; });
  if (auto role = require_overlay_window(label); !role) return role;
  if (normal) return std::unexpected(std::string(kNormalSetupStackingRefusal));
  if (is_first_run_card_host(app, label)) return std::unexpected(std::string(kLegacySetupRefusal));
  return window_request(app, label, [](shell::WindowRecord& w) { w.always_on_top = true; });
}

std::expected<LogicalRect, std::string> window_monitor(const shell::App& app, std::string_view label) {
  auto monitor = current_monitor(app, label);
  if (!monitor) return std::unexpected(monitor.error());
  if (!*monitor) return std::unexpected(std::string("window is not on any monitor"));
  const auto& d = **monitor;
  // The work area as the system reports it: whole physical pixels, signed origin, unsigned size.
  double left = whole_pixels<std::int32_t>(d.work_area.x);
  double top = whole_pixels<std::int32_t>(d.work_area.y);
  double width = whole_pixels<std::uint32_t>(d.work_area.width);
  double height = whole_pixels<std::uint32_t>(d.work_area.height);
  double scale = usable_scale(d.scale_factor);
  return LogicalRect{left / scale, top / scale, width / scale, height / scale};
}

std::expected<void, std::string> move_window_logical(shell::App& app, std::string_view label, double x, double y) {
  auto scale = window_scale_factor(app, label);
  if (!scale) return std::unexpected(scale.error());
  double s = usable_scale(*scale);
  return window_request(app, label, [&](shell::WindowRecord& w) { w.position = {x * s, y * s}; });
}

std::expected<void, std::string> place_workspace_window(shell::App& app, std::string_view label,
                                                        const LogicalRect& target, bool interactive) {
  if (is_first_run_card_host(app, label)) return {};
  if (auto r = window_request(app, label, [&](shell::WindowRecord& w) { w.resizable = interactive; }); !r) return r;
  if (auto r = apply_default_stacking(app, label); !r) return r;
  if (auto r = apply_click_through(app, label, !interactive); !r) return r;
  (void)window_request(app, label, [](shell::WindowRecord& w) { w.shadow = false; });
  if (auto r = move_window_logical(app, label, target.x, target.y); !r) return r;
  auto scale = window_scale_factor(app, label);
  if (!scale) return std::unexpected(scale.error());
  double s = usable_scale(*scale);
  return window_request(app, label,
                        [&](shell::WindowRecord& w) { w.size = {target.width * s, target.height * s}; });
}

void set_mouse_button_reader(std::function<MouseButtons()> reader) {
  std::lock_guard lock(g_mouse_mutex);
  g_mouse_reader = std::move(reader);
}

std::expected<bool, std::string> is_primary_button_down(std::string_view label) {
  if (auto role = require_overlay_or_pin(label, kMouseQueryRefusal); !role) return std::unexpected(role.error());
  std::function<MouseButtons()> reader;
  {
    std::lock_guard lock(g_mouse_mutex);
    reader = g_mouse_reader;
  }
  MouseButtons buttons = reader ? reader() : MouseButtons{};
  return buttons.swapped ? buttons.right_down : buttons.left_down;
}

std::string display_label(std::string_view device_name) {
  if (device_name.size() > kDeviceNamePrefix.size() && device_name.starts_with(kDeviceNamePrefix)) {
    auto digits = device_name.substr(kDeviceNamePrefix.size());
    if (all_digits(digits)) return fmt::format("Display {}", digits);
  }
  return std::string(device_name);
}

void answer_on_main(shell::App& app, const shell::Responder& responder, std::string interrupted,
                    std::function<shell::InvokeResult()> body) {
  // Answers with `interrupted` when the last reference goes without an answer (the job was
  // dropped); an answer given first wins.
  struct Guard {
    Guard(shell::Responder r, std::string text) : responder(std::move(r)), interrupted(std::move(text)) {}
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() {
      if (!responder.answered()) responder.reject(std::move(interrupted));
    }
    shell::Responder responder;
    std::string interrupted;
  };
  auto guard = std::make_shared<Guard>(responder, std::move(interrupted));
  app.run_on_main([guard, body = std::move(body)] {
    try {
      guard->responder.respond(body());
    } catch (...) {
      // Left to the guard: the call is answered as interrupted.
    }
  });
}

// ---- commands ----

std::expected<bool, std::string> required_bool_arg(const shell::InvokeBody& body, std::string_view command,
                                                   std::string_view key) {
  if (const auto* v = std::get_if<nlohmann::json>(&body)) return base::json::read_arg<bool>(*v, command, key);
  return std::unexpected(shell::required_arg(body, command, key).error());
}

void set_click_through(shell::Invoke call) {
  auto enabled = required_bool_arg(call.body, "set_click_through", "enabled");
  if (!enabled) {
    call.responder.reject(enabled.error());
    return;
  }
  auto r = apply_click_through(call.app, call.window_label, *enabled);
  if (!r) {
    call.responder.reject(r.error());
    return;
  }
  call.responder.resolve(nullptr);
}

void set_first_run_window(shell::Invoke call) {
  auto active = required_bool_arg(call.body, "set_first_run_window", "active");
  if (!active) {
    call.responder.reject(active.error());
    return;
  }
  if (call.window_label != kSetupLabel) {
    if (auto role = require_overlay_window(call.window_label); !role) {
      call.responder.reject(role.error());
      return;
    }
    if (*active) {
      call.responder.reject(std::string(kNormalSetupStackingRefusal));
      return;
    }
  }
  shell::App app = call.app;
  answer_on_main(call.app, call.responder, "Setup window transition was interrupted",
                 [app, label = call.window_label, normal = *active]() mutable -> shell::InvokeResult {
                   auto r = apply_setup_stacking(app, label, normal);
                   if (!r) return std::unexpected(r.error());
                   return nullptr;
                 });
}

void desktop_pin_primary_button_down(shell::Invoke call) {
  auto down = is_primary_button_down(call.window_label);
  if (!down) {
    call.responder.reject(down.error());
    return;
  }
  call.responder.resolve(*down);
}

}  // namespace app_lib::lib
