// Reading, capture, input and media actions: each with the gates its own steps take, in order.
// A name routed here that none of them owns is refused, never answered with a made-up result.
#include "app_lib/companion_core/desktop_actions/actions_context.hpp"
#include "app_lib/companion_core/desktop_actions/actions_text.hpp"
#include "app_lib/companion_core/desktop_actions/executor_calls.hpp"
#include "app_lib/companion_core/desktop_actions/media_params.hpp"
#include "app_lib/companion_core/desktop_actions/pointer_params.hpp"
#include "app_lib/companion_core/desktop_actions/screenshot_params.hpp"
#include "app_lib/companion_core/desktop_actions/ui_lookup_params.hpp"
#include "app_lib/companion_core/desktop_actions/window_lookups.hpp"
#include "app_lib/companion_core/desktop_semantics_tree_read.hpp"
#include "app_lib/companion_core/desktop_window_capture.hpp"
#include "app_lib/companion_core/desktop_window_text.hpp"
#include "app_lib/companion_core/desktop_element_at_point.hpp"
#include "app_lib/companion_core/prompt_screens.hpp"
#include "app_lib/screenshot.hpp"

namespace app_lib::companion_core::desktop_actions {

using boost::asio::awaitable;
using nlohmann::json;

namespace {

ActionResult not_built(std::string_view action) {
  return std::unexpected(std::string(action) + " is not available in this version");
}

awaitable<ActionResult> capture(const Call& call, json request) {
  std::shared_ptr<screenshot::Screenshot> service = call.app ? call.app->try_state<screenshot::Screenshot>() : nullptr;
  if (!service) co_return std::unexpected(std::string(kScreenshotServiceMissing));
  screenshot::CaptureContext context{service, *call.app, call.desktop, nullptr};
  co_return co_await screenshot::capture(std::move(request), std::move(context));
}

awaitable<ActionResult> screenshot_cursor_screen(const Call& call) {
  auto params = parse_screenshot_capture_params(call.request.params);
  if (!params) co_return std::unexpected(std::move(params.error()));
  co_return co_await capture(call, cursor_screen_request(*params));
}

awaitable<ActionResult> screenshot_korvel_ui(const Call& call) {
  auto params = parse_korvel_ui_params(call.request.params);
  if (!params) co_return std::unexpected(std::move(params.error()));
  KorvelUiParams scoped = *params;
  if (!scoped.scope) scoped.scope = "cursor_screen";
  co_return co_await capture(call, korvel_ui_request(scoped));
}

awaitable<ActionResult> screenshot_area(const Call& call) {
  auto params = parse_screenshot_area_params(call.request.params);
  if (!params) co_return std::unexpected(std::move(params.error()));
  auto target = screenshot_area_capture(*params);
  if (!target) co_return std::unexpected(std::move(target.error()));
  if (auto* area = std::get_if<AreaCapture>(&*target)) co_return co_await capture(call, area->request);
  if (!call.app) co_return std::unexpected(std::string(kScreenshotServiceMissing));
  auto& window = std::get<WindowCapture>(*target);
  desktop_window_capture::CaptureEnvironment environment{*call.app, call.desktop, nullptr};
  co_return co_await desktop_window_capture::capture_window(std::move(environment), window.window_id, window.options);
}

// Texts found by recognition in a fresh capture of the window.
awaitable<ActionResult> find_window_text(const Call& call) {
  auto params = parse_find_window_text_params(call.request.params);
  if (!params) co_return std::unexpected(std::move(params.error()));
  if (auto refused = find_window_text_target(*params)) co_return std::unexpected(std::move(*refused));
  if (!call.app) co_return std::unexpected(std::string(kScreenshotServiceMissing));
  desktop_window_capture::CaptureEnvironment environment{*call.app, call.desktop, nullptr};
  co_return co_await desktop_window_text::find_window_text(std::move(environment), std::move(*params));
}

// What lies under a global point, or under a point of a screenshot the agent was shown (read
// against the screens registered for the request's own execution: a params member does not
// choose them). In a named window, what its pixels show under the point stands in for an
// element with no label.
awaitable<ActionResult> element_at_point(const Call& call) {
  auto params = parse_element_at_point_params(call.request.params);
  if (!params) co_return std::unexpected(std::move(params.error()));
  std::optional<std::vector<prompt_screens::PromptScreen>> screens;
  if (call.app)
    if (auto registry = call.app->try_state<prompt_screens::PromptScreenRegistry>())
      screens = registry->screens_for(call.request.execution_id.value_or(std::string()));
  auto point = point_target(*params, screens);
  if (!point) co_return std::unexpected(std::move(point.error()));
  desktop_element_at_point::WindowTextSource window_text;
  if (call.app) {
    window_text = [environment = desktop_window_capture::CaptureEnvironment{*call.app, call.desktop, nullptr}](
                      std::string window_id, double x, double y) {
      return desktop_window_text::window_text_at_point(environment, std::move(window_id), x, y);
    };
  }
  auto reading = desktop_element_at_point::element_at_point_action(call.desktop, params->window_id, point->x, point->y,
                                                                   call.services.clock ? *call.services.clock
                                                                                       : base::async::real_clock(),
                                                                   call.runtime,
                                                                   std::move(window_text));
  co_return co_await std::move(reading);
}

}  // namespace

awaitable<ActionResult> reading_action(const Call& call) {
  const std::string& action = call.request.action;
  if (auto answered = co_await context_action(call)) co_return std::move(*answered);
  if (auto answered = co_await text_action(call)) co_return std::move(*answered);
  if (action == "get_ui_tree") co_return co_await get_ui_tree(call);
  if (action == "find_ui_element") co_return co_await find_ui_element(call);
  if (action == "find_ui_elements") co_return co_await find_ui_elements(call);
  if (action == "search_ui_elements") co_return co_await search_ui_elements(call);
  if (action == "screenshot_cursor_screen") co_return co_await screenshot_cursor_screen(call);
  if (action == "screenshot_korvel_ui") co_return co_await screenshot_korvel_ui(call);
  if (action == "screenshot_area") co_return co_await screenshot_area(call);
  if (action == "find_window_text") co_return co_await find_window_text(call);
  if (action == "element_at_point") co_return co_await element_at_point(call);
  if (action == "press_key") co_return co_await press_key(call);
  if (action == "click_point") co_return co_await click_point(call);
  if (action == "hover_point") co_return co_await hover_point(call);
  if (action == "scroll_at") co_return co_await scroll_at(call);
  if (action == "drag_path") co_return co_await drag_path(call);
  co_return not_built(action);
}

}  // namespace app_lib::companion_core::desktop_actions
