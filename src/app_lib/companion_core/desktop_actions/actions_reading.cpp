// Reading, capture, input and media actions: each with the gates its own steps take, in order.
// Those whose platform work this build does not have answer so after their gates and parameter
// checks, never with a made-up result.
#include "app_lib/companion_core/desktop_actions/executor_calls.hpp"
#include "app_lib/companion_core/desktop_actions/media_params.hpp"
#include "app_lib/companion_core/desktop_actions/pointer_params.hpp"
#include "app_lib/companion_core/desktop_actions/screenshot_params.hpp"
#include "app_lib/companion_core/desktop_actions/ui_lookup_params.hpp"
#include "app_lib/companion_core/desktop_semantics_tree_read.hpp"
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
  co_return not_built("screenshot_area of a window");
}

// The semantic reads need the window reader; until it is installed they answer so.
awaitable<ActionResult> get_ui_tree(const Call& call) {
  auto params = parse_inspect_ui_tree_params(call.request.params);
  if (!params) co_return std::unexpected(std::move(params.error()));
  if (!call.services.window_reader) co_return not_built("get_ui_tree");
  auto* registry = call.services.registry ? call.services.registry : &desktop_semantic_registry::SemanticSnapshotRegistry::global();
  desktop_semantics_tree_read::InspectionContext context{call.runtime, base::async::real_clock(), *registry,
                                                         call.services.window_reader};
  desktop_semantics_tree_read::ReadIdentity identity{call.owner->execution_id, call.owner->cli_session_id};
  auto reading = desktop_semantics_tree_read::inspect_ui_tree(context, std::move(*params), std::move(identity),
                                                              ReadPurpose::tree, call.request.cancel_flag);
  co_return co_await std::move(reading);
}

// The input actions check the input consent before anything else.
awaitable<ActionResult> input_gated(const Call& call) {
  if (auto refused = input_access_denied(call.app)) co_return std::unexpected(std::move(*refused));
  co_return not_built(call.request.action);
}

awaitable<ActionResult> read_gated(const Call& call) {
  if (auto refused = read_access_denied(call.app)) co_return std::unexpected(std::move(*refused));
  co_return not_built(call.request.action);
}

}  // namespace

awaitable<ActionResult> reading_action(const Call& call) {
  const std::string& action = call.request.action;
  if (action == "get_ui_tree") co_return co_await get_ui_tree(call);
  if (action == "screenshot_cursor_screen") co_return co_await screenshot_cursor_screen(call);
  if (action == "screenshot_korvel_ui") co_return co_await screenshot_korvel_ui(call);
  if (action == "screenshot_area") co_return co_await screenshot_area(call);
  // Reads of another application's content (the frame has checked their consent where its table
  // says so; the two that read in the action check it here).
  if (action == "focus_context" || action == "file_item_risk") co_return co_await read_gated(call);
  // Input to another application, and reads that the input consent governs.
  if (action == "paste_text_at_point" || action == "copy_selection" || action == "click_point" ||
      action == "hover_point" || action == "scroll_at" || action == "drag_path" || action == "press_key" ||
      action == "press_ui_element" || action == "get_focused_text_target" || action == "get_browser_tabs" ||
      action == "activate_browser_tab")
    co_return co_await input_gated(call);
  co_return not_built(action);
}

}  // namespace app_lib::companion_core::desktop_actions
