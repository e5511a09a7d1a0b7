#include "app_lib/companion_core/desktop_window_capture.hpp"

#include <unistd.h>

#include <algorithm>
#include <deque>
#include <mutex>

#include "app_lib/companion_core/capture_registry.hpp"
#include "app_lib/companion_core/desktop_actions/result_records.hpp"
#include "app_lib/companion_core/desktop_actions/screenshot_params.hpp"
#include "app_lib/companion_core/desktop_interaction_metrics.hpp"
#include "app_lib/companion_core/desktop_snapshot.hpp"
#include "app_lib/companion_core/event_receiver/desktop.hpp"
#include "app_lib/companion_core/event_receiver/state.hpp"
#include "app_lib/companion_core/event_receiver_foreground_capture.hpp"
#include "app_lib/desktop_browser_tabs_windows.hpp"
#include "app_lib/desktop_native/native_runner.hpp"
#include "app_lib/screenshot.hpp"
#include "app_lib/windows_desktop_control.hpp"
#include "app_lib/windows_displays.hpp"
#include "base/async/runtime.hpp"
#include "base/log.hpp"

namespace app_lib::companion_core::desktop_window_capture {

namespace {

struct PreActionWindowSet {
  std::string key;
  std::uint64_t pid;
  std::uint32_t handle;
  std::vector<std::uint32_t> handles;
};

constexpr std::size_t kRingSize = 8;
std::mutex g_ring_mutex;
std::deque<PreActionWindowSet> g_ring;

bool touches(const Frame& c, const Frame& q) {
  return c.y + c.height >= q.y && c.x + c.width >= q.x && q.x + q.width >= c.x && q.y + q.height >= c.y;
}

}  // namespace

std::expected<std::vector<CaptureWindowRecord>, std::string> list_capture_windows(Desktop& desktop) {
  auto handles = desktop.top_level_windows();
  if (!handles) return std::unexpected("could not enumerate windows: " + handles.error());
  auto facts = desktop.window_facts(*handles);
  auto monitors = desktop.monitors();
  const auto own = static_cast<std::uint32_t>(::getpid());
  std::vector<CaptureWindowRecord> out;
  for (std::size_t i = 0; i < handles->size() && i < facts.size(); ++i) {
    if (!facts[i]) continue;
    if (auto r = desktop_window_capture_windows::capture_window_record((*handles)[i], *facts[i], own, monitors)) {
      out.push_back(*r);
    }
  }
  return out;
}

std::expected<WindowCaptureArea, std::string> check_captured_window(const std::vector<CaptureWindowRecord>& records,
                                                                   std::uint64_t pid, std::uint32_t handle,
                                                                   const std::vector<DisplayRect>& displays) {
  auto target = std::ranges::find_if(records, [&](const auto& r) { return r.handle == handle && r.pid == pid; });
  if (target == records.end()) return std::unexpected(std::string(kWindowGone));
  std::vector<const CaptureWindowRecord*> candidates;
  for (auto it = records.begin(); it != target; ++it) {
    if (it->pid == target->pid && !it->excluded && it->width >= 4.0 && it->height >= 4.0) candidates.push_back(&*it);
  }
  const Frame own{target->x, target->y, target->width, target->height};
  std::vector<Frame> set{own};
  std::vector<std::uint32_t> joined{target->handle};
  for (bool grew = true; grew;) {
    grew = false;
    for (auto it = candidates.begin(); it != candidates.end(); ++it) {
      Frame c{(*it)->x, (*it)->y, (*it)->width, (*it)->height};
      if (std::ranges::any_of(set, [&](const Frame& q) { return touches(c, q); })) {
        joined.push_back((*it)->handle);
        set.push_back(c);
        candidates.erase(it);
        grew = true;
        break;
      }
    }
  }
  const double cx = own.x + own.width * 0.5, cy = own.y + own.height * 0.5;
  auto display = std::ranges::find_if(displays, [&](const DisplayRect& d) {
    return d.left <= cx && cx < d.left + d.width && d.top <= cy && cy < d.top + d.height;
  });
  if (display == displays.end()) return std::unexpected(std::string(kWindowGone));
  double left = set[0].x, top = set[0].y, right = set[0].x + set[0].width, bottom = set[0].y + set[0].height;
  for (const auto& f : set) {
    left = std::min(left, f.x);
    top = std::min(top, f.y);
    right = std::max(right, f.x + f.width);
    bottom = std::max(bottom, f.y + f.height);
  }
  left = std::max(left, display->left);
  right = std::min(right, display->left + display->width);
  top = std::max(top, display->top);
  bottom = std::min(bottom, display->top + display->height);
  if (right <= left || bottom <= top) return std::unexpected(std::string(kWindowGone));
  return WindowCaptureArea{std::move(joined), target->pid, left, top, right - left, bottom - top, own, display->id};
}

std::expected<std::pair<std::uint64_t, std::uint32_t>, std::string> resolve_window_id(Desktop& desktop,
                                                                                     std::string_view id) {
  auto window = windows_desktop_control::find_window_by_id(desktop, id);
  if (!window) return std::unexpected(std::string(kWindowGone));
  if (auto refusal = windows_desktop_control::refuse_own_capture(window->pid, window->app_name)) {
    return std::unexpected(*refusal);
  }
  if (window->is_minimized) return std::unexpected(std::string(kWindowGone));
  return std::pair<std::uint64_t, std::uint32_t>{window->pid, static_cast<std::uint32_t>(window->hwnd)};
}

std::expected<std::string, std::string> resolve_window_handle(Desktop& desktop, std::uint32_t handle) {
  auto window = desktop_browser_tabs_windows::window_for_handle(desktop, handle);
  if (!window) return std::unexpected(window.error());
  if (auto refusal = windows_desktop_control::refuse_own_capture(window->pid, window->app_name)) {
    return std::unexpected(*refusal);
  }
  return windows_desktop_control::window_id_text(*window);
}

std::expected<WindowCaptureArea, std::string> locate_window_capture(Desktop& desktop, std::string_view id,
                                                                   const std::vector<DisplayRect>& displays) {
  auto resolved = resolve_window_id(desktop, id);
  if (!resolved) return std::unexpected(resolved.error());
  auto records = list_capture_windows(desktop);
  if (!records) return std::unexpected(records.error());
  return check_captured_window(*records, resolved->first, resolved->second, displays);
}

void record_window_set(Desktop& desktop, std::string_view key, std::uint64_t pid, std::uint32_t handle) {
  auto records = list_capture_windows(desktop);
  if (!records) return;
  std::vector<std::uint32_t> handles;
  for (const auto& r : *records) {
    if (r.pid == pid) handles.push_back(r.handle);
  }
  std::lock_guard lock(g_ring_mutex);
  std::erase_if(g_ring, [&](const auto& e) { return e.key == key && e.pid == pid && e.handle == handle; });
  g_ring.push_back(PreActionWindowSet{std::string(key), pid, handle, std::move(handles)});
  while (g_ring.size() > kRingSize) g_ring.pop_front();
}

std::expected<PostActionWindowCheck, std::string> check_window_set(Desktop& desktop, const CaptureTarget& target,
                                                                  std::string_view key,
                                                                  const std::vector<DisplayRect>& displays) {
  std::string window_id;
  std::uint64_t pid = 0;
  std::uint32_t handle = 0;
  if (const auto* native = std::get_if<NativeTarget>(&target)) {
    auto id = resolve_window_handle(desktop, native->handle);
    if (!id) return std::unexpected(id.error());
    window_id = *id;
    pid = static_cast<std::uint64_t>(static_cast<std::uint32_t>(native->pid));
    handle = native->handle;
  } else {
    window_id = std::get<std::string>(target);
    auto resolved = resolve_window_id(desktop, window_id);
    if (!resolved) return std::unexpected(resolved.error());
    pid = resolved->first;
    handle = resolved->second;
  }
  std::vector<std::uint32_t> recorded;
  {
    std::lock_guard lock(g_ring_mutex);
    auto it = std::ranges::find_if(g_ring, [&](const auto& e) { return e.key == key && e.pid == pid && e.handle == handle; });
    if (it == g_ring.end()) return std::unexpected(std::string(kNoWindowSet));
    recorded = std::move(it->handles);
    g_ring.erase(it);
  }
  auto records = list_capture_windows(desktop);
  if (!records) return std::unexpected(records.error());
  auto area = check_captured_window(*records, pid, handle, displays);
  if (!area) return std::unexpected(area.error());
  return PostActionWindowCheck{std::move(window_id), std::move(recorded), std::move(*area), pid, handle};
}

// ---- captures around foreground actions ----

namespace {

using nlohmann::json;
using Expected = std::expected<json, std::string>;

std::shared_ptr<Desktop> desktop_of(const CaptureEnvironment& environment) {
  return environment.desktop ? environment.desktop : platform::desktop::system_desktop();
}

std::string compact(const json& settle, const char* key) {
  if (!settle.is_object() || !settle.contains(key)) return "null";
  return settle[key].dump();
}

// The whole display after an action: the caller's display, or the pointer's screen.
boost::asio::awaitable<Expected> display_fallback(const CaptureEnvironment& environment,
                                                  std::optional<std::uint32_t> display_id, const std::string& execution_id,
                                                  const std::optional<std::string>& session) {
  if (display_id) {
    json request{{"cmd", "screenshot"}, {"scope", "display"}, {"display_id", *display_id}, {"settle", settle_options()}};
    auto capturing = screenshot_service(environment, std::move(request));
    co_return co_await std::move(capturing);
  }
  json params{{"precision", true}, {"settle", {{"max_ms", 800}}}};
  if (auto actions = event_receiver::installed_desktop_actions()) {
    auto state = std::make_shared<event_receiver::EventReceiverState>();
    state->app = environment.app;
    event_receiver::DesktopRequest request{"screenshot_cursor_screen", std::move(params), execution_id, session};
    auto running = actions->execute_desktop_action(std::move(request), state);
    co_return co_await std::move(running);
  }
  // Without the desktop actions, the capture that action makes.
  json request = screenshot::screenshot_request("cursor_screen", true);
  request["settle"] = params["settle"];
  auto capturing = screenshot_service(environment, std::move(request));
  co_return co_await std::move(capturing);
}

// The target window after its settle wait; the reason of the fallback otherwise.
boost::asio::awaitable<Expected> capture_target_window(const CaptureEnvironment& environment, CaptureTarget target,
                                                       const std::string& execution_id) {
  auto desktop = desktop_of(environment);
  auto displays = display_rects(*desktop);
  auto scales = display_scales(*desktop);
  auto checking = desktop_native::run_blocking<PostActionWindowCheck>(
      [desktop, target, execution_id, displays] { return check_window_set(*desktop, target, execution_id, displays); },
      "window capture worker failed: ");
  auto checked = co_await std::move(checking);
  if (!checked) co_return std::unexpected(std::move(checked.error()));
  PostActionWindowCheck check = std::move(*checked);
  json first = area_request(check.area, json{{"max_dimension", kActionMaxDimension}, {"settle", settle_options()}});
  auto service = environment.app.try_state<screenshot::Screenshot>();
  if (!service) co_return std::unexpected(std::string(kNoScreenshotService));
  windows_capture_settle::PreparationStep prepare = [desktop, check = std::move(check), displays, scales] {
    return post_action_capture(*desktop, check, displays, scales);
  };
  auto waiting = windows_capture_settle::wait_for_settle(desktop, std::move(first), base::async::real_clock(),
                                                         std::move(prepare));
  co_return co_await std::move(waiting);
}

}  // namespace

json settle_options() { return json{{"max_ms", std::uint64_t{800}}}; }

std::vector<DisplayRect> display_rects(Desktop& desktop) {
  std::vector<DisplayRect> out;
  for (const auto& d : windows_displays::list_displays(desktop)) {
    out.push_back(DisplayRect{d.id, static_cast<double>(d.x), static_cast<double>(d.y), static_cast<double>(d.width),
                              static_cast<double>(d.height)});
  }
  return out;
}

DisplayScales display_scales(Desktop& desktop) {
  auto screens = desktop_snapshot::screens_from_displays(desktop.monitors());
  desktop_snapshot::describe_display_placement(screens);
  DisplayScales out;
  for (const auto& s : screens) out.emplace_back(s.id, s.scale_factor);
  return out;
}

double scale_of(const DisplayScales& scales, std::uint32_t display_id) {
  for (const auto& [id, scale] : scales) {
    if (id == display_id) return scale;
  }
  return 1.0;
}

std::optional<CaptureTarget> capture_target(const std::optional<json>& native_result) {
  if (!native_result || !native_result->is_object()) return std::nullopt;
  const json& r = *native_result;
  auto pid = r.find("target_pid");
  auto handle = r.find("target_window_id");
  const bool pid_counts = pid != r.end() && pid->is_number_integer() &&
                          (pid->is_number_unsigned() ? pid->get<std::uint64_t>() <= INT32_MAX
                                                     : pid->get<std::int64_t>() >= INT32_MIN &&
                                                           pid->get<std::int64_t>() <= INT32_MAX);
  const bool handle_counts = handle != r.end() && handle->is_number_integer() &&
                             (handle->is_number_unsigned() || handle->get<std::int64_t>() >= 0) &&
                             handle->get<std::uint64_t>() < 4294967296ull;
  if (pid_counts && handle_counts)
    return CaptureTarget(NativeTarget{static_cast<std::int32_t>(pid->get<std::int64_t>()), handle->get<std::uint32_t>()});
  if (auto id = r.find("window_id"); id != r.end() && id->is_string()) {
    const auto& text = id->get_ref<const std::string&>();
    if (text.find(':') != std::string::npos && !(text.size() >= 8 && text.starts_with("browser:")))
      return CaptureTarget(text);
  }
  return std::nullopt;
}

json area_request(const WindowCaptureArea& area, const json& extra) {
  json request{{"cmd", "screenshot_area"}, {"display_id", area.display_id}, {"x", area.x},
               {"y", area.y},              {"width", area.width},           {"height", area.height}};
  return desktop_actions::merge_json_objects(std::move(request), extra);
}

json window_description(std::string_view window_id, const Frame& frame, double scale) {
  const double s = scale > 0 ? scale : 1.0;  // NaN fails the test too
  return json{{"window_id", window_id},
              {"frame", desktop_actions::serialize_rect(desktop_actions::Frame{frame.x / s, frame.y / s, frame.width / s,
                                                                              frame.height / s})}};
}

windows_capture_settle::PreparedCapture post_action_capture(Desktop& desktop, const PostActionWindowCheck& check,
                                                            const std::vector<DisplayRect>& displays,
                                                            const DisplayScales& scales) {
  auto fall_back = [&](const std::string& reason) {
    base::log::info(kLogTarget, "post_action_capture_display_fallback reason={}", reason);
    json request = screenshot::screenshot_request("display", false);
    request["display_id"] = check.area.display_id;
    return windows_capture_settle::PreparedCapture{std::move(request), std::nullopt};
  };
  auto records = list_capture_windows(desktop);
  if (!records) return fall_back(records.error());
  auto area = check_captured_window(*records, check.pid, check.handle, displays);
  if (!area) return fall_back(area.error());
  for (const auto& r : *records) {
    if (r.pid == area->pid && r.listed && std::ranges::find(check.handles, r.handle) == check.handles.end())
      return fall_back(std::string(kOpenedAnotherWindow));
  }
  const double scale = scale_of(scales, area->display_id);
  return windows_capture_settle::PreparedCapture{area_request(*area, json{{"max_dimension", kActionMaxDimension}}),
                                                 window_description(check.window_id, area->window_frame, scale)};
}

windows_capture_settle::PreparedCapture refresh_window_capture(Desktop& desktop, const std::string& window_id,
                                                               const std::vector<DisplayRect>& displays,
                                                               const WindowCaptureArea& first,
                                                               const DisplayScales& scales, const json& params) {
  auto located = locate_window_capture(desktop, window_id, displays);
  const WindowCaptureArea& area = located ? *located : first;
  const double scale = scale_of(scales, area.display_id);
  return windows_capture_settle::PreparedCapture{area_request(area, params),
                                                 window_description(window_id, area.window_frame, scale)};
}

boost::asio::awaitable<Expected> screenshot_service(CaptureEnvironment environment, json request) {
  auto service = environment.app.try_state<screenshot::Screenshot>();
  if (!service) co_return std::unexpected(std::string(kNoScreenshotService));
  screenshot::CaptureContext context{service, environment.app, desktop_of(environment), nullptr};
  auto capturing = screenshot::capture(std::move(request), std::move(context));
  co_return co_await std::move(capturing);
}

json capture_window_options(const json& params) {
  json out = json::object();
  if (!params.is_object()) return out;
  for (const char* key : {"ocr", "ocr_max_lines", "max_dimension", "precision", "settle", "display_id"}) {
    if (auto it = params.find(key); it != params.end()) out[key] = *it;
  }
  return out;
}

boost::asio::awaitable<Expected> capture_window(CaptureEnvironment environment, std::string window_id, json given) {
  // Only the capture's options: the command, the area and the scope are the window's.
  json params = capture_window_options(given);
  auto desktop = desktop_of(environment);
  auto displays = display_rects(*desktop);
  auto locating = desktop_native::run_blocking<WindowCaptureArea>(
      [desktop, window_id, displays] { return locate_window_capture(*desktop, window_id, displays); },
      "window capture worker failed: ");
  auto located = co_await std::move(locating);
  if (!located) co_return std::unexpected(std::move(located.error()));
  const WindowCaptureArea area = *located;
  if (!params.contains("settle")) {
    auto capturing = screenshot_service(environment, area_request(area, params));
    auto captured = co_await std::move(capturing);
    if (!captured) co_return captured;
    double scale = 1.0;
    if (auto it = captured->find("scaleFactor"); captured->is_object() && it != captured->end() && it->is_number())
      scale = it->get<double>();
    if (captured->is_object()) (*captured)["window"] = window_description(window_id, area.window_frame, scale);
    co_return captured;
  }
  auto fresh = display_rects(*desktop);
  auto scales = display_scales(*desktop);
  json without_settle = params;
  without_settle.erase("settle");
  json request = area_request(area, params);
  auto service = environment.app.try_state<screenshot::Screenshot>();
  if (!service) co_return std::unexpected(std::string(kNoScreenshotService));
  windows_capture_settle::PreparationStep prepare = [desktop, window_id, fresh, area, scales,
                                                      without_settle = std::move(without_settle)] {
    return refresh_window_capture(*desktop, window_id, fresh, area, scales, without_settle);
  };
  auto waiting = windows_capture_settle::wait_for_settle(desktop, std::move(request), base::async::real_clock(),
                                                         std::move(prepare));
  co_return co_await std::move(waiting);
}

boost::asio::awaitable<Expected> capture_for_action(CaptureEnvironment environment,
                                                    event_receiver::CaptureRegistry& registry, std::string execution_id,
                                                    std::optional<std::string> cli_session_id,
                                                    std::optional<std::uint32_t> display_id,
                                                    std::optional<json> native_result) {
  const auto started = std::chrono::steady_clock::now();
  Expected captured = std::unexpected(std::string());
  bool have = false;
  if (auto target = capture_target(native_result)) {
    auto capturing = capture_target_window(environment, std::move(*target), execution_id);
    captured = co_await std::move(capturing);
    if (captured) {
      have = true;
    } else {
      base::log::info(kForegroundCaptureTarget, "post_action_capture_display_fallback reason={}", captured.error());
    }
  }
  if (!have) {
    auto falling = display_fallback(environment, display_id, execution_id, cli_session_id);
    captured = co_await std::move(falling);
    if (!captured) co_return captured;
  }
  json result = std::move(*captured);
  const json settle = result.is_object() && result.contains("settle") ? result["settle"] : json(nullptr);
  base::log::info(kForegroundCaptureTarget, "post_action_settle settled={} ms={} samples={} reason={}",
                  compact(settle, "settled"), compact(settle, "ms"), compact(settle, "samples"), compact(settle, "reason"));
  if (result.is_object()) {
    if (!result.contains("phase_timings_ms") || !result["phase_timings_ms"].is_object())
      result["phase_timings_ms"] = json::object();
    result["phase_timings_ms"]["settle_ms"] = settle.is_object() && settle.contains("ms") ? settle["ms"] : json(nullptr);
  }
  desktop_interaction_metrics::log_phase("post_action_capture", std::chrono::steady_clock::now() - started);

  // The windows a registration records are listed before the registry's lock is taken.
  auto listing = capture_registry::shown_windows_off_lock(desktop_of(environment), result);
  const std::optional<json> shown = co_await std::move(listing);
  std::expected<std::string, capture_registry::CaptureRegistryError> registered;
  {
    std::lock_guard lock(registry.mutex);
    const auto now = (environment.clock ? *environment.clock : base::async::real_clock()).now();
    registered = capture_registry::register_capture(registry, execution_id, cli_session_id, result, shown, now);
  }
  if (!registered) co_return std::unexpected(std::move(registered.error().text));

  auto payloads =
      event_receiver_foreground_capture::lifecycle_payloads("started", "finished", execution_id, *registered);
  (void)environment.app.emit(event_receiver_foreground_capture::kLifecycleEvent, payloads[0]);
  event_receiver::compact_resource_thumbnail(environment.app, result, execution_id);
  (void)environment.app.emit(event_receiver_foreground_capture::kLifecycleEvent, payloads[1]);
  co_return result;
}

}  // namespace app_lib::companion_core::desktop_window_capture
