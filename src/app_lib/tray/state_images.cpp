#include "app_lib/tray/state_images.hpp"

#include <algorithm>
#include <cmath>
#include <functional>

namespace app_lib::tray_state_images {
namespace {

constexpr double kDesign = 44.0;
constexpr double kPi = 3.14159265358979323846;

using Distance = std::function<double(double, double)>;

std::uint8_t coverage(double d, std::uint32_t size) {
  const double c = std::clamp(0.5 - d * size / kDesign, 0.0, 1.0);
  return static_cast<std::uint8_t>(std::clamp(std::round(c * 255.0), 0.0, 255.0));
}

Mask draw(const Distance& d, std::uint32_t size) {
  Mask m(std::size_t(size) * size);
  for (std::uint32_t i = 0; i < m.size(); ++i) {
    const double x = ((i % size) + 0.5) * kDesign / size;
    const double y = ((i / size) + 0.5) * kDesign / size;
    m[i] = coverage(d(x, y), size);
  }
  return m;
}

double segment(double px, double py, double ax, double ay, double bx, double by) {
  const double dx = bx - ax, dy = by - ay;
  const double dd = dx * dx + dy * dy;
  const double t = dd == 0 ? 0.0 : std::clamp(((px - ax) * dx + (py - ay) * dy) / dd, 0.0, 1.0);
  return std::hypot(px - (ax + t * dx), py - (ay + t * dy));
}

double shape_distance(const Shape& s, double x, double y) {
  switch (s.kind) {
    case 0:
      return std::hypot(x - 22, y - 22) - 15 * s.p[0];
    case 1: {
      const double yy = y - s.p[0];
      return std::min({segment(x, yy, 22, 37, 22, 9), segment(x, yy, 10, 20, 22, 8), segment(x, yy, 22, 8, 34, 20)}) -
             2.5;
    }
    case 2: {
      const double xs[] = {10, 22, 34};
      double best = 1e9;
      for (int b = 0; b < 3; ++b) {
        const double h = std::max((double(s.p[b]) - 6) / 2, 0.0);
        best = std::min(best, segment(x, y, xs[b], 22 - h, xs[b], 22 + h) - 3);
      }
      return best;
    }
    case 3:
      return std::max(std::hypot(x - s.p[2], y - s.p[3]) - s.p[0], s.p[1] - std::hypot(x - s.p[4], y - s.p[5]));
    default:
      return 1e9;
  }
}

double smooth(double u) { return u * u * (3 - 2 * u); }

}  // namespace

Mask logo_mask() {
  return draw(
      [](double x, double y) {
        const double vertical = std::max(std::abs(x - 22) - 2.2, std::abs(y - 22) - 21);
        const double horizontal = std::max(std::abs(y - 22) - 2.2, std::abs(x - 22) - 21);
        const double diagonal = segment(x, y, 37, 7, 7, 37) - 2.2;
        return std::min({vertical, horizontal, diagonal});
      },
      kLogoSize);
}

Mask rasterize(const Shape& shape, std::uint32_t size) {
  Mask m = draw([&](double x, double y) { return shape_distance(shape, x, y); }, size);
  if (shape.kind == 1)
    for (auto& b : m) b = static_cast<std::uint8_t>(std::clamp(std::round(b * double(shape.p[1])), 0.0, 255.0));
  return m;
}

Mask live_badge(std::uint32_t size) {
  return draw(
      [](double x, double y) {
        return std::min({segment(x, y, 30.5, 34.25, 30.5, 38.75), segment(x, y, 35.5, 31.75, 35.5, 41.25),
                         segment(x, y, 40.5, 33.25, 40.5, 39.75)}) -
               1.25;
      },
      size);
}

Mask attention_dot(std::uint32_t size) {
  return draw([](double x, double y) { return std::hypot(x - 39, y - 5) - 3.5; }, size);
}

Mask dormant_moon(std::uint32_t size) { return rasterize(Shape{3, {6.5f, 5.5f, 37.0f, 36.5f, 40.3f, 33.6f}}, size); }

Mask combine(const Mask& a, const Mask& b) {
  Mask out(a.size());
  for (std::size_t i = 0; i < a.size(); ++i) out[i] = std::max(a[i], i < b.size() ? b[i] : std::uint8_t{0});
  return out;
}

double curve(const std::vector<std::pair<double, double>>& keys, double t, double end) {
  for (std::size_t i = 1; i < keys.size(); ++i) {
    const auto [ta, va] = keys[i - 1];
    const auto [tb, vb] = keys[i];
    if (t <= tb) {
      const double u = tb == ta ? 1.0 : std::clamp((t - ta) / (tb - ta), 0.0, 1.0);
      return va + (vb - va) * smooth(u);
    }
  }
  return end;
}

std::array<float, 3> tray_bar_heights(float phase) {
  constexpr float kOffsets[] = {0.0f, 0.33f, 0.66f};
  constexpr float kLow = 0.3f, kHigh = 1.0f;
  const auto ease = [](float h) { return h * h * (3.0f - 2.0f * h); };
  std::array<float, 3> out{};
  for (std::size_t b = 0; b < out.size(); ++b) {
    const float s = kOffsets[b] + phase;
    const float p = s - std::trunc(s);
    float level = kLow;  // not a number
    if (p <= 0.5f) {
      level = kLow + (kHigh - kLow) * ease(std::clamp(p / 0.5f, 0.0f, 1.0f));
    } else if (p <= 1.0f) {
      level = kHigh + (kLow - kHigh) * ease(std::clamp((p - 0.5f) / 0.5f, 0.0f, 1.0f));
    }
    out[b] = 32.0f * level;
  }
  return out;
}

ImageSet render(const Mask& logo, std::uint32_t size) {
  ImageSet set;
  set.size = size;
  set.logo = logo;
  const Mask live = live_badge(size);
  set.logo_live = combine(logo, live);
  set.logo_attention = combine(logo, attention_dot(size));
  set.logo_attention_live = combine(set.logo_attention, live);
  set.logo_dormant = combine(logo, dormant_moon(size));
  for (int k = 0; k < 16; ++k) {
    const double r = 22.5 * k + 60;
    Mask frame(logo.size());
    for (std::uint32_t i = 0; i < logo.size(); ++i) {
      const double x = ((i % size) + 0.5) * kDesign / size;
      const double y = ((i / size) + 0.5) * kDesign / size;
      const double a = std::atan2(x - 22, 22 - y) * 180 / kPi;
      const double d = std::fmod(std::fmod(r - a, 360.0) + 360.0, 360.0);
      const double w = d < 12 ? d / 12 : d <= 60 ? 1.0 : d < 120 ? (120 - d) / 60 : 0.0;
      frame[i] = static_cast<std::uint8_t>(std::clamp(std::round((0.3 + 0.7 * w) * logo[i]), 0.0, 255.0));
    }
    set.working_live.push_back(combine(frame, live));
    set.working.push_back(std::move(frame));
  }
  for (int k = 0; k < 14; ++k) {
    const double t = k / 14.0;
    const double p1 = curve({{0, 0.68}, {0.3, 1.0}, {0.55, 0.8}, {0.75, 0.95}, {1.0, 0.68}}, t, 0.68);
    set.listening.push_back(rasterize(Shape{0, {float(p1)}}, size));
  }
  for (int k = 0; k < 11; ++k) {
    const double t = k / 11.0;
    const double s = smooth(std::clamp(t, 0.0, 1.0));
    const double opacity = curve({{0, 0.2}, {0.4, 1.0}, {1.0, 0.2}}, t, 0.2);
    set.sending.push_back(rasterize(Shape{1, {float(5 * (1 - 2 * s)), float(opacity)}}, size));
  }
  for (int k = 0; k < 10; ++k) {
    Shape bars{2, {}};
    const auto heights = tray_bar_heights(static_cast<float>(k) / 10.0f);
    std::copy(heights.begin(), heights.end(), bars.p.begin());
    set.speaking.push_back(rasterize(bars, size));
  }
  return set;
}

std::uint32_t frame_count(lib::TrayVisualState state) {
  using S = lib::TrayVisualState;
  switch (state) {
    case S::Working: return 16;
    case S::Listening: return 14;
    case S::Sending: return 11;
    case S::Speaking: return 10;
    default: return 0;
  }
}

shell::Icon tinted(const Mask& mask, std::uint32_t size, Tint tint) {
  const std::uint8_t r = tint == Tint::Dark ? 0x1C : 0xFF, g = r, b = tint == Tint::Dark ? 0x1E : 0xFF;
  shell::Icon icon;
  icon.width = icon.height = size;
  icon.rgba.reserve(mask.size() * 4);
  for (auto a : mask) icon.rgba.insert(icon.rgba.end(), {r, g, b, a});
  return icon;
}

shell::Icon select(const ImageSet& set, lib::TrayVisualState state, bool live, std::uint32_t frame, Tint tint) {
  using S = lib::TrayVisualState;
  auto at = [&](const std::vector<Mask>& seq) -> const Mask& { return seq[std::min<std::size_t>(frame, seq.size() - 1)]; };
  const Mask* m = &set.logo;
  switch (state) {
    case S::Idle:
    case S::Live: m = live ? &set.logo_live : &set.logo; break;
    case S::Working: m = &at(live ? set.working_live : set.working); break;
    case S::Listening: m = &at(set.listening); break;
    case S::Sending: m = &at(set.sending); break;
    case S::Speaking: m = &at(set.speaking); break;
    case S::Dormant: m = live ? &set.logo_live : &set.logo_dormant; break;
    case S::Attention: m = live ? &set.logo_attention_live : &set.logo_attention; break;
  }
  return tinted(*m, set.size, tint);
}

}  // namespace app_lib::tray_state_images
