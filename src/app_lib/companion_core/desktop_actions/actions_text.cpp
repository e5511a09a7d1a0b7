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

constexpr auto kCopySettle = std::chrono::milliseconds(160);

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

// The clipboard before the copy: every format it held (none when it could not be read) and its
// sequence number.
struct ClipboardState {
  std::optional<std::vector<ClipboardItem>> items;
  std::optional<std::uint64_t> sequence;
};

ClipboardState read_clipboard(platform::desktop::Desktop& desktop) {
  ClipboardState state;
  if (auto sequence = desktop.clipboard_sequence()) state.sequence = *sequence;
  if (auto items = desktop.clipboard_items()) state.items = std::move(*items);
  return state;
}

// Ctrl+C in the front application, the settling pause, the copied text read, and every format
// the copy displaced put back. Runs on a blocking worker (the pause is the desktop's clock).
NativeResult<json> copy_on_desktop(platform::desktop::Desktop& desktop) {
  const ClipboardState before = read_clipboard(desktop);
  if (auto sent = text::paste_keystroke(desktop, text::Keystroke::copy); !sent) return std::unexpected(sent.error());
  desktop.sleep_for(kCopySettle);
  const ClipboardState after = read_clipboard(desktop);
  const std::string copied = after.items ? platform::desktop::clipboard_text_of(*after.items).value_or(std::string()) : "";
  const bool sequence_moved = !before.sequence || !after.sequence || *before.sequence != *after.sequence;
  const bool content_moved = !before.items || !after.items || *before.items != *after.items;
  const bool changed = sequence_moved && content_moved;

  // An empty clipboard displaced nothing: what the copy put there stays.
  bool restored = true;
  if (changed) {
    if (!before.items) {
      restored = false;
    } else if (!before.items->empty()) {
      restored = desktop.set_clipboard(*before.items).has_value();
    }
  }

  const std::optional<std::string> previous =
      before.items ? platform::desktop::clipboard_text_of(*before.items) : std::nullopt;
  json answer;
  if (!changed || copied.empty() || (previous && *previous == copied)) {
    answer = {{"status", "unverified"}, {"text", ""}, {"reason", kCopyUnverifiedReason}};
  } else {
    answer = {{"status", "ok"}, {"text", copied}};
  }
  // The user's earlier clipboard could not be read or written back: say so rather than claim it.
  if (!restored) answer["clipboard_restored"] = false;
  return answer;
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
