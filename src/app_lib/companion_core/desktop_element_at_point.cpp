#include "app_lib/companion_core/desktop_element_at_point.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>


#include "app_lib/companion_core/desktop_actions/lookup_match.hpp"
#include "app_lib/companion_core/desktop_input_windows.hpp"
#include "app_lib/companion_core/desktop_semantic_search.hpp"
#include "app_lib/companion_core/desktop_semantics_uia_bounds.hpp"
#include "app_lib/companion_core/presentation_delivery/commands.hpp"
#include "app_lib/companion_core/prompt_screens.hpp"
#include "app_lib/desktop_native/native_runner.hpp"
#include "base/async/oneshot.hpp"
#include "base/json/record.hpp"
#include "base/log.hpp"

namespace app_lib::companion_core::desktop_element_at_point {

using nlohmann::json;

namespace {

const json* member(const json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

std::optional<double> number(const json* v) {
  if (!v || !v->is_number()) return std::nullopt;
  return v->get<double>();
}

constexpr std::array<std::string_view, 6> kOnePoint = {"click_point", "hover_point",     "scroll_at",
                                                      "press_key",   "menu_ui_element", "paste_text_at_point"};
constexpr std::array<std::string_view, 7> kPlaced = {"target_display_id", "capture_point",   "capture_rect",
                                                    "capture_path",      "screenshot_point", "screenshot_rect",
                                                    "screenshot_path"};

}  // namespace

std::string drag_path_required() { return "foreground drag path is required"; }

std::expected<Point, std::string> read_path_point(const json& element) {
  auto x = number(member(element, "x"));
  if (!x) return std::unexpected(std::string("foreground interaction x must be a finite number"));
  auto y = number(member(element, "y"));
  if (!y) return std::unexpected(std::string("foreground interaction y must be a finite number"));
  if (!std::isfinite(*x) || !std::isfinite(*y))
    return std::unexpected(std::string("foreground interaction coordinates must be finite"));
  return Point{*x, *y};
}

std::expected<std::vector<Point>, std::string> parse_foreground_interaction(std::string_view action, const json& params) {
  if (std::find(kOnePoint.begin(), kOnePoint.end(), action) != kOnePoint.end()) {
    auto p = read_path_point(params);
    if (!p) return std::unexpected(std::move(p.error()));
    return std::vector<Point>{*p};
  }
  if (action == "drag_path") {
    const json* path = member(params, "path");
    if (!path || !path->is_array()) return std::unexpected(drag_path_required());
    std::vector<Point> points;
    for (const json& element : *path) {
      auto p = read_path_point(element);
      if (!p) return std::unexpected(std::move(p.error()));
      points.push_back(*p);
    }
    return points;
  }
  if (action == "press_ui_element" || action == "press_app_command") return std::vector<Point>{};
  return std::unexpected("unsupported foreground desktop action: " + std::string(action));
}

std::optional<Point> step_anchor_point(const json& step) {
  for (const char* key : {"global_point", "global_rect", "global_path"}) {
    if (const json* g = member(step, key); g && (member(*g, "display_id") || member(*g, "screen_id"))) return std::nullopt;
  }
  std::optional<Point> anchor;
  if (const json* p = member(step, "global_point")) {
    auto x = number(member(*p, "x")), y = number(member(*p, "y"));
    if (x && y) anchor = Point{*x, *y};
  } else if (const json* r = member(step, "global_rect")) {
    auto x = number(member(*r, "x")), y = number(member(*r, "y"));
    auto w = number(member(*r, "width")), h = number(member(*r, "height"));
    if (x && y && w && h) anchor = Point{*x + *w * 0.5, *y + *h * 0.5};
  } else if (const json* path = member(step, "global_path")) {
    const json* points = member(*path, "points");
    if (points && points->is_array() && !points->empty()) {
      auto x = number(member(points->front(), "x")), y = number(member(points->front(), "y"));
      if (x && y) anchor = Point{*x, *y};
    }
  }
  if (anchor && (!std::isfinite(anchor->x) || !std::isfinite(anchor->y))) return std::nullopt;
  return anchor;
}

bool step_needs_target_display(const json& step) {
  for (auto key : kPlaced) {
    if (member(step, key)) return false;
  }
  return step_anchor_point(step).has_value();
}

void annotate_target_displays(json& request, const std::vector<ScreenRect>& screens) {
  const json* action = member(request, "action");
  if (!action || *action != "presentation.sequence" || !request.contains("steps") || !request["steps"].is_array()) return;
  for (json& step : request["steps"]) {
    if (!step_needs_target_display(step)) continue;
    const Point a = *step_anchor_point(step);
    const ScreenRect* holder = nullptr;
    int holders = 0;
    for (const auto& s : screens) {
      if (s.x <= a.x && a.x < s.x + s.width && s.y <= a.y && a.y < s.y + s.height) {
        holder = &s;
        ++holders;
      }
    }
    if (holders == 1) step["target_display_id"] = holder->display_id;
  }
}

std::optional<Point> capture_screens(const json& screen, double x, double y) {
  // The description read as a prompt screen of index 0: a missing field or one of the wrong type
  // places nothing.
  json record{{"index", 0}};
  for (const char* key : {"displayId", "scaleFactor", "originX", "originY", "widthPoints", "heightPoints", "widthPx",
                          "heightPx", "scaledWidth", "scaledHeight"}) {
    if (const json* v = member(screen, key)) record[key] = *v;
  }
  auto read = base::json::read<prompt_screens::PromptScreen>(record);
  if (!read) return std::nullopt;
  const prompt_screens::PromptScreen& s = *read;
  auto positive = [](double v) { return std::isfinite(v) && v > 0; };
  if (!positive(s.scale_factor) || !positive(s.scaled_width) || !positive(s.scaled_height) || !std::isfinite(s.origin_x) ||
      !std::isfinite(s.origin_y))
    return std::nullopt;
  auto points = [&](const std::optional<double>& given, double px) {
    return given && positive(*given) ? *given : px / s.scale_factor;
  };
  const double w = points(s.width_points, s.width_px), h = points(s.height_points, s.height_px);
  if (!positive(w) || !positive(h)) return std::nullopt;
  const double ix = ((x / s.scale_factor) - s.origin_x) / w * s.scaled_width;
  const double iy = ((y / s.scale_factor) - s.origin_y) / h * s.scaled_height;
  if (ix >= 0 && ix < s.scaled_width && iy >= 0 && iy < s.scaled_height) return Point{ix, iy};
  return std::nullopt;
}

std::optional<nlohmann::ordered_json> captured_display_thumbnail(const json& screen, std::size_t ordinal,
                                                                 const std::string& execution_id,
                                                                 const std::string& capture_id) {
  const json* preview = member(screen, "previewJpegBase64");
  if (!preview || !preview->is_string() || preview->get_ref<const std::string&>().empty()) return std::nullopt;
  const json* display = member(screen, "displayId");
  const bool id = display && display->is_number_integer() && (display->is_number_unsigned() || display->get<std::int64_t>() >= 0);
  return nlohmann::ordered_json{{"executionId", execution_id},
                                {"captureId", capture_id},
                                {"displayId", id ? nlohmann::ordered_json(display->get<std::uint64_t>()) : nlohmann::ordered_json(nullptr)},
                                {"ordinal", ordinal},
                                {"visibility", "captured-display"},
                                {"jpegBase64", *preview}};
}

std::vector<nlohmann::ordered_json> captured_display_thumbnails(const std::vector<const json*>& screens,
                                                                const std::string& execution_id,
                                                                const std::string& capture_id) {
  std::vector<nlohmann::ordered_json> out;
  for (std::size_t i = 0; i < screens.size(); ++i) {
    if (auto t = captured_display_thumbnail(*screens[i], i, execution_id, capture_id)) out.push_back(std::move(*t));
  }
  return out;
}

}  // namespace app_lib::companion_core::desktop_element_at_point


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
  return PointAnswer{desktop_actions::pick_lookup_match(reading->chain), std::move(reading->near)};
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

// The reading and the displays as they were right after it, both read on the blocking pool.
// (Outside the unnamed namespace: the action's coroutine frame holds one.)
struct ReadAtPoint {
  PointAnswer answer;
  std::vector<pd::Monitor> monitors;
};

namespace {

constexpr std::string_view kLogTarget = "app_lib::companion_core::desktop_element_at_point";

using TextReply = base::async::OneshotSender<std::optional<std::string>>;

// A task of its own, so that it may outlive the wait for it; a failure sends nothing.
boost::asio::awaitable<void> read_window_text(WindowTextSource source, std::string window_id, double x, double y,
                                              TextReply reply) {
  try {
    auto reading = source(std::move(window_id), x, y);
    auto text = co_await std::move(reading);
    reply.send(std::move(text));
  } catch (const std::exception& e) {
    base::log::warn(kLogTarget, "element_at_point_window_text_failed error={}", e.what());
  }
}

// The window's text under the point, short-labelled, when it comes within the limit.
boost::asio::awaitable<std::optional<std::string>> window_text_within_limit(WindowTextSource source,
                                                                            std::string window_id, double x, double y,
                                                                            base::async::Clock& clock,
                                                                            base::async::Runtime& runtime) {
  auto channel = base::async::oneshot<std::optional<std::string>>();
  base::async::spawn(runtime.executor(),
                     read_window_text(std::move(source), std::move(window_id), x, y, std::move(channel.first)),
                     kLogTarget);
  auto receiving = channel.second.receive();
  auto waiting = base::async::with_timeout(clock, kWindowTextLimit, std::move(receiving));
  auto received = co_await std::move(waiting);
  if (!received || !*received || !**received) co_return std::nullopt;
  co_return desktop_element_at_point_chain::short_label(std::string_view(***received));
}

}  // namespace

boost::asio::awaitable<std::expected<Json, std::string>> element_at_point_action(std::shared_ptr<pd::Desktop> desktop,
                                                                                 std::optional<std::string> window_id,
                                                                                 double x, double y,
                                                                                 base::async::Clock& clock,
                                                                                 base::async::Runtime& runtime,
                                                                                 WindowTextSource window_text) {
  std::function<desktop_native::NativeResult<ReadAtPoint>()> job =
      [desktop, window_id, x, y]() -> desktop_native::NativeResult<ReadAtPoint> {
    auto answer = element_at_point_task(*desktop, window_id, x, y);
    if (!answer) return std::unexpected(std::move(answer.error()));
    return ReadAtPoint{std::move(*answer), desktop->monitors()};
  };
  auto reading = desktop_native::run_blocking<ReadAtPoint>(std::move(job), "element_at_point worker failed: ", runtime);
  auto bounded = base::async::with_timeout(clock, kReadLimit, std::move(reading));
  auto timed = co_await std::move(bounded);
  if (!timed) co_return std::unexpected(std::string("the accessibility read at the point timed out"));
  if (!*timed) co_return std::unexpected(timed->error());
  ReadAtPoint read = std::move(**timed);
  // Nothing the accessibility tree says names the point: what the window shows there may.
  std::optional<std::string> text;
  if (window_id && window_text && !read.answer.target.name && !read.answer.target.editable) {
    auto looking = window_text_within_limit(std::move(window_text), *window_id, x, y, clock, runtime);
    text = co_await std::move(looking);
  }
  Json global = describe_global_point(read.monitors, x, y);
  auto target = display_for_point(global, read.monitors);
  co_return point_answer_json(read.answer, global, target, window_id, text);
}

std::optional<std::string> normalize_text(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string words = desktop_semantic_search::collapse_whitespace(*text);
  if (words.empty()) return std::nullopt;
  return words;
}

std::expected<void, std::string> same_visible_window(pd::Desktop& desktop, std::uint32_t expected_pid,
                                                     pd::WindowHandle expected_window, std::uint32_t found_pid,
                                                     pd::WindowHandle found_window) {
  if (expected_pid == found_pid) {
    if (found_window == expected_window) return {};
    // The top of the found window's owner chain (bounded: a broken chain may loop).
    pd::WindowHandle root = found_window;
    for (int i = 0; i < 32; ++i) {
      auto facts = desktop.window_facts(root);
      if (!facts || !facts->owner || *facts->owner == 0 || *facts->owner == root) break;
      root = *facts->owner;
    }
    if (root != found_window && root == expected_window) return {};
  }
  return std::unexpected(std::string(kWindowChanged));
}

namespace {

using presentation_delivery::VisibleTarget;
using Reading = desktop_native::NativeResult<desktop_element_at_point_windows::PointReading>;

// The window test: the window under the point, held against the expected one (none: the one
// found stands). Blocking.
std::expected<desktop_input_windows::PointWindow, std::string> window_test(
    pd::Desktop& desktop, Point point, std::optional<std::pair<std::int64_t, std::uint64_t>> expected) {
  auto found = desktop_input_windows::check_point(desktop, point.x, point.y);
  if (!found) return std::unexpected(std::move(found.error()));
  if (!expected) return *found;
  // A process id no process can have never matches.
  if (expected->first < 0 || expected->first > std::numeric_limits<std::uint32_t>::max())
    return std::unexpected(std::string(kWindowChanged));
  const desktop_input_windows::PointWindow want{static_cast<std::uint32_t>(expected->first), expected->second};
  auto same = same_visible_window(desktop, want.pid, want.window, found->pid, found->window);
  if (!same) return std::unexpected(std::move(same.error()));
  return want;
}

// A task of its own, so that the hit test can stop waiting for it.
boost::asio::awaitable<void> read_elements(std::shared_ptr<pd::Desktop> desktop, base::async::Runtime& runtime, Point point,
                                           std::uint32_t pid, base::async::OneshotSender<Reading> reply) {
  std::function<Reading()> job = [desktop, point, pid]() -> Reading {
    return desktop_element_at_point_windows::element_at_point(*desktop, point.x, point.y, true, pid, false);
  };
  auto reading = desktop_native::run_blocking<desktop_element_at_point_windows::PointReading>(
      std::move(job), "element read failed: ", runtime);
  reply.send(co_await std::move(reading));
}

}  // namespace

std::expected<void, std::string> visible_target_changed(pd::Desktop& desktop, std::string_view action, const json& params,
                                                        std::optional<std::pair<std::int64_t, std::uint64_t>> expected) {
  if (!expected) return {};
  auto points = parse_foreground_interaction(action, params);
  if (!points) return std::unexpected(std::move(points.error()));
  if (points->empty()) return {};
  auto tested = window_test(desktop, points->front(), expected);
  if (!tested) return std::unexpected(std::move(tested.error()));
  return {};
}

boost::asio::awaitable<std::expected<VisibleTarget, std::string>> verify_point_target(
    std::shared_ptr<pd::Desktop> desktop, base::async::Runtime& runtime,
    const presentation_delivery::PresentationDeliveryRegistry& registry,
    const presentation_delivery::PresentationAcknowledgement& ack, Point point) {
  using presentation_delivery::PresentationDeliveryError;
  // 1, 2. The step again (nothing was held since the target check), and what it expects.
  auto step = presentation_delivery::find_step_entry(registry, ack.presentation_id, ack.execution_id, ack.step_id);
  if (!step) co_return std::unexpected(step.error().text());
  if (!step->foreground)
    co_return std::unexpected(PresentationDeliveryError{PresentationDeliveryError::Kind::ForegroundStepMismatch}.text());
  std::optional<event_receiver::ExpectedElement> expected_element;
  std::optional<std::pair<std::int64_t, std::uint64_t>> expected_window;
  {
    std::lock_guard lock(step->foreground->mutex);
    expected_element = step->foreground->expected_element;
    expected_window = step->foreground->expected_window;
  }
  // 3 to 5. The window under the point.
  base::async::Clock& clock = registry.clock();
  const auto started = clock.now();
  std::function<desktop_native::NativeResult<desktop_input_windows::PointWindow>()> job =
      [desktop, point, expected_window]() { return window_test(*desktop, point, expected_window); };
  auto testing = desktop_native::run_blocking<desktop_input_windows::PointWindow>(
      std::move(job), "desktop hit-test worker failed: ", runtime);
  auto window = co_await std::move(testing);
  const auto hit_test_time = clock.now() - started;
  if (!window) co_return std::unexpected(std::move(window.error()));
  const VisibleTarget visible{{static_cast<std::int64_t>(window->pid), window->window}, hit_test_time};
  // 6.
  if (!expected_element) co_return visible;
  // 7, 8. The element under the point, read within the limit; a late reading is dropped, one
  // that arrives with the deadline counts.
  auto channel = base::async::oneshot<Reading>();
  base::async::spawn(runtime.executor(), read_elements(desktop, runtime, point, window->pid, std::move(channel.first)),
                     kLogTarget);
  auto receiving = channel.second.receive();
  auto waiting = base::async::with_timeout(clock, kReadLimit, std::move(receiving));
  auto waited = co_await std::move(waiting);
  std::optional<Reading> reading = waited ? std::move(*waited) : channel.second.try_receive();
  if (!reading || !*reading) co_return std::unexpected(std::string(kControlChanged));
  // 9. The element that stands for the target, as the step named it.
  const auto found = desktop_actions::pick_lookup_match((*reading)->chain);
  if (normalize_text(found.name) != normalize_text(expected_element->label) ||
      normalize_text(found.control_type) != normalize_text(expected_element->role)) {
    co_return std::unexpected(std::string(kControlChanged));
  }
  co_return visible;
}

void install_program_hit_test() {
  presentation_delivery::install_hit_test(
      [](const presentation_delivery::PresentationDeliveryRegistry& registry,
         const presentation_delivery::PresentationAcknowledgement& ack, double x, double y) {
        return verify_point_target(pd::system_desktop(), base::async::default_runtime(), registry, ack, Point{x, y});
      });
}

}  // namespace app_lib::companion_core::desktop_element_at_point
