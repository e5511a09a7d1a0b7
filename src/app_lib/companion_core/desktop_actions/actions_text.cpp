// get_focused_text_target, paste_text_at_point, copy_selection and press_ui_element: the checks
// in the order each action takes them. Neither a typed text nor the clipboard's content is logged.
#include "app_lib/companion_core/desktop_actions/actions_text.hpp"

#include <chrono>
#include <cmath>

#include "app_lib/companion_core/desktop_actions/pointer_params.hpp"
#include "app_lib/companion_core/desktop_semantic_actions_uia.hpp"
#include "app_lib/desktop_text_windows_input.hpp"
#include "app_lib/desktop_text_windows_paste.hpp"
#include "platform/desktop/desktop.hpp"

namespace app_lib::companion_core::desktop_actions {

using boost::asio::awaitable;
using nlohmann::json;
using desktop_native::NativeResult;
using platform::desktop::ClipboardItem;
namespace semantic = desktop_semantic_actions_uia;
namespace text = desktop_text_windows;

namespace {


ActionResult text_error(std::string message) { return std::unexpected(std::move(message)); }

desktop_semantic_registry::SemanticSnapshotRegistry& text_registry(const Call& call) {
  return call.services.registry ? *call.services.registry : desktop_semantic_registry::SemanticSnapshotRegistry::global();
}

std::optional<semantic::SemanticOwner> semantic_owner(const Call& call) {
  if (!call.owner) return std::nullopt;
  return semantic::SemanticOwner{call.owner->execution_id, call.owner->cli_session_id};
}

awaitable<ActionResult> get_focused_text_target(const Call& call) {
  if (auto refused = input_access_denied(call.app)) co_return text_error(std::move(*refused));
  std::function<NativeResult<json>()> job = [desktop = call.desktop]() -> NativeResult<json> {
    return text::focused_text_target_answer(text::focused_text_target(*desktop));
  };
  co_return co_await blocking<json>(call, std::move(job));
}

awaitable<ActionResult> paste_text_at_point(const Call& call) {
  auto params = parse_paste_text_params(call.request.params);
  if (!params) co_return text_error(std::move(params.error()));
  if (auto refused = input_access_denied(call.app)) co_return text_error(std::move(*refused));
  if (params->text.empty()) co_return text_error("text must not be empty");
  if (auto bad = validate_global_point(params->x, params->y)) co_return text_error(std::move(*bad));
  if (auto both = validate_paste_target(*params)) co_return text_error(std::move(*both));
  if (auto stop = text::cancelled_error(call.request.cancel_flag, "paste")) co_return text_error(std::move(*stop));
  const semantic::SemanticContext context{*call.desktop, text_registry(call)};
  // An element that will not take the focus is clicked at the point only when one was given.
  const bool may_click = paste_names_point(call.request.params);
  auto delivered = co_await text::type_text(call.runtime, context, std::move(*params), semantic_owner(call),
                                            call.request.cancel_flag, may_click);
  if (!delivered) co_return text_error(std::move(delivered.error()));
  if (!*delivered) co_return text_error("the paste produced no result");
  co_return std::move(**delivered);
}

// The selected text of the focused element, read through the application's accessibility
// interface (its Text selections). No keystroke is sent: a Ctrl+C that nobody sees first would,
// in a terminal, interrupt the program running there. Runs on a blocking worker.
NativeResult<json> copy_on_desktop(platform::desktop::Desktop& desktop) {
  const json unverified = {{"status", "unverified"}, {"text", ""}, {"reason", kCopyUnverifiedReason}};
  auto focused = desktop.focused_element();
  if (!focused) return unverified;
  platform::desktop::Element& element = **focused;
  if (element.is_password().value_or(false)) return std::unexpected(std::string(kCopyPasswordRefusal));
  if (!element.has_text()) return unverified;
  const auto ranges = element.selections(kCopyMaxChars);
  if (!ranges) return unverified;
  std::string text;
  for (const std::string& range : *ranges) {
    if (range.empty()) continue;
    if (!text.empty()) text += '\n';
    text += range;
  }
  if (text.empty()) return unverified;
  return json{{"status", "ok"}, {"text", std::move(text)}, {"method", "accessibility.text_selection"}};
}

awaitable<ActionResult> copy_selection(const Call& call) {
  if (auto refused = input_access_denied(call.app)) co_return text_error(std::move(*refused));
  std::function<NativeResult<json>()> job = [desktop = call.desktop] { return copy_on_desktop(*desktop); };
  co_return co_await blocking<json>(call, std::move(job));
}

// The press needs the execution that owns the snapshot; the input consent is asked after it.
awaitable<ActionResult> press_ui_element(const Call& call) {
  auto params = parse_press_ui_element_params(call.request.params);
  if (!params) co_return text_error(std::move(params.error()));
  auto owner = semantic_owner(call);
  if (!owner) co_return text_error(std::string(kActionsNeedExecution));
  if (auto refused = input_access_denied(call.app)) co_return text_error(std::move(*refused));
  std::function<NativeResult<json>()> job = [desktop = call.desktop, registry = &text_registry(call), p = *params,
                                             o = *owner, cancel = call.request.cancel_flag]() -> NativeResult<json> {
    return semantic::run_action(semantic::SemanticContext{*desktop, *registry}, p, o, cancel);
  };
  co_return co_await blocking<json>(call, std::move(job), "semantic action worker failed: ");
}

}  // namespace

awaitable<std::expected<std::optional<json>, std::string>> deliver_through_application(const Call& call) {
  auto params = parse_paste_text_params(call.request.params);
  if (!params) co_return std::unexpected(std::move(params.error()));
  const semantic::SemanticContext context{*call.desktop, text_registry(call)};
  co_return co_await text::type_text(call.runtime, context, std::move(*params), semantic_owner(call),
                                     call.request.cancel_flag, false);
}

std::optional<std::string> validate_global_point(double x, double y) {
  if (!std::isfinite(x) || !std::isfinite(y)) return std::string("global x and y must be finite");
  return std::nullopt;
}

std::optional<std::string> validate_paste_target(const PasteTextParams& params) {
  if (params.semantic_target && params.window_id)
    return std::string("a paste is aimed at an element or at a window's caret, not both");
  return std::nullopt;
}

awaitable<std::optional<ActionResult>> text_action(const Call& call) {
  const std::string& action = call.request.action;
  if (action == "get_focused_text_target") co_return co_await get_focused_text_target(call);
  if (action == "paste_text_at_point") co_return co_await paste_text_at_point(call);
  if (action == "copy_selection") co_return co_await copy_selection(call);
  if (action == "press_ui_element") co_return co_await press_ui_element(call);
  co_return std::nullopt;
}

}  // namespace app_lib::companion_core::desktop_actions
