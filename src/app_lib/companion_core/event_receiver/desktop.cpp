#include "app_lib/companion_core/event_receiver/desktop.hpp"

#include <array>
#include <cmath>
#include <mutex>
#include <unordered_set>
#include <vector>

#include "base/async/clock.hpp"
#include "base/json/record.hpp"
#include "base/log.hpp"
#include "app_lib/companion_core/cli_runner/agent_runner.hpp"
#include "app_lib/companion_core/desktop_actions/action_classes.hpp"
#include "app_lib/companion_core/desktop_actions/screenshot_params.hpp"
#include "app_lib/companion_core/cli_runner/runtime_registry.hpp"
#include "app_lib/companion_core/capture_registry.hpp"
#include "app_lib/companion_core/desktop_element_at_point.hpp"
#include "app_lib/companion_core/event_receiver/routes.hpp"
#include "app_lib/companion_core/event_receiver/state.hpp"
#include "app_lib/companion_core/prompt_screens.hpp"

namespace app_lib::companion_core::event_receiver {

namespace net = base::net;
using boost::asio::awaitable;
using nlohmann::json;

constexpr auto json_record(const DesktopRequest*) {
  using T = DesktopRequest;
  namespace j = base::json;
  return j::record<T>("DesktopRequest", j::field<&T::action>("action"), j::field<&T::params>("params", j::defaulted),
                      j::field<&T::execution_id>("execution_id"), j::field<&T::cli_session_id>("cli_session_id"));
}

// Every top-level key at most once, whether the request reads it or not: a body that says two
// things must not be read as either.
void json_read(const base::json::Node& node, DesktopRequest& out) {
  if (node.kind() == base::json::Kind::object) {
    std::unordered_set<std::string_view> seen;
    for (const auto& m : node.members()) {
      if (!seen.insert(m.key).second) m.fail_key("duplicate field `" + std::string(m.key) + "`");
    }
  }
  base::json::read_declared(node, out);
}

namespace {

struct CapturePoint {
  std::string capture_id;
  double x = 0;
  double y = 0;
};
constexpr auto json_record(const CapturePoint*) {
  using T = CapturePoint;
  namespace j = base::json;
  return j::record<T>("CapturePoint", j::field<&T::capture_id>("capture_id"), j::field<&T::x>("x"),
                      j::field<&T::y>("y"));
}

constexpr std::array<std::string_view, 4> kCapture = {"screenshot_area", "find_window_text", "screenshot_korvel_ui",
                                                      "screenshot_cursor_screen"};
constexpr std::array<std::string_view, 18> kSemantic = {
    "get_outcome_capabilities", "route_outcome",      "get_ui_tree",           "find_ui_element",
    "find_ui_elements",         "search_ui_elements", "select_text",           "get_edit_state",
    "get_field_text",           "page_media",         "press_ui_element",      "press_app_command",
    "get_app_commands",         "get_browser_tabs",   "get_browser_text",      "get_browser_connection",
    "activate_browser_tab",     "close_browser_tab"};

template <std::size_t N>
bool among(const std::array<std::string_view, N>& set, std::string_view name) {
  return std::find(set.begin(), set.end(), name) != set.end();
}

std::mutex installed_mutex;
std::shared_ptr<DesktopActions> installed;

const json* find_member(const json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

net::HttpResponse refuse(unsigned status, std::string_view error) {
  return net::HttpResponse::json(status, {{"error", error}});
}

// The image point in global desktop coordinates on the capture's screen.
std::optional<std::string> capture_window_id(const json& probe, const std::string& capture_id) {
  const json* contexts = find_member(probe, "capture_contexts");
  if (!contexts || !contexts->is_array()) return std::nullopt;
  for (const json& c : *contexts) {
    const json* id = find_member(c, "capture_id");
    if (!id || !id->is_string() || id->get_ref<const std::string&>() != capture_id) continue;
    const json* window = find_member(c, "window");
    const json* wid = window ? find_member(*window, "window_id") : nullptr;
    if (wid && wid->is_string()) return wid->get<std::string>();
    return std::nullopt;
  }
  return std::nullopt;
}

std::chrono::steady_clock::time_point now_of(const EventReceiverState& state) {
  return (state.clock ? *state.clock : base::async::real_clock()).now();
}

// Registers a capture result: the windows on screen are enumerated first, off the registry's lock.
awaitable<std::expected<std::string, capture_registry::CaptureRegistryError>> register_result(
    EventReceiverState& state, const std::string& execution_id, const std::optional<std::string>& session, json& result) {
  auto listing = capture_registry::shown_windows_off_lock(platform::desktop::system_desktop(), result);
  const std::optional<json> shown = co_await std::move(listing);
  std::lock_guard lock(state.captures.mutex);
  co_return capture_registry::register_capture(state.captures, execution_id, session, result, shown, now_of(state));
}

// open_app's screenshot: registered as a capture when it can be, else left out of the reply.
awaitable<void> screenshot_reply(EventReceiverState& state, const std::optional<std::string>& execution_id,
                                 const std::optional<std::string>& session, json& result) {
  json* shot = result.is_object() && result.contains("screenshot") ? &result["screenshot"] : nullptr;
  if (!shot) co_return;
  if (execution_id && shot->is_object()) {
    auto registering = register_result(state, *execution_id, session, *shot);
    if ((co_await std::move(registering)).has_value()) {
      compact_resource_thumbnail(state, *shot, *execution_id);
      co_return;
    }
  }
  result.erase("screenshot");
}

awaitable<std::string> routed_execution(cli_runner::AgentRunner* runner, std::string id) {
  if (!runner) co_return id;
  auto routing = runner->route_runtime_event(std::move(id));
  co_return co_await std::move(routing);
}

awaitable<std::optional<std::string>> runtime_session(cli_runner::AgentRunner* runner, const std::string& id,
                                                      std::optional<std::string> fallback) {
  if (!runner) co_return fallback;
  auto locking = runner->runtime_registry().lock();
  auto table = co_await std::move(locking);
  co_return cli_runner::runtime_registry::find_runtime_for_event(*table, id, std::move(fallback));
}

}  // namespace

boost::asio::awaitable<std::expected<std::optional<nlohmann::json>, std::string>> DesktopActions::paste_through_application(
    DesktopRequest, std::shared_ptr<EventReceiverState>) {
  co_return std::unexpected(std::string(kDesktopUnavailable));
}

boost::asio::awaitable<std::expected<std::optional<nlohmann::json>, std::string>> DesktopActions::scroll_through_application(
    DesktopRequest, std::shared_ptr<EventReceiverState>) {
  co_return std::unexpected(std::string(kDesktopUnavailable));
}

boost::asio::awaitable<std::expected<std::array<double, 4>, std::string>> DesktopActions::semantic_target_rect(
    DesktopRequest, std::shared_ptr<EventReceiverState>) {
  co_return std::unexpected(std::string(kDesktopUnavailable));
}

void install_desktop_actions(std::shared_ptr<DesktopActions> actions) {
  std::lock_guard lock(installed_mutex);
  installed = std::move(actions);
}

std::shared_ptr<DesktopActions> installed_desktop_actions() {
  std::lock_guard lock(installed_mutex);
  return installed;
}

bool is_foreground_action(std::string_view action) { return desktop_actions::is_foreground_action(action); }
bool is_capture_action(std::string_view action) { return among(kCapture, action); }
bool is_semantic_operation(std::string_view action) { return among(kSemantic, action); }

std::expected<DesktopRequest, net::HttpResponse> desktop_request_from_text(std::string_view text) {
  if (auto nesting = check_nesting(text); !nesting) return std::unexpected(std::move(nesting.error()));
  auto doc = base::json::Document::parse(text);
  if (!doc) return std::unexpected(parse_failure(doc.error()));
  auto request = base::json::read<DesktopRequest>((*doc)->root());
  if (!request) {
    return std::unexpected(
        net::HttpResponse::text(422, "Failed to deserialize the JSON body into the target type: " + request.error()));
  }
  return std::move(*request);
}

std::expected<void, std::string> resolve_capture_point(EventReceiverState& state, json& params,
                                                       const std::optional<std::string>& execution_id,
                                                       const std::optional<std::string>& session) {
  const json* point_value = find_member(params, "capture_point");
  if (!point_value) return {};
  if (find_member(params, "global_point") || find_member(params, "screenshot_point"))
    return std::unexpected(std::string("element_at_point needs exactly one of global_point, capture_point or screenshot_point"));
  auto point = base::json::read<CapturePoint>(*point_value);
  if (!point) return std::unexpected("invalid capture_point: " + point.error());
  if (!execution_id) return std::unexpected(std::string("execution_id is required for a capture_point"));

  json step = {{"kind", "point"}, {"capture_point", *point_value}};
  if (const json* window = find_member(params, "window_id")) step["window_id"] = *window;
  json probe = {{"action", "presentation.sequence"}, {"execution_id", *execution_id}, {"steps", json::array({step})}};
  {
    std::lock_guard lock(state.captures.mutex);
    auto checked =
        capture_registry::attach_capture_contexts(state.captures, probe, *execution_id, session, now_of(state));
    if (!checked) return std::unexpected(checked.error().text);
  }
  std::optional<prompt_screens::PromptScreen> screen;
  if (const json* contexts = find_member(probe, "capture_contexts"); contexts && contexts->is_array()) {
    for (const json& c : *contexts) {
      const json* id = find_member(c, "capture_id");
      if (!id || !id->is_string() || id->get_ref<const std::string&>() != point->capture_id) continue;
      if (const json* s = find_member(c, "screen")) {
        auto read = base::json::read<prompt_screens::PromptScreen>(*s);
        if (read) screen = *read;
      }
      break;
    }
  }
  if (!screen) return std::unexpected(std::string("the capture has no usable geometry"));
  auto global = desktop_actions::image_point_to_global(*screen, point->x, point->y);
  if (!global) return std::unexpected(global.error());
  const auto window_id = capture_window_id(probe, point->capture_id);
  params.erase("capture_point");
  params["global_point"] = {{"x", global->x}, {"y", global->y}};
  if (!params.contains("window_id") && window_id) params["window_id"] = *window_id;
  return {};
}

void compact_resource_thumbnail(EventReceiverState& state, const json& value, const std::string& execution_id) {
  if (state.app) compact_resource_thumbnail(*state.app, value, execution_id);
}

void compact_resource_thumbnail(shell::App& app, const json& value, const std::string& execution_id) {
  const json* id = find_member(value, "capture_id");
  if (!id || !id->is_string() || id->get_ref<const std::string&>().empty()) return;
  std::vector<const json*> screens;
  if (const json* list = find_member(value, "screens"); list && list->is_array()) {
    for (const json& s : *list) screens.push_back(&s);
  } else {
    screens.push_back(&value);
  }
  for (const auto& notice : desktop_element_at_point::captured_display_thumbnails(screens, execution_id, id->get<std::string>()))
    (void)app.emit("korvel://compact-resource-thumbnail", notice);
}

awaitable<net::HttpResponse> handle_desktop(const std::shared_ptr<EventReceiverState>& state, net::HttpRequest& request) {
  if (auto checked = check_json_body(request); !checked) co_return std::move(checked.error());
  auto decoded = desktop_request_from_text(request.body);
  if (!decoded) co_return std::move(decoded.error());
  DesktopRequest desktop = std::move(*decoded);
  cli_runner::AgentRunner* runner = state->runner.get();

  const bool capture = is_capture_action(desktop.action);
  const bool semantic = is_semantic_operation(desktop.action);
  if (desktop.execution_id) {
    auto finding = runtime_session(runner, *desktop.execution_id, desktop.cli_session_id);
    desktop.cli_session_id = co_await std::move(finding);
  }
  if (is_foreground_action(desktop.action))
    co_return refuse(400, "foreground input must use desktop_interact so Korvel paints and verifies the visible action first");
  if (capture && !desktop.execution_id) co_return refuse(400, "execution_id is required for desktop screenshot capture");
  if (semantic && !desktop.execution_id) co_return refuse(400, "execution_id is required for semantic UI operations");
  if (desktop.execution_id) {
    auto routing = routed_execution(runner, *desktop.execution_id);
    desktop.execution_id = co_await std::move(routing);
  }
  if (desktop.action == "element_at_point") {
    auto resolved = resolve_capture_point(*state, desktop.params, desktop.execution_id, desktop.cli_session_id);
    if (!resolved) co_return refuse(400, resolved.error());
  }

  std::shared_ptr<DesktopActions> actions = state->desktop ? state->desktop : installed_desktop_actions();
  if (!actions) co_return refuse(400, kDesktopUnavailable);
  const std::string action = desktop.action;
  const std::optional<std::string> execution_id = desktop.execution_id;
  const std::optional<std::string> session = desktop.cli_session_id;
  auto executing = actions->execute_desktop_action(std::move(desktop), state);
  auto executed = co_await std::move(executing);
  if (!executed) co_return refuse(400, executed.error());
  json result = std::move(*executed);

  if (action == "open_app") {
    auto replying = screenshot_reply(*state, execution_id, session, result);
    co_await std::move(replying);
  } else if (capture) {
    auto registering = register_result(*state, *execution_id, session, result);
    auto registered = co_await std::move(registering);
    if (!registered) {
      co_return net::HttpResponse::json(500, {{"error", registered.error().text}, {"kind", "capture_registration_failed"}});
    }
    compact_resource_thumbnail(*state, result, *execution_id);
  }
  co_return net::HttpResponse::json(200, result);
}

}  // namespace app_lib::companion_core::event_receiver
