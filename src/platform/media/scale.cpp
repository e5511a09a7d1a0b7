#include "platform/media/scale.hpp"

#include <algorithm>
#include <cmath>

namespace platform::media {

namespace {

// The source pixels that one output pixel covers along one axis, with their weights in 1/65536
// of the output pixel (the weights of one output pixel add up to 65536).
struct Taps {
  std::vector<std::uint32_t> first;   // per output pixel: index of its first tap
  std::vector<std::uint32_t> count;   // per output pixel: number of taps
  std::vector<std::uint32_t> source;  // source index of each tap
  std::vector<std::uint32_t> weight;  // weight of each tap
};

Taps taps_for(std::uint32_t from, std::uint32_t to) {
  Taps t;
  t.first.resize(to);
  t.count.resize(to);
  const double step = static_cast<double>(from) / to;
  for (std::uint32_t i = 0; i < to; ++i) {
    double begin = i * step, end = (i + 1) * step;
    if (step < 1.0) {  // enlarging: a one-pixel window centred on the output pixel's centre
      const double centre = (i + 0.5) * step;
      begin = std::clamp(centre - 0.5, 0.0, from - 1.0);
      end = begin + 1.0;
    }
    t.first[i] = static_cast<std::uint32_t>(t.source.size());
    const auto lo = static_cast<std::uint32_t>(begin);
    const auto hi = std::min<std::uint32_t>(from, static_cast<std::uint32_t>(std::ceil(end)));
    std::uint32_t total = 0;
    for (std::uint32_t s = lo; s < std::max(hi, lo + 1); ++s) {
      const double cover = std::min<double>(end, s + 1.0) - std::max<double>(begin, s);
      if (cover <= 0) continue;
      auto w = static_cast<std::uint32_t>(std::lround(cover / (end - begin) * 65536.0));
      t.source.push_back(std::min(s, from - 1));
      t.weight.push_back(w);
      total += w;
    }
    if (t.source.size() == t.first[i]) {  // a rounding corner: take the nearest pixel whole
      t.source.push_back(std::min(lo, from - 1));
      t.weight.push_back(65536);
      total = 65536;
    }
    t.weight.back() += 65536 - std::min<std::uint32_t>(total, 65536);  // the sum is exactly 65536
    t.count[i] = static_cast<std::uint32_t>(t.source.size()) - t.first[i];
  }
  return t;
}

}  // namespace

std::vector<std::uint8_t> scale_pixels(const std::uint8_t* source, std::uint32_t width, std::uint32_t height,
                                       std::size_t stride, std::uint32_t target_width, std::uint32_t target_height) {
  std::vector<std::uint8_t> out(std::size_t{target_width} * target_height * 4);
  if (width == 0 || height == 0 || target_width == 0 || target_height == 0) return out;
  const Taps across = taps_for(width, target_width);
  const Taps down = taps_for(height, target_height);
  // The vertical pass first, over whole rows (the loop the compiler vectorises), into values with
  // 8 fractional bits; then the horizontal pass with weights in 1/256. Every sum stays inside
  // 32 bits: 255 × 65536 in the first pass, 65280 × 256 in the second.
  std::vector<std::uint16_t> across_weight(across.weight.size());
  for (std::uint32_t x = 0; x < target_width; ++x) {
    std::uint32_t total = 0;
    const std::uint32_t first = across.first[x], last = first + across.count[x] - 1;
    for (std::uint32_t k = first; k <= last; ++k) {
      across_weight[k] = static_cast<std::uint16_t>((across.weight[k] + 128) >> 8);
      total += across_weight[k];
    }
    across_weight[last] = static_cast<std::uint16_t>(across_weight[last] + 256 - std::min<std::uint32_t>(total, 256));
  }
  const std::size_t values = std::size_t{width} * 4;
  std::vector<std::uint32_t> acc(values);
  std::vector<std::uint16_t> column(values);
  for (std::uint32_t y = 0; y < target_height; ++y) {
    std::uint32_t* a = acc.data();
    std::fill(acc.begin(), acc.end(), 0u);
    for (std::uint32_t k = down.first[y], e = k + down.count[y]; k < e; ++k) {
      const std::uint8_t* row = source + std::size_t{down.source[k]} * stride;
      const std::uint32_t w = down.weight[k];
      for (std::size_t i = 0; i < values; ++i) a[i] += row[i] * w;
    }
    std::uint16_t* c = column.data();
    for (std::size_t i = 0; i < values; ++i) c[i] = static_cast<std::uint16_t>((a[i] + 128) >> 8);
    std::uint8_t* o = &out[std::size_t{y} * target_width * 4];
    for (std::uint32_t x = 0; x < target_width; ++x) {
      std::uint32_t b = 0, g = 0, r = 0, u = 0;
      for (std::uint32_t k = across.first[x], e = k + across.count[x]; k < e; ++k) {
        const std::uint16_t* p = c + std::size_t{across.source[k]} * 4;
        const std::uint32_t w = across_weight[k];
        b += p[0] * w;
        g += p[1] * w;
        r += p[2] * w;
        u += p[3] * w;
      }
      std::uint8_t* q = o + std::size_t{x} * 4;
      q[0] = static_cast<std::uint8_t>(std::min<std::uint32_t>(255, (b + 32768) >> 16));
      q[1] = static_cast<std::uint8_t>(std::min<std::uint32_t>(255, (g + 32768) >> 16));
      q[2] = static_cast<std::uint8_t>(std::min<std::uint32_t>(255, (r + 32768) >> 16));
      q[3] = static_cast<std::uint8_t>(std::min<std::uint32_t>(255, (u + 32768) >> 16));
    }
  }
  return out;
}

}  // namespace platform::media
