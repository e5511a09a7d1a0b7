#include "app_lib/companion_core/desktop_actions/window_lookups.hpp"

#include "base/text/utf8.hpp"

namespace app_lib::companion_core::desktop_actions {

namespace {

constexpr std::size_t kMaxQueries = 4;
constexpr std::size_t kMaxQueryChars = 240;
constexpr std::uint64_t kMaxOccurrence = 50;

KeyEvent event(std::uint16_t vk, bool up) { return KeyEvent{vk, up, is_extended_key(vk)}; }

}  // namespace

std::optional<DesktopWindow> find_window_by_id(std::vector<DesktopWindow> windows, std::string_view window_id) {
  for (auto& window : windows) {
    if (window.window_id == window_id || (window.legacy_window_id && *window.legacy_window_id == window_id)) {
      return std::move(window);
    }
  }
  return std::nullopt;
}

std::vector<nlohmann::ordered_json> screens_with_window_counts(const std::vector<desktop_snapshot::DesktopScreen>& screens,
                                                               const std::vector<DesktopWindow>& windows) {
  std::vector<nlohmann::ordered_json> out;
  out.reserve(screens.size());
  for (const auto& screen : screens) {
    std::uint64_t count = 0;
    for (const auto& w : windows) {
      if (w.is_minimized_known && !w.is_minimized && w.is_on_screen == std::optional<bool>(true) &&
          w.is_app_hidden == std::optional<bool>(false) && w.screen_id == std::optional<std::uint32_t>(screen.id)) {
        ++count;
      }
    }
    nlohmann::ordered_json object = desktop_snapshot::serialize_screen(screen);
    object["window_count"] = count;
    out.push_back(std::move(object));
  }
  return out;
}

std::optional<std::string> find_window_text_target(const FindWindowTextParams& params) {
  const std::string_view window_id = params.window_id;
  const auto& queries = params.queries;
  if (window_id.size() >= 8 && window_id.starts_with("browser:")) {
    return std::string("find_window_text needs a native window_id, not a browser tab");
  }
  if (queries.empty() || queries.size() > kMaxQueries) return std::string("find_window_text takes 1 to 4 queries");
  for (const auto& query : queries) {
    const std::size_t chars = base::text::char_count(base::text::trim_white_space(query.text));
    if (chars < 1 || chars > kMaxQueryChars) return std::string("a text query is 1 to 240 visible characters");
    if (query.occurrence && (query.occurrence->value < 1 || query.occurrence->value > kMaxOccurrence)) {
      return std::string("occurrence is 1 to 50");
    }
  }
  return std::nullopt;
}

bool is_extended_key(std::uint16_t vk) { return (vk >= 33 && vk <= 40) || vk == 45 || vk == 46 || vk == 91 || vk == 92; }

std::vector<KeyEvent> key_chord_batch(std::span<const std::uint16_t> held, std::span<const std::uint16_t> modifiers,
                                      std::uint16_t key) {
  std::vector<KeyEvent> out;
  for (auto vk : held) out.push_back(event(vk, true));
  for (auto vk : modifiers) out.push_back(event(vk, false));
  out.push_back(event(key, false));
  out.push_back(event(key, true));
  for (auto it = modifiers.rbegin(); it != modifiers.rend(); ++it) out.push_back(event(*it, true));
  for (auto vk : held) out.push_back(event(vk, false));
  return out;
}

std::vector<KeyEvent> key_chord_release_batch(std::span<const std::uint16_t> held,
                                              std::span<const std::uint16_t> modifiers, std::uint16_t key) {
  std::vector<KeyEvent> out;
  out.push_back(event(key, true));
  for (auto it = modifiers.rbegin(); it != modifiers.rend(); ++it) out.push_back(event(*it, true));
  for (auto vk : held) out.push_back(event(vk, false));
  return out;
}

}  // namespace app_lib::companion_core::desktop_actions
