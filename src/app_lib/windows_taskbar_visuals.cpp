#include "app_lib/windows_taskbar_visuals.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace app_lib::windows_taskbar_visuals {
namespace {

using lib::TrayVisualState;

std::uint8_t byte(float v) { return static_cast<std::uint8_t>(std::clamp(std::round(v), 0.0f, 255.0f)); }

std::uint32_t saturate(float v) {
  if (!(v > 0)) return 0;
  if (v >= float(std::numeric_limits<std::uint32_t>::max())) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(v);
}

}  // namespace

std::optional<BadgeParams> badge_params(TrayVisualState state) {
  using S = tray_state_images::Shape;
  switch (state) {
    case TrayVisualState::Idle:
    case TrayVisualState::Working: return std::nullopt;
    case TrayVisualState::Listening: return BadgeParams{false, S{0, {1, 0, 0, 0, 0, 0}}, 1.0f};
    case TrayVisualState::Sending: return BadgeParams{false, S{1, {0, 1, 0, 0, 0, 0}}, 1.0f};
    case TrayVisualState::Speaking: return BadgeParams{false, S{2, {18, 32, 24, 0, 0, 0}}, 1.0f};
    case TrayVisualState::Live: return BadgeParams{false, S{2, {18, 32, 24, 0, 0, 0}}, 0.55f};
    case TrayVisualState::Dormant: return BadgeParams{false, S{3, {17, 14.4f, 21, 23, 29.6f, 15.4f}}, 1.0f};
    case TrayVisualState::Attention: return BadgeParams{true, {}, 1.0f};
  }
  return std::nullopt;
}

Pixels badge_pixels(const BadgeParams& badge, std::uint32_t n) {
  Pixels out(std::size_t(n) * n * 4, 0);
  const float half = float(n) / 2;
  if (badge.red) {
    for (std::uint32_t y = 0; y < n; ++y)
      for (std::uint32_t x = 0; x < n; ++x) {
        const float d = std::hypot(float(x) + 0.5f - half, float(y) + 0.5f - half);
        const float c = std::clamp(half - 0.5f - d, 0.0f, 1.0f);
        if (c <= 0) continue;
        auto* p = &out[(std::size_t(y) * n + x) * 4];
        p[0] = byte(58 * c), p[1] = byte(69 * c), p[2] = byte(255 * c), p[3] = byte(255 * c);
      }
    return out;
  }
  const std::uint32_t e = saturate(std::round(0.6875f * float(n)));
  const auto mask = tray_state_images::rasterize(badge.glyph, e);
  const std::uint32_t o = (n - std::min(e, n)) / 2;
  const float centre = float(e) / 2 + float(o);
  for (std::uint32_t y = 0; y < n; ++y)
    for (std::uint32_t x = 0; x < n; ++x) {
      const float d = std::hypot(float(x) + 0.5f - centre, float(y) + 0.5f - centre);
      const float c = std::clamp(half - d, 0.0f, 1.0f);
      if (c <= 0) continue;
      float a = 0;
      if (x >= o && x < o + e && y >= o && y < o + e && mask.size() == std::size_t(e) * e)
        a = float(mask[std::size_t(y - o) * e + (x - o)]) / 255;
      a *= badge.opacity;
      const float rg = std::clamp(std::round((1 - a) * 28 + a * 255), 0.0f, 255.0f);
      const float b = std::clamp(std::round((1 - a) * 30 + a * 255), 0.0f, 255.0f);
      auto* p = &out[(std::size_t(y) * n + x) * 4];
      p[0] = byte(b * c), p[1] = byte(rg * c), p[2] = byte(rg * c), p[3] = byte(255 * c);
    }
  return out;
}

Pixels thumbnail_pixels(const tray_state_images::Mask& mark, std::uint32_t mw, std::uint32_t mh,
                        const std::optional<BadgeParams>& badge, std::uint32_t W, std::uint32_t H) {
  if (W == 0 || H == 0 || mw == 0 || mh == 0 || mark.size() != std::size_t(mw) * mh) return {};
  Pixels out(std::size_t(W) * H * 4);
  for (std::size_t i = 0; i < out.size(); i += 4) out[i] = 30, out[i + 1] = 28, out[i + 2] = 28, out[i + 3] = 255;
  const std::uint32_t g = std::max<std::uint32_t>(saturate(std::round(0.4f * float(H))), 1);
  const std::uint32_t x0 = W > g ? (W - g) / 2 : 0, y0 = H > g ? (H - g) / 2 : 0;
  for (std::uint32_t r = 0; r < g; ++r)
    for (std::uint32_t c = 0; c < g; ++c) {
      const std::uint64_t px = std::uint64_t(x0) + c, py = std::uint64_t(y0) + r;
      if (px >= W || py >= H) continue;
      const std::uint32_t sx = std::min<std::uint64_t>(std::uint64_t(c) * mw / g, mw - 1);
      const std::uint32_t sy = std::min<std::uint64_t>(std::uint64_t(r) * mh / g, mh - 1);
      const std::uint32_t E = mark[std::size_t(sy) * mw + sx];
      if (E == 0) continue;
      auto* p = &out[(py * W + px) * 4];
      for (int k = 0; k < 3; ++k) p[k] = static_cast<std::uint8_t>(E + (p[k] * (255 - E) + 127) / 255);
    }
  if (!badge) return out;
  const std::uint32_t m = std::max<std::uint32_t>(g / 3, 4);
  const std::int64_t bx = std::max<std::int64_t>(std::int64_t(x0) + g - m, 0);
  const std::int64_t by = std::max<std::int64_t>(std::int64_t(y0) + g - m, 0);
  const auto pixels = badge_pixels(*badge, m);
  for (std::uint32_t y = 0; y < m; ++y)
    for (std::uint32_t x = 0; x < m; ++x) {
      const std::uint64_t px = bx + x, py = by + y;
      if (px >= W || py >= H) continue;
      const auto* s = &pixels[(std::size_t(y) * m + x) * 4];
      auto* p = &out[(py * W + px) * 4];
      for (int k = 0; k < 3; ++k) p[k] = static_cast<std::uint8_t>(std::min<std::uint32_t>(s[k] + (p[k] * (255u - s[3]) + 127) / 255, 255));
    }
  return out;
}

}  // namespace app_lib::windows_taskbar_visuals
