#pragma once
// Reading an element's value or whole text for an agent; never a password field's.
#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "platform/desktop/desktop.hpp"

namespace app_lib::windows_browser_tabs {

// The element's value cut to 300 characters; none for a password field (or one whose secrecy
// cannot be read), without a value, or with a blank one.
std::optional<std::string> read_value(platform::desktop::Element& element);
std::string clip_text(std::string_view text);
// The whole text; "field_text_secret: ..." for a secret, "field_text_unavailable: ..." otherwise.
std::expected<std::string, std::string> read_field_text(platform::desktop::Element& element);

struct WalkBudget {
  std::size_t visited = 0;
  std::chrono::steady_clock::time_point started;
};
// The value inside the walk's budget (0.9 s, 96 elements) and at most 4,096 bytes; else none.
std::optional<std::string> budgeted_value(const WalkBudget& budget, std::chrono::steady_clock::time_point now,
                                          platform::desktop::Element& element);

}  // namespace app_lib::windows_browser_tabs
