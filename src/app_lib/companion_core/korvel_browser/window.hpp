#pragma once
// The "window" operation: the task's browser window put into a state (normal, maximized,
// fullscreen, minimized), brought to the front, zoomed, or placed on one half of its screen, and
// the account of the window as the extension then reports it. Half placements are computed from
// the reported work area in checked 64-bit arithmetic and checked against the bounds taken.
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "app_lib/companion_core/korvel_browser/browser_tasks.hpp"

namespace app_lib::companion_core::korvel_browser::window {

inline constexpr std::string_view kUnreadableScreen = "the Korvel browser sent an unreadable screen size";
inline constexpr std::string_view kNoScreen = "the Korvel browser did not say how large its screen is";

struct Bounds {
  std::int64_t left = 0, top = 0, width = 0, height = 0;
  friend bool operator==(const Bounds&, const Bounds&) = default;
};

boost::asio::awaitable<std::expected<nlohmann::json, std::string>> window_operation(
    nlohmann::json params, std::shared_ptr<OperationContext> context);

// The bounds of one half ("left", "right", "top", "bottom") of a work area {left, top, width,
// height}; the unreadable-screen text when a value is not a 64-bit integer or a sum overflows.
std::expected<Bounds, std::string> half_bounds(const nlohmann::json& work_area, std::string_view half);
// ("half", the half) when the reply's bounds are within 16 px of the request in every value;
// otherwise ("not_placed", what the window is).
std::pair<std::string, std::string> check_placement(std::string_view half, const Bounds& requested,
                                                    const nlohmann::json& reply);
// The field as decimal text when it is a 64-bit integer, else "?".
std::string int_field_text(const nlohmann::json& object, std::string_view key);

}  // namespace app_lib::companion_core::korvel_browser::window
