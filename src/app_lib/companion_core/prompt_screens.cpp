#include "app_lib/companion_core/prompt_screens.hpp"

#include <algorithm>

#include "base/async/clock.hpp"
#include "base/json/record.hpp"

namespace app_lib::companion_core::prompt_screens {

constexpr auto json_record(const PromptScreen*) {
  using T = PromptScreen;
  namespace j = base::json;
  return j::record<T>("PromptScreen", j::field<&T::index>("index"), j::field<&T::display_id>("displayId"),
                      j::field<&T::scale_factor>("scaleFactor"), j::field<&T::origin_x>("originX"),
                      j::field<&T::origin_y>("originY"), j::field<&T::width_points>("widthPoints"),
                      j::field<&T::height_points>("heightPoints"), j::field<&T::width_px>("widthPx"),
                      j::field<&T::height_px>("heightPx"), j::field<&T::scaled_width>("scaledWidth"),
                      j::field<&T::scaled_height>("scaledHeight"));
}
KORVEL_JSON_HOOKS(PromptScreen)

PromptScreenRegistry::PromptScreenRegistry() : PromptScreenRegistry(base::async::real_clock()) {}

PromptScreenRegistry::PromptScreenRegistry(const base::async::Clock& clock) : clock_(&clock) {}

void PromptScreenRegistry::store(const std::string& execution_id, std::vector<PromptScreen> screens) {
  std::lock_guard lock(mutex);
  const auto now = clock_->now();
  std::erase_if(entries, [&](const auto& item) { return now - item.second.registered_at > kMaxAge; });
  entries.insert_or_assign(execution_id, PromptScreenEntry{std::move(screens), now, next_sequence_++});
  while (entries.size() > kMaxEntries) {
    auto oldest = std::min_element(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
      if (a.second.registered_at != b.second.registered_at) return a.second.registered_at < b.second.registered_at;
      return a.second.sequence < b.second.sequence;
    });
    entries.erase(oldest);
  }
}

std::optional<std::vector<PromptScreen>> PromptScreenRegistry::screens_for(const std::string& execution_id) const {
  std::lock_guard lock(mutex);
  auto it = entries.find(execution_id);
  if (it == entries.end()) return std::nullopt;
  return it->second.screens;
}

std::vector<std::string> PromptScreenRegistry::execution_ids() const {
  std::lock_guard lock(mutex);
  std::vector<std::string> ids;
  ids.reserve(entries.size());
  for (const auto& [id, entry] : entries) ids.push_back(id);
  return ids;
}

}  // namespace app_lib::companion_core::prompt_screens
