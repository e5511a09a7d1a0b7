#include "app_lib/companion_core/desktop_semantic_actions_uia_scroll.hpp"

namespace app_lib::companion_core::desktop_semantic_actions_uia_scroll {
namespace {

using platform::desktop::ScrollAmount;

ScrollAmount amount_for(const ScrollRequest& r) {
  if (r.page) return r.forward ? ScrollAmount::LargeIncrement : ScrollAmount::LargeDecrement;
  return r.forward ? ScrollAmount::SmallIncrement : ScrollAmount::SmallDecrement;
}

std::string_view direction_word(const ScrollRequest& r) {
  if (r.vertical) return r.forward ? "down" : "up";
  return r.forward ? "right" : "left";
}

}  // namespace

std::expected<ScrollRequest, std::string> scroll_request(std::string_view direction, std::string_view amount) {
  ScrollRequest r;
  r.page = amount == "page";
  if (direction == "up") r = {true, false, r.page};
  else if (direction == "down") r = {true, true, r.page};
  else if (direction == "left") r = {false, false, r.page};
  else if (direction == "right") r = {false, true, r.page};
  else return std::unexpected(std::string("scroll direction must be up, down, left or right"));
  return r;
}

bool scroll_into_view(platform::desktop::AccessibilityReader& reader, std::uint64_t element) {
  return reader.scroll_into_view(element).has_value();
}

std::expected<std::optional<std::string>, std::string> scroll_element(platform::desktop::Desktop& desktop,
                                                                      platform::desktop::WindowHandle window,
                                                                      const CheckedSemanticTarget& target,
                                                                      std::uint32_t timeout_ms, const CancelFlag& cancel,
                                                                      const ScrollRequest& request) {
  auto found = desktop_semantic_actions_uia::relocate(desktop, window, target, timeout_ms);
  if (!found) return std::unexpected(found.error());
  if (desktop_semantic_actions_uia::is_cancelled(cancel)) {
    return std::unexpected(std::string(desktop_semantic_actions_uia::kCancelled));
  }
  auto& reader = *found->reader;
  const auto ref = found->element.ref;
  if (auto axes = reader.scrollable(ref); axes && (request.vertical ? axes->vertical : axes->horizontal)) {
    const auto amount = amount_for(request);
    const auto none = ScrollAmount::NoAmount;
    if (reader.scroll(ref, request.vertical ? none : amount, request.vertical ? amount : none)) return std::string("scroll");
  }
  if (found->state.offscreen && scroll_into_view(reader, ref)) return std::string("reveal");
  return std::nullopt;
}

std::expected<std::optional<nlohmann::json>, std::string> scroll_action(const SemanticContext& context,
                                                                        const desktop_actions::SemanticTargetParams& params,
                                                                        const ScrollRequest& request,
                                                                        const SemanticOwner& owner,
                                                                        const CancelFlag& cancel) {
  auto checked = desktop_semantic_actions_uia::check_target(context, params, owner, cancel);
  if (!checked) return std::unexpected(checked.error());
  auto word = scroll_element(context.desktop, checked->window.hwnd, checked->target,
                             desktop_semantic_actions_uia::kTimeoutMs, cancel, request);
  if (!word) return std::unexpected(word.error());
  if (!*word) return std::nullopt;
  const bool reveal = **word == "reveal";
  return nlohmann::json{{"status", "ok"},
                        {"action", **word},
                        {"method", "ui_automation"},
                        {"moves_system_cursor", false},
                        {"target_source", "semantic"},
                        {"snapshot_id", params.snapshot_id},
                        {"element_id", params.element_id},
                        {"window_id", params.window_id},
                        {"direction", direction_word(request)},
                        {"amount", request.page ? "page" : "line"},
                        {"next_action", reveal ? "the content moved; look at the window before aiming again"
                                               : "read the result before scrolling again"}};
}

}  // namespace app_lib::companion_core::desktop_semantic_actions_uia_scroll
