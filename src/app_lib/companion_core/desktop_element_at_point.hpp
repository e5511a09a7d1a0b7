#pragma once
// The element_at_point action: what lies under one global point of another application (its
// label, role, whether it takes typed text, nearby labels) and which display holds the point;
// and the click check presentation delivery runs before a confirmed click.
//
// Threads: element_at_point_task blocks (the blocking pool); element_at_point_action awaits it on
// the runtime with the 1.5-second limit, after which the reading finishes alone and is dropped.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "app_lib/companion_core/desktop_element_at_point_windows.hpp"
#include "base/async/clock.hpp"
#include "base/async/runtime.hpp"

namespace app_lib::companion_core::desktop_element_at_point {

struct PointAnswer {
  desktop_element_at_point_chain::ChainTarget target;
  std::vector<std::string> near;
};

// Without a window id: any application's element. With one: the window must still be under the
// point ("element_at_point_window_mismatch: ..."), and the element must be its process's.
std::expected<PointAnswer, std::string> element_at_point_task(platform::desktop::Desktop& desktop,
                                                              const std::optional<std::string>& window_id, double x, double y);

// {x, y} and, when exactly one display holds the point, its display_id.
nlohmann::json describe_global_point(const std::vector<platform::desktop::Monitor>& monitors, double x, double y);
// {x, y} divided by the display's scale, with its display_id; none without a usable display.
std::optional<nlohmann::json> display_for_point(const nlohmann::json& global_point,
                                                const std::vector<platform::desktop::Monitor>& monitors);
// The action's answer.
nlohmann::json point_answer_json(const PointAnswer& answer, const nlohmann::json& global_point,
                                 const std::optional<nlohmann::json>& desktop_target,
                                 const std::optional<std::string>& window_id, const std::optional<std::string>& text);

// The whole action on a resolved global point: the reading on the blocking pool within 1.5 s
// ("the accessibility read at the point timed out"; "element_at_point worker failed: ..."), then
// the answer.
boost::asio::awaitable<std::expected<nlohmann::json, std::string>> element_at_point_action(
    std::shared_ptr<platform::desktop::Desktop> desktop, std::optional<std::string> window_id, double x, double y,
    base::async::Clock& clock, base::async::Runtime& runtime);

// ---- the click check ----
std::optional<std::string> collapse_whitespace(const std::optional<std::string>& text);
std::expected<void, std::string> check_same_window(platform::desktop::Desktop& desktop, std::uint32_t expected_pid,
                                                   platform::desktop::WindowHandle expected_window, std::uint32_t found_pid,
                                                   platform::desktop::WindowHandle found_window);
template <class T>
std::expected<T, std::string> require_target(std::optional<T> target) {
  if (!target) return std::unexpected(std::string("foreground interaction target is missing"));
  return std::move(*target);
}

}  // namespace app_lib::companion_core::desktop_element_at_point
