#include "app_lib/companion_core/desktop_element_at_point.hpp"

#include <cmath>
#include <limits>
#include <sstream>

#include "app_lib/companion_core/desktop_semantics_uia_bounds.hpp"
#include "app_lib/desktop_native/native_runner.hpp"

namespace app_lib::companion_core::desktop_element_at_point {

namespace pd = platform::desktop;
using Json = nlohmann::json;

std::expected<PointAnswer, std::string> element_at_point_task(pd::Desktop& desktop, const std::optional<std::string>& window_id,
                                                              double x, double y) {
  bool require = false;
  std::uint32_t pid = 0;
  if (window_id) {
    if (!std::isfinite(x) || !std::isfinite(y)) return std::unexpected(std::string("desktop point coordinates must be finite"));
    auto clamp = [](double v) {
      return static_cast<std::int32_t>(std::clamp(std::round(v), double(std::numeric_limits<std::int32_t>::min()),
                                                  double(std::numeric_limits<std::int32_t>::max())));
    };
    auto checked = desktop_semantics_uia_bounds::check_point_on_window(desktop, *window_id, clamp(x), clamp(y));
    if (!checked) return std::unexpected(checked.error());
    require = true;
    pid = *checked;
  }
  auto reading = desktop_element_at_point_windows::element_at_point(desktop, x, y, require, pid, true);
  if (!reading) return std::unexpected(reading.error());
  return PointAnswer{desktop_element_at_point_chain::pick_chain_target(reading->chain), std::move(reading->near)};
}

Json describe_global_point(const std::vector<pd::Monitor>& monitors, double x, double y) {
  Json out{{"x", x}, {"y", y}};
  std::optional<std::uint32_t> found;
  int count = 0;
  for (const auto& m : monitors) {
    if (m.frame.left <= x && x < m.frame.right && m.frame.top <= y && y < m.frame.bottom) {
      found = m.id;
      ++count;
    }
  }
  if (count == 1) out["display_id"] = *found;
  return out;
}

std::optional<Json> display_for_point(const Json& global_point, const std::vector<pd::Monitor>& monitors) {
  if (!global_point.is_object()) return std::nullopt;
  auto id = global_point.find("display_id");
  auto x = global_point.find("x");
  auto y = global_point.find("y");
  if (id == global_point.end() || !id->is_number_unsigned() || x == global_point.end() || !x->is_number() ||
      y == global_point.end() || !y->is_number()) {
    return std::nullopt;
  }
  const auto wanted = id->get<std::uint64_t>();
  if (wanted > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  for (const auto& m : monitors) {
    if (m.id != wanted) continue;
    if (!std::isfinite(m.scale_factor) || m.scale_factor <= 0) return std::nullopt;
    return Json{{"x", x->get<double>() / m.scale_factor}, {"y", y->get<double>() / m.scale_factor}, {"display_id", m.id}};
  }
  return std::nullopt;
}

Json point_answer_json(const PointAnswer& answer, const Json& global_point, const std::optional<Json>& desktop_target,
                       const std::optional<std::string>& window_id, const std::optional<std::string>& text) {
  Json out{{"label", answer.target.name ? Json(*answer.target.name) : Json(nullptr)},
           {"role", answer.target.control_type ? Json(*answer.target.control_type) : Json(nullptr)},
           {"global_point", global_point}};
  if (answer.target.editable) out["editable"] = true;
  if (!answer.near.empty()) out["near"] = answer.near;
  if (text) out["text"] = *text;
  if (desktop_target) out["desktop_target"] = *desktop_target;
  if (window_id) out["window_id"] = *window_id;
  return out;
}

boost::asio::awaitable<std::expected<Json, std::string>> element_at_point_action(std::shared_ptr<pd::Desktop> desktop,
                                                                                 std::optional<std::string> window_id,
                                                                                 double x, double y,
                                                                                 base::async::Clock& clock,
                                                                                 base::async::Runtime& runtime) {
  std::function<desktop_native::NativeResult<PointAnswer>()> job = [desktop, window_id, x, y] {
    return element_at_point_task(*desktop, window_id, x, y);
  };
  auto reading = desktop_native::run_blocking<PointAnswer>(std::move(job), "element_at_point worker failed: ", runtime);
  auto timed = co_await base::async::with_timeout(clock, std::chrono::milliseconds(1500), std::move(reading));
  if (!timed) co_return std::unexpected(std::string("the accessibility read at the point timed out"));
  if (!*timed) co_return std::unexpected(timed->error());
  const auto monitors = desktop->monitors();
  Json global = describe_global_point(monitors, x, y);
  auto target = display_for_point(global, monitors);
  co_return point_answer_json(**timed, global, target, window_id, std::nullopt);
}

std::optional<std::string> collapse_whitespace(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::istringstream in(*text);
  std::string word, out;
  while (in >> word) out += (out.empty() ? "" : " ") + word;
  if (out.empty()) return std::nullopt;
  return out;
}

std::expected<void, std::string> check_same_window(pd::Desktop& desktop, std::uint32_t expected_pid,
                                                   pd::WindowHandle expected_window, std::uint32_t found_pid,
                                                   pd::WindowHandle found_window) {
  if (expected_pid == found_pid) {
    if (found_window == expected_window) return {};
    // The found window's root owner (a dialog of the expected window).
    pd::WindowHandle current = found_window;
    for (int i = 0; i < 16; ++i) {
      auto facts = desktop.window_facts(current);
      if (!facts || !facts->owner) break;
      current = *facts->owner;
      if (current == expected_window) return {};
    }
  }
  return std::unexpected(std::string("The app or window under the visible action changed; capture again and retry"));
}

}  // namespace app_lib::companion_core::desktop_element_at_point
