// The desktop's state, window, open_url, app, permission and settings actions.
#include <fmt/format.h>

#include "app_lib/companion_core/desktop_actions/executor_calls.hpp"
#include "app_lib/companion_core/desktop_actions/media_params.hpp"
#include "app_lib/companion_core/desktop_actions/permission_report.hpp"
#include "app_lib/companion_core/desktop_actions/placement.hpp"
#include "app_lib/companion_core/desktop_actions/result_records.hpp"
#include "app_lib/companion_core/desktop_actions/window_lookups.hpp"
#include "app_lib/companion_core/desktop_actions/window_params.hpp"
#include "app_lib/companion_core/desktop_snapshot.hpp"
#include "app_lib/companion_core/desktop_window_capture_windows.hpp"
#include "app_lib/companion_core/desktop_working_window.hpp"
#include "app_lib/companion_core/prompt_screens.hpp"
#include "app_lib/desktop_native/open_link.hpp"
#include "app_lib/windows_desktop_control.hpp"
#include "app_lib/windows_desktop_windows/installed_apps.hpp"
#include "app_lib/companion_core/desktop_app_tree_settle.hpp"
#include "app_lib/companion_core/desktop_app_windows.hpp"
#include "app_lib/desktop_apps_windows.hpp"

namespace app_lib::companion_core::desktop_actions {

using boost::asio::awaitable;
using desktop_snapshot::DesktopWindow;
using nlohmann::json;

namespace {

struct ScreensAndPointer {
  std::vector<DesktopScreen> screens;
  std::optional<GlobalPoint> pointer;  // none when it could not be read
};

// The displays and the pointer, read together on the blocking pool.
awaitable<desktop_native::NativeResult<ScreensAndPointer>> read_screens(const Call& call) {
  std::function<desktop_native::NativeResult<ScreensAndPointer>()> job = [desktop = call.desktop]() {
    ScreensAndPointer out;
    out.screens = desktop_snapshot::current_screens(*desktop);
    if (auto p = desktop->cursor_position()) out.pointer = GlobalPoint{double(p->x), double(p->y)};
    return desktop_native::NativeResult<ScreensAndPointer>(std::move(out));
  };
  co_return co_await blocking<ScreensAndPointer>(call, std::move(job));
}

// The pointer placed on the screens: the first frame holding it (left and top edges in, right and
// bottom edges out); (0, 0) when it could not be read.
json cursor_point(const std::vector<DesktopScreen>& screens, std::optional<GlobalPoint> pointer) {
  const GlobalPoint p = pointer.value_or(GlobalPoint{0, 0});
  json out{{"x", p.x}, {"y", p.y}, {"screen_id", nullptr}, {"screen_x", nullptr}, {"screen_y", nullptr}};
  for (const auto& s : screens) {
    if (s.frame.x <= p.x && p.x < s.frame.x + s.frame.width && s.frame.y <= p.y && p.y < s.frame.y + s.frame.height) {
      out["screen_id"] = s.id;
      out["screen_x"] = p.x - s.frame.x;
      out["screen_y"] = p.y - s.frame.y;
      break;
    }
  }
  return out;
}

json screens_json(const std::vector<DesktopScreen>& screens) {
  json out = json::array();
  for (const auto& s : screens) out.push_back(sorted(desktop_snapshot::serialize_screen(s)));
  return out;
}

json windows_json(const std::vector<DesktopWindow>& windows) {
  json out = json::array();
  for (const auto& w : windows) out.push_back(sorted(desktop_snapshot::serialize_window(w)));
  return out;
}

// Other applications' windows on the given screens, listed on the blocking pool.
awaitable<desktop_native::NativeResult<std::vector<DesktopWindow>>> list_windows(const Call& call,
                                                                                const std::vector<DesktopScreen>& screens) {
  std::function<desktop_native::NativeResult<std::vector<DesktopWindow>>()> job = [desktop = call.desktop, screens]() {
    auto listing = desktop_window_capture_windows::window_listing(*desktop);
    if (!listing) return desktop_native::NativeResult<std::vector<DesktopWindow>>(std::unexpected(listing.error()));
    return desktop_native::NativeResult<std::vector<DesktopWindow>>(desktop_native::foreign_windows(*listing, screens));
  };
  co_return co_await blocking<std::vector<DesktopWindow>>(call, std::move(job));
}

// Window titles are what is on the computer: without the read consent the listing is withheld
// and the refusal stands in the listing's error.
awaitable<desktop_native::NativeResult<std::vector<DesktopWindow>>> list_windows_if_allowed(
    const Call& call, const std::vector<DesktopScreen>& screens) {
  if (auto refused = read_access_denied(call.app))
    co_return desktop_native::NativeResult<std::vector<DesktopWindow>>(std::unexpected(std::move(*refused)));
  co_return co_await list_windows(call, screens);
}

// Applies a frame through the window's move (whole-pixel edges).
awaitable<ActionResult> apply_frame(const Call& call, const std::string& window_id, const Frame& frame) {
  const auto rect = desktop_native::frame_to_rect({frame.x, frame.y, frame.width, frame.height});
  std::function<desktop_native::NativeResult<std::string>()> job = [desktop = call.desktop, window_id, rect]() {
    return windows_desktop_control::move_window_by_id(*desktop, window_id,
                                                      platform::desktop::Rect{rect.left, rect.top, rect.right, rect.bottom});
  };
  auto moved = co_await blocking<std::string>(call, std::move(job));
  if (!moved) co_return std::unexpected(std::move(moved.error()));
  co_return json{{"status", "ok"}, {"window_id", std::move(*moved)}};
}

const DesktopScreen* screen_by_id(const std::vector<DesktopScreen>& screens, std::uint32_t id) {
  for (const auto& s : screens)
    if (s.id == id) return &s;
  return nullptr;
}

}  // namespace

awaitable<ActionResult> get_screens(const Call& call) {
  auto read = co_await read_screens(call);
  if (!read) co_return std::unexpected(std::move(read.error()));
  co_return json{{"screens", screens_json(read->screens)}};
}

awaitable<ActionResult> get_cursor(const Call& call) {
  auto read = co_await read_screens(call);
  if (!read) co_return std::unexpected(std::move(read.error()));
  co_return json{{"cursor", cursor_point(read->screens, read->pointer)}};
}

awaitable<ActionResult> get_prompt_screens(const Call& call) {
  const std::string id = execution_id_field(call.request).value_or(std::string());
  std::vector<prompt_screens::PromptScreen> screens;
  if (call.app)
    if (auto registry = call.app->try_state<prompt_screens::PromptScreenRegistry>())
      screens = registry->screens_for(id).value_or(std::vector<prompt_screens::PromptScreen>{});
  co_return json{{"screens", serialize_prompt_screens(screens)}};
}

awaitable<ActionResult> get_windows(const Call& call) {
  auto read = co_await read_screens(call);
  if (!read) co_return std::unexpected(std::move(read.error()));
  auto windows = co_await list_windows_if_allowed(call, read->screens);
  if (!windows) co_return json{{"windows", json::array()}, {"window_error", std::move(windows.error())}};
  co_return json{{"windows", windows_json(*windows)}};
}

awaitable<ActionResult> get_state(const Call& call) {
  auto read = co_await read_screens(call);
  if (!read) co_return std::unexpected(std::move(read.error()));
  json out{{"cursor", cursor_point(read->screens, read->pointer)}};
  auto windows = co_await list_windows_if_allowed(call, read->screens);
  if (!windows) {
    out["screens"] = screens_json(read->screens);
    out["focused_window"] = nullptr;
    out["working_window"] = nullptr;
    out["windows"] = json::array();
    out["window_error"] = std::move(windows.error());
    co_return out;
  }
  json counted = json::array();
  for (const auto& s : screens_with_window_counts(read->screens, *windows)) counted.push_back(sorted(s));
  out["screens"] = std::move(counted);
  out["focused_window"] = nullptr;
  for (const auto& w : *windows) {
    if (w.is_focused) {
      out["focused_window"] = sorted(desktop_snapshot::serialize_window(w));
      break;
    }
  }
  out["working_window"] = desktop_working_window::working_window(*windows);
  out["windows"] = windows_json(*windows);
  co_return out;
}

awaitable<ActionResult> focus_window(const Call& call) {
  auto params = parse_window_id_params(call.request.params);
  if (!params) co_return std::unexpected(std::move(params.error()));
  std::function<desktop_native::NativeResult<std::string>()> job = [desktop = call.desktop, id = params->window_id]() {
    return windows_desktop_control::focus_window_by_id(*desktop, id);
  };
  auto focused = co_await blocking<std::string>(call, std::move(job));
  if (!focused) co_return std::unexpected(std::move(focused.error()));
  co_return json{{"status", "ok"}, {"window_id", std::move(*focused)}};
}

awaitable<ActionResult> minimize_window(const Call& call) {
  auto params = parse_window_id_params(call.request.params);
  if (!params) co_return std::unexpected(std::move(params.error()));
  std::function<desktop_native::NativeResult<std::string>()> job = [desktop = call.desktop, id = params->window_id]() {
    return windows_desktop_control::minimize_window_by_id(*desktop, id);
  };
  auto minimized = co_await blocking<std::string>(call, std::move(job));
  if (!minimized) co_return std::unexpected(std::move(minimized.error()));
  co_return json{{"status", "ok"}, {"window_id", std::move(*minimized)}, {"minimized", true}};
}

awaitable<ActionResult> set_window_frame(const Call& call) {
  auto params = parse_set_frame_params(call.request.params);
  if (!params) co_return std::unexpected(std::move(params.error()));
  std::vector<DesktopScreen> screens;
  if (params->screen_id) {
    auto read = co_await read_screens(call);
    if (!read) co_return std::unexpected(std::move(read.error()));
    screens = std::move(read->screens);
  }
  auto frame = frame_for_placement(screens, params->screen_id, Frame{params->x, params->y, params->width, params->height});
  if (!frame) co_return std::unexpected(std::move(frame.error()));
  auto applied = co_await apply_frame(call, params->window_id, *frame);
  if (!applied) co_return applied;
  (*applied)["frame"] = serialize_rect(*frame);
  co_return applied;
}

awaitable<ActionResult> arrange_window(const Call& call) {
  auto params = parse_arrange_params(call.request.params);
  if (!params) co_return std::unexpected(std::move(params.error()));
  auto read = co_await read_screens(call);
  if (!read) co_return std::unexpected(std::move(read.error()));
  auto windows = co_await list_windows(call, read->screens);
  if (!windows) co_return std::unexpected(std::move(windows.error()));
  auto window = find_window_by_id(std::move(*windows), params->window_id);
  if (!window) co_return std::unexpected(std::string("window_id not found in current desktop state"));
  const auto screen_id = params->screen_id ? params->screen_id : window->screen_id;
  auto frame = frame_on_screen(read->screens, read->pointer, screen_id, params->preset);
  if (!frame) co_return std::unexpected(std::move(frame.error()));
  auto applied = co_await apply_frame(call, params->window_id, *frame);
  if (!applied) co_return applied;
  (*applied)["preset"] = params->preset;
  (*applied)["frame"] = serialize_rect(*frame);
  (*applied)["method"] = "set_window_pos";
  co_return applied;
}

awaitable<ActionResult> move_window_to_screen(const Call& call) {
  auto params = parse_move_to_screen_params(call.request.params);
  if (!params) co_return std::unexpected(std::move(params.error()));
  auto read = co_await read_screens(call);
  if (!read) co_return std::unexpected(std::move(read.error()));
  const DesktopScreen* target = screen_by_id(read->screens, params->screen_id);
  if (!target) co_return std::unexpected(fmt::format("unknown screen_id: {}", params->screen_id));
  auto windows = co_await list_windows(call, read->screens);
  if (!windows) co_return std::unexpected(std::move(windows.error()));
  auto window = find_window_by_id(std::move(*windows), params->window_id);
  if (!window) co_return std::unexpected(std::string("window_id not found in current desktop state"));
  std::optional<GlobalPoint> source;
  if (window->screen_id)
    if (const DesktopScreen* s = screen_by_id(read->screens, *window->screen_id))
      source = GlobalPoint{s->work_area.x, s->work_area.y};
  auto frame = placement_frame(window->frame, source, target->work_area, move_placement(*params));
  if (!frame) co_return std::unexpected(std::move(frame.error()));
  auto applied = co_await apply_frame(call, params->window_id, *frame);
  if (!applied) co_return applied;
  (*applied)["screen_id"] = params->screen_id;
  (*applied)["frame"] = serialize_rect(*frame);
  (*applied)["method"] = "set_window_pos";
  co_return applied;
}

awaitable<ActionResult> open_url(const Call& call) {
  auto params = parse_open_url_params(call.request.params);
  if (!params) co_return std::unexpected(std::move(params.error()));
  auto read = co_await read_screens(call);
  if (!read) co_return std::unexpected(std::move(read.error()));
  auto framed = open_url_frame(read->screens, read->pointer, *params);
  if (!framed) co_return std::unexpected(std::move(framed.error()));

  desktop_native::OpenLinkRequest request;
  request.url = params->url;
  request.browser = params->browser;
  request.page_steps = params->page_steps;
  request.execution_id = call.request.execution_id.value_or(std::string());
  if (*framed) request.frame = desktop_native::WindowFrame{(*framed)->frame.x, (*framed)->frame.y, (*framed)->frame.width,
                                                           (*framed)->frame.height};
  auto services = desktop_native::LinkServices::system();
  services.desktop = call.desktop;
  services.runtime = &call.runtime;
  if (call.services.launcher) services.launcher = call.services.launcher;
  auto opened = co_await desktop_native::open_link(std::move(request), std::move(services));
  if (!opened) co_return std::unexpected(std::move(opened.error()));

  json out{{"status", "ok"}, {"url", params->url}};
  if (*framed) {
    out["screen_id"] = (*framed)->screen_id;
    out["screen_label"] = (*framed)->position_label;
  }
  if (const auto* web = std::get_if<desktop_native::WebOpened>(&*opened)) {
    if (!web->outcome.app_name.empty()) out["app_name"] = web->outcome.app_name;
    if (web->outcome.opened_as) out["opened_as"] = *web->outcome.opened_as;
    if (web->outcome.window_id) out["window_id"] = *web->outcome.window_id;
    // The browser opens its window where it likes; the frame is given to the window it reported.
    if (*framed && web->outcome.window_id) {
      auto placed = co_await apply_frame(call, *web->outcome.window_id, (*framed)->frame);
      if (placed) {
        out["window_id"] = (*placed)["window_id"];
        out["frame"] = serialize_rect((*framed)->frame);
      }
    }
  } else if (const auto* app = std::get_if<desktop_native::AppLinkOpened>(&*opened)) {
    if (app->handler_app && !app->handler_app->empty()) out["app_name"] = *app->handler_app;
  }
  co_return out;
}

awaitable<ActionResult> find_apps(const Call& call) {
  auto params = parse_find_apps_params(call.request.params);
  if (!params) co_return std::unexpected(std::move(params.error()));
  auto query = find_apps_query(params->query);
  if (!query) co_return std::unexpected(std::move(query.error()));
  const std::uint64_t limit = find_apps_limit(params->limit);
  struct Found {
    std::vector<AppRecord> apps;
    std::size_t total = 0;
  };
  std::function<desktop_native::NativeResult<Found>()> job = [desktop = call.desktop, q = *query]() -> desktop_native::NativeResult<Found> {
    const auto services = windows_desktop_windows::AppServices::system();
    auto installed = windows_desktop_windows::installed_apps(services);
    if (!installed) return std::unexpected("could not list installed apps: " + installed.error());
    Found out;
    out.apps = desktop_apps_windows::rank_app_candidates(*desktop, services, *installed, q);
    out.total = out.apps.size();
    return out;
  };
  auto found = co_await blocking<Found>(call, std::move(job));
  if (!found) co_return std::unexpected(std::move(found.error()));
  if (found->apps.size() > limit) found->apps.resize(limit);
  co_return json{{"apps", serialize_apps(found->apps)}, {"total", found->total}};
}

awaitable<ActionResult> open_app(const Call& call) {
  auto params = parse_open_app_params(call.request.params);
  if (!params) co_return std::unexpected(std::move(params.error()));
  auto target = open_app_target(*params);
  if (!target) co_return std::unexpected(std::move(target.error()));
  // A name is looked up trimmed and in lower case.
  if (target->by == OpenAppTarget::By::name) {
    auto query = find_apps_query(target->text);
    if (!query) co_return std::unexpected(std::move(query.error()));
    for (char& c : *query) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    target->text = std::move(*query);
  }
  // The name resolved, the windows it has now, the start, then the wait for its window.
  std::function<desktop_native::NativeResult<json>()> job = [desktop = call.desktop, target = *target,
                                                            page_steps = params->page_steps]() -> desktop_native::NativeResult<json> {
    const auto services = windows_desktop_windows::AppServices::system();
    std::string id = target.text;
    if (target.by == OpenAppTarget::By::name) {
      auto resolved = desktop_apps_windows::resolve_app_name(*desktop, services, target.text);
      if (!resolved) return std::unexpected(resolved.error());
      id = *resolved;
    }
    const auto known = desktop_app_windows::list_app_windows(*desktop, services, id);
    auto name = windows_desktop_windows::open_installed_app(services, id);
    if (!name) return std::unexpected(name.error());
    return sorted(desktop_app_tree_settle::settle_app_tree(*desktop, services, *name, id, known, known.empty(), page_steps));
  };
  co_return co_await blocking<json>(call, std::move(job));
}

awaitable<ActionResult> app_windows(const Call& call) {
  auto params = parse_app_windows_params(call.request.params);
  if (!params) co_return std::unexpected(std::move(params.error()));
  // Window titles are what is on the computer.
  if (auto refused = read_access_denied(call.app)) co_return std::unexpected(std::move(*refused));
  std::function<desktop_native::NativeResult<std::vector<DesktopWindow>>()> job = [desktop = call.desktop, id = params->app_id]() {
    return desktop_app_windows::app_windows(*desktop, windows_desktop_windows::AppServices::system(), id);
  };
  auto windows = co_await blocking<std::vector<DesktopWindow>>(call, std::move(job));
  if (!windows) co_return std::unexpected(std::move(windows.error()));
  co_return json{{"windows", windows_json(*windows)}};
}

awaitable<ActionResult> get_permission_status(const Call& call) {
  auto params = parse_permission_status_params(call.request.params);
  if (!params) co_return std::unexpected(std::move(params.error()));
  if (!call.app) co_return std::unexpected(std::string("the application is not available"));
  std::function<desktop_native::NativeResult<json>()> job = [app = *call.app, p = *params]() {
    return desktop_native::NativeResult<json>(permission_report(app, p));
  };
  co_return co_await blocking<json>(call, std::move(job));
}

awaitable<ActionResult> system_settings_open_pane(const Call& call) {
  auto params = parse_open_pane_params(call.request.params);
  if (!params) co_return std::unexpected(std::move(params.error()));
  if (!privacy_settings_uri(params->pane)) co_return std::unexpected(unknown_pane_error(params->pane));
  std::function<desktop_native::NativeResult<bool>()> job = [pane = params->pane]() {
    auto opened = open_privacy_pane(pane);
    if (!opened) return desktop_native::NativeResult<bool>(std::unexpected(opened.error()));
    return desktop_native::NativeResult<bool>(true);
  };
  auto opened = co_await blocking<bool>(call, std::move(job), "opening the pane stopped: ");
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  co_return json{{"pane", params->pane}, {"shown", "in front"}};
}

}  // namespace app_lib::companion_core::desktop_actions
