#include "platform/desktop/x11_properties.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

#include "base/text/utf8.hpp"

namespace platform::desktop::x11_properties {

std::vector<std::uint32_t> cardinals(std::uint8_t format, std::string_view value) {
  if (format != 32) return {};
  std::vector<std::uint32_t> out(value.size() / 4);
  if (!out.empty()) std::memcpy(out.data(), value.data(), out.size() * 4);
  return out;
}

std::string_view bytes(std::uint8_t format, std::string_view value) { return format == 8 ? value : std::string_view(); }

std::string latin1_to_utf8(std::string_view bytes) {
  std::string out;
  for (unsigned char c : bytes) base::text::append_utf8(out, c);
  return out;
}

std::string utf8_to_latin1(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    const char32_t cp = base::text::next_code_point(text, i);
    out.push_back(cp <= 0xff ? static_cast<char>(cp) : '?');
  }
  return out;
}

std::string class_name(std::string_view wm_class) {
  const auto nul = wm_class.find('\0');
  if (nul == std::string_view::npos) return {};
  const auto rest = wm_class.substr(nul + 1);
  return base::text::decode_utf8_lossy(rest.substr(0, rest.find('\0')));
}

Rect frame_with_extents(std::int32_t x, std::int32_t y, std::uint16_t width, std::uint16_t height,
                        std::span<const std::uint32_t> extents) {
  // A window manager's extents are small; a property holding huge ones must not wrap a side.
  const auto side = [&](std::size_t i) -> std::int64_t {
    return i < extents.size() ? static_cast<std::int64_t>(static_cast<std::int32_t>(extents[i])) : 0;
  };
  const auto clamp = [](std::int64_t v) {
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(v, std::numeric_limits<std::int32_t>::min(),
                                                              std::numeric_limits<std::int32_t>::max()));
  };
  return Rect{clamp(std::int64_t{x} - side(0)), clamp(std::int64_t{y} - side(2)),
              clamp(std::int64_t{x} + width + side(1)), clamp(std::int64_t{y} + height + side(3))};
}

std::optional<Rect> work_area(std::span<const std::uint32_t> areas, std::span<const std::uint32_t> current) {
  const std::size_t index = current.empty() ? 0 : current[0];
  if (areas.size() < 4 * (index + 1)) return std::nullopt;
  const auto* a = &areas[4 * index];
  return Rect{static_cast<std::int32_t>(a[0]), static_cast<std::int32_t>(a[1]), static_cast<std::int32_t>(a[0] + a[2]),
              static_cast<std::int32_t>(a[1] + a[3])};
}

}  // namespace platform::desktop::x11_properties
