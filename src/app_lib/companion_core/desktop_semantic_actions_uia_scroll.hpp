#pragma once
// scroll_at aimed at a snapshot element, in the foreground flow of cursor control: the element's
// own Scroll pattern moves its content one line or one page, without the system pointer; an
// element that cannot scroll but is off screen is scrolled into view; otherwise the scroll is not
// handled and the caller scrolls with the pointer.
//
// Threads: blocks its caller (a blocking worker).
#include <expected>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "app_lib/companion_core/desktop_semantic_actions_uia.hpp"

namespace app_lib::companion_core::desktop_semantic_actions_uia_scroll {

using desktop_semantic_actions_uia::CancelFlag;
using desktop_semantic_actions_uia::CheckedSemanticTarget;
using desktop_semantic_actions_uia::SemanticContext;
using desktop_semantic_actions_uia::SemanticOwner;

struct ScrollRequest {
  bool vertical = true;
  bool forward = true;
  bool page = false;
  friend bool operator==(const ScrollRequest&, const ScrollRequest&) = default;
};
// From a step's direction ("up", "down", "left", "right") and amount ("page", anything else a
// line); "scroll direction must be up, down, left or right" for another direction.
std::expected<ScrollRequest, std::string> scroll_request(std::string_view direction, std::string_view amount);

// The handled result, none when not handled, or the target check's error.
std::expected<std::optional<nlohmann::json>, std::string> scroll_action(const SemanticContext& context,
                                                                        const desktop_actions::SemanticTargetParams& params,
                                                                        const ScrollRequest& request,
                                                                        const SemanticOwner& owner,
                                                                        const CancelFlag& cancel);
// "scroll", "reveal", or none.
std::expected<std::optional<std::string>, std::string> scroll_element(platform::desktop::Desktop& desktop,
                                                                      platform::desktop::WindowHandle window,
                                                                      const CheckedSemanticTarget& target,
                                                                      std::uint32_t timeout_ms, const CancelFlag& cancel,
                                                                      const ScrollRequest& request);
bool scroll_into_view(platform::desktop::AccessibilityReader& reader, std::uint64_t element);

}  // namespace app_lib::companion_core::desktop_semantic_actions_uia_scroll
