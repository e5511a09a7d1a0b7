#include "app_lib/companion_core/desktop_element_at_point_windows.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <unistd.h>

#include "app_lib/companion_core/desktop_actions/lookup_match.hpp"
#include "app_lib/windows_ui_automation.hpp"
#include "app_lib/windows_ui_tree.hpp"

namespace app_lib::companion_core::desktop_element_at_point_windows {

namespace pd = platform::desktop;
using namespace std::chrono_literals;
using desktop_element_at_point_chain::describe_element;
using desktop_element_at_point_chain::short_label;

namespace {

constexpr std::size_t kMaxDepth = 24;
constexpr std::size_t kChildrenPerLevel = 200;
constexpr auto kDescentBudget = 1s;
constexpr std::size_t kParents = 4;

std::int32_t to_pixel(double v) {
  const double r = std::round(v);  // halves away from zero
  return static_cast<std::int32_t>(std::clamp(r, double(std::numeric_limits<std::int32_t>::min()),
                                              double(std::numeric_limits<std::int32_t>::max())));
}

bool holds(const pd::Rect& r, std::int32_t x, std::int32_t y) { return r.left <= x && x < r.right && r.top <= y && y < r.bottom; }
bool holds(const pd::BoxD& r, double x, double y) { return r.left <= x && x < r.right && r.top <= y && y < r.bottom; }

// The topmost window under the point, with or without this program's own.
std::optional<pd::WindowHandle> window_under(pd::Desktop& desktop, std::int32_t x, std::int32_t y, bool skip_own) {
  auto handles = desktop.top_level_windows();
  if (!handles) return std::nullopt;
  auto facts = desktop.window_facts(*handles);
  const auto own = static_cast<std::uint32_t>(getpid());
  for (std::size_t i = 0; i < handles->size() && i < facts.size(); ++i) {
    const auto& f = facts[i];
    if (!f || !f->visible || f->iconic || f->click_through || f->cloaked.value_or(false) || !f->frame) continue;
    if (!holds(*f->frame, x, y)) continue;
    if (skip_own && (f->pid == 0 || f->pid == own)) continue;
    return (*handles)[i];
  }
  return std::nullopt;
}

// One level of the walk from the window's root: the element there and its siblings in order.
struct Level {
  std::vector<pd::FetchedElement> siblings;  // those read, in order
  std::size_t index = 0;                     // the one on the path
};

struct Descent {
  pd::FetchedElement root;
  std::vector<Level> levels;  // the path below the root, top first
};

Descent descend(pd::Desktop& desktop, pd::AccessibilityReader& reader, pd::FetchedElement root, std::int32_t x,
                std::int32_t y) {
  Descent d{std::move(root), {}};
  const auto started = desktop.now();
  std::uint64_t current = d.root.ref;
  for (std::size_t depth = 0; depth < kMaxDepth; ++depth) {
    if (desktop.now() - started >= kDescentBudget) break;
    auto kids = reader.children(current);
    if (!kids) break;
    Level level;
    std::optional<std::size_t> hit;
    for (std::size_t i = 0; i < kids->size() && i < kChildrenPerLevel; ++i) {
      if (!(*kids)[i]) continue;
      level.siblings.push_back(std::move(*(*kids)[i]));
      const auto& b = level.siblings.back().properties.bounds;
      if (!hit && b && holds(*b, x, y)) hit = level.siblings.size() - 1;
      if (desktop.now() - started >= kDescentBudget) break;
    }
    if (!hit) break;
    level.index = *hit;
    current = level.siblings[*hit].ref;
    d.levels.push_back(std::move(level));
  }
  return d;
}

const pd::FetchedElement& at_level(const Descent& d, std::size_t i) {
  // i counts from the element (0) upward; the root is the last.
  const std::size_t n = d.levels.size();
  if (i >= n) return d.root;
  const Level& l = d.levels[n - 1 - i];
  return l.siblings[l.index];
}

std::vector<std::string> nearby_labels(const Descent& d, const std::vector<PointElement>& chain) {
  std::vector<std::optional<std::string>> first;
  if (chain.size() == 1) {
    if (!d.levels.empty()) first.push_back(short_label(windows_ui_automation::text_of(at_level(d, 1).properties.name)));
  } else {
    for (std::size_t i = 1; i < chain.size(); ++i) first.push_back(chain[i].name);
  }
  std::vector<std::optional<std::string>> siblings;
  if (!d.levels.empty()) {
    const Level& l = d.levels.back();
    auto label = [](const pd::FetchedElement& e) { return short_label(windows_ui_automation::text_of(e.properties.name)); };
    for (std::size_t k = 1; k <= 2 && k <= l.index; ++k) siblings.push_back(label(l.siblings[l.index - k]));
    for (std::size_t k = 1; k <= 2 && l.index + k < l.siblings.size(); ++k) siblings.push_back(label(l.siblings[l.index + k]));
  }
  return desktop_element_at_point_chain::merge_labels(first, siblings);
}

}  // namespace

std::optional<pd::WindowHandle> top_window_under_point(pd::Desktop& desktop, std::int32_t x, std::int32_t y) {
  return window_under(desktop, x, y, true);
}

std::expected<WindowUnderPoint, std::string> process_under_point(pd::Desktop& desktop, double x, double y) {
  const std::int32_t px = to_pixel(x), py = to_pixel(y);
  auto window = top_window_under_point(desktop, px, py);
  if (!window) return std::unexpected(std::string("no window is under that point"));
  auto facts = desktop.window_facts(*window);
  if (!facts || facts->pid == 0) return std::unexpected(std::string("the window under that point has no process"));
  return WindowUnderPoint{*window, facts->pid};
}

std::expected<PointReading, std::string> element_at_point(pd::Desktop& desktop, double x, double y, bool require_process,
                                                          std::uint32_t expected_process_id, bool with_near) {
  if (!std::isfinite(x) || !std::isfinite(y)) return std::unexpected(std::string("desktop point coordinates must be finite"));
  auto reader = windows_ui_tree::create_automation(desktop, 500);
  if (!reader) return std::unexpected(reader.error());
  const std::int32_t px = to_pixel(x), py = to_pixel(y);

  // The window the point hits; when it is this program's own (its overlay or a panel), the
  // application window beneath it.
  auto window = window_under(desktop, px, py, false);
  if (!window) return std::unexpected(std::string("no UI Automation element at the point: no window is under that point"));
  auto facts = desktop.window_facts(*window);
  if (!facts || facts->pid == 0) {
    return std::unexpected(std::string("the element at the point has no process: the window has no process"));
  }
  std::uint32_t pid = facts->pid;
  bool beneath_own = false;
  if (pid == static_cast<std::uint32_t>(getpid())) {
    window = top_window_under_point(desktop, px, py);
    if (!window) return std::unexpected(std::string("the point is on a Korvel window"));
    facts = desktop.window_facts(*window);
    if (!facts || facts->pid == 0) return std::unexpected(std::string("the point is on a Korvel window"));
    pid = facts->pid;
    beneath_own = true;
  }
  auto root = (*reader)->window_element(*window);
  if (!root) {
    if (beneath_own) return std::unexpected(std::string("the point is on a Korvel window"));
    return std::unexpected("no UI Automation element at the point: " + root.error().text);
  }
  if (require_process && pid != expected_process_id) {
    return std::unexpected(std::string("the element at the point belongs to another application"));
  }
  const Descent d = descend(desktop, **reader, std::move(*root), px, py);

  PointReading reading;
  reading.chain.push_back(describe_element(at_level(d, 0).properties));
  const PointElement& first = reading.chain.front();
  const bool meaningful = first.actionable || first.editable || (first.name && !first.label_like);
  if (meaningful && (!with_near || !desktop_actions::lookup_match_is_bare(reading.chain))) return reading;
  if (!meaningful) {
    for (std::size_t i = 1; i <= kParents && i <= d.levels.size(); ++i) {
      reading.chain.push_back(describe_element(at_level(d, i).properties));
      if (reading.chain.back().actionable || reading.chain.back().editable) break;
    }
  }
  if (with_near && desktop_actions::lookup_match_is_bare(reading.chain)) reading.near = nearby_labels(d, reading.chain);
  return reading;
}

}  // namespace app_lib::companion_core::desktop_element_at_point_windows
