#pragma once
// compact_elements (see desktop_semantics_shaping.hpp).
namespace app_lib::companion_core::desktop_semantics_shaping {

template <class Companion>
void compact_elements(std::vector<desktop_semantics_uia::SemanticElement>& elements, std::vector<Companion>& companions,
                      std::vector<std::uint64_t>& order, const std::vector<bool>& keep) {
  std::vector<std::optional<std::uint64_t>> position(elements.size());
  std::uint64_t next = 0;
  for (std::size_t i = 0; i < elements.size(); ++i) {
    if (i < keep.size() && keep[i]) position[i] = next++;
  }
  std::vector<desktop_semantics_uia::SemanticElement> kept;
  std::vector<Companion> moved;
  std::vector<bool> taken(companions.size(), false);
  for (std::size_t i = 0; i < elements.size(); ++i) {
    if (!position[i]) continue;
    auto e = std::move(elements[i]);
    e.parent = e.parent && *e.parent < position.size() ? position[*e.parent] : std::nullopt;
    kept.push_back(std::move(e));
    if (i < order.size() && order[i] < companions.size() && !taken[order[i]]) {
      taken[order[i]] = true;
      moved.push_back(std::move(companions[order[i]]));
    }
  }
  elements = std::move(kept);
  companions = std::move(moved);
  order.resize(companions.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
}

}  // namespace app_lib::companion_core::desktop_semantics_shaping
