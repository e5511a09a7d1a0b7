#include "app_lib/companion_core/desktop_semantics_reading_order.hpp"

#include <algorithm>
#include <cmath>
#include <set>
#include <stdexcept>

namespace app_lib::companion_core::desktop_semantics_reading_order {

using desktop_semantics_uia::SemanticElement;

namespace {

bool placed(const SemanticElement& e) {
  return e.bounds && std::isfinite(e.bounds->x) && std::isfinite(e.bounds->y) && std::isfinite(e.bounds->height);
}
double top(const SemanticElement& e) { return e.bounds->y; }
double bottom(const SemanticElement& e) { return e.bounds->y + std::max(e.bounds->height, 0.0); }
// IEEE 754 totalOrder: -0 before +0 (NaN cannot reach a comparison of placed elements).
bool less(double a, double b) {
  if (a == b && a == 0) return std::signbit(a) && !std::signbit(b);
  return a < b;
}

void order_children(std::vector<std::size_t>& kids, const std::vector<SemanticElement>& elements) {
  std::vector<std::size_t> set, unset;
  for (auto k : kids) (placed(elements[k]) ? set : unset).push_back(k);
  std::ranges::stable_sort(set, [&](std::size_t a, std::size_t b) {
    const double ta = top(elements[a]), tb = top(elements[b]);
    if (less(ta, tb)) return true;
    if (less(tb, ta)) return false;
    return less(elements[a].bounds->x, elements[b].bounds->x);
  });
  std::vector<std::size_t> out;
  std::size_t row_start = 0;
  double row_bottom = 0;
  auto close_row = [&](std::size_t end) {
    std::stable_sort(set.begin() + static_cast<std::ptrdiff_t>(row_start), set.begin() + static_cast<std::ptrdiff_t>(end),
                     [&](std::size_t a, std::size_t b) { return less(elements[a].bounds->x, elements[b].bounds->x); });
  };
  for (std::size_t i = 0; i < set.size(); ++i) {
    const auto& e = elements[set[i]];
    if (i == 0) {
      row_bottom = bottom(e);
    } else if (top(e) < row_bottom) {
      row_bottom = std::min(row_bottom, bottom(e));
    } else {
      close_row(i);
      row_start = i;
      row_bottom = bottom(e);
    }
  }
  close_row(set.size());
  kids = std::move(set);
  kids.insert(kids.end(), unset.begin(), unset.end());
}

}  // namespace

void order_elements(std::vector<SemanticElement>& elements, std::vector<std::uint64_t>& order) {
  const std::size_t n = elements.size();
  if (n < 2 || order.size() != n) return;
  std::vector<std::optional<std::size_t>> parent(n);
  for (std::size_t i = 0; i < n; ++i) {
    if (elements[i].parent && *elements[i].parent < n && *elements[i].parent != i) parent[i] = *elements[i].parent;
  }
  std::vector<std::vector<std::size_t>> kids(n);
  std::vector<std::size_t> roots;
  for (std::size_t i = 0; i < n; ++i) (parent[i] ? kids[*parent[i]] : roots).push_back(i);
  for (auto& list : kids) {
    if (list.size() >= 2) order_children(list, elements);
  }
  std::vector<bool> visited(n, false);
  std::vector<std::size_t> output;
  output.reserve(n);
  std::set<std::size_t> deferred;
  std::size_t next_root = 0;
  while (true) {
    std::size_t start;
    if (next_root < roots.size()) {
      start = roots[next_root++];
    } else if (!deferred.empty()) {
      start = *deferred.begin();
      deferred.erase(deferred.begin());
    } else {
      break;
    }
    std::vector<std::size_t> stack{start};
    while (!stack.empty()) {
      const auto p = stack.back();
      stack.pop_back();
      if (visited[p]) continue;
      visited[p] = true;
      output.push_back(p);
      for (auto it = kids[p].rbegin(); it != kids[p].rend(); ++it) {
        if (elements[*it].offscreen_subtree) {
          deferred.insert(*it);
        } else {
          stack.push_back(*it);
        }
      }
    }
  }
  for (std::size_t i = 0; i < n; ++i) {
    if (!visited[i]) output.push_back(i);
  }
  std::vector<std::size_t> inverse(n);
  for (std::size_t k = 0; k < n; ++k) inverse[output[k]] = k;
  std::vector<bool> taken(n, false);
  std::vector<SemanticElement> moved;
  std::vector<std::uint64_t> moved_order;
  moved.reserve(n);
  moved_order.reserve(n);
  for (std::size_t k = 0; k < n; ++k) {
    const auto old = output[k];
    if (taken[old]) throw std::logic_error("each index appears once in a permutation");
    taken[old] = true;
    moved.push_back(std::move(elements[old]));
    moved.back().parent = parent[old] ? std::optional<std::uint64_t>(inverse[*parent[old]]) : std::nullopt;
    moved_order.push_back(order[old]);
  }
  elements = std::move(moved);
  order = std::move(moved_order);
}

}  // namespace app_lib::companion_core::desktop_semantics_reading_order
