#include "app_lib/windows_taskbar_button.hpp"

namespace app_lib::windows_taskbar_button {

std::optional<std::size_t> score(std::string_view button, const std::vector<std::string>& names) {
  for (std::size_t i = 0; i < names.size(); ++i) {
    const std::string_view n = names[i];
    if (button.size() > n.size() + 3 && button.starts_with(n) && button.substr(n.size(), 3) == " - " &&
        button[n.size() + 3] >= '0' && button[n.size() + 3] <= '9')
      return i;
  }
  for (std::size_t i = 0; i < names.size(); ++i)
    if (button == names[i]) return names.size() + i;
  return std::nullopt;
}

std::optional<TaskbarButton> choose_button(const std::vector<TaskbarButton>& buttons,
                                           const std::vector<std::string>& names, std::optional<Point> hint) {
  std::optional<std::size_t> best;
  std::vector<const TaskbarButton*> kept;
  for (const auto& b : buttons) {
    if (b.width == 0 || b.height == 0) continue;
    auto s = score(b.name, names);
    if (!s) continue;
    if (!best || *s < *best) {
      best = s;
      kept.clear();
    }
    if (*s == *best) kept.push_back(&b);
  }
  if (kept.empty()) return std::nullopt;
  if (!hint) return *kept.front();
  const TaskbarButton* nearest = nullptr;
  std::int64_t nearest_d = 0;
  for (const auto* b : kept) {
    const std::int64_t cx = std::int64_t(b->x) + b->width / 2, cy = std::int64_t(b->y) + b->height / 2;
    const std::int64_t d = (cx - hint->x) * (cx - hint->x) + (cy - hint->y) * (cy - hint->y);
    if (!nearest || d < nearest_d) {
      nearest = b;
      nearest_d = d;
    }
  }
  return *nearest;
}

}  // namespace app_lib::windows_taskbar_button
