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
  // Horizontal pass into 16.16 fixed-point rows, then the vertical pass per output row.
  std::vector<std::uint32_t> rows(std::size_t{target_width} * 4 * height);
  for (std::uint32_t y = 0; y < height; ++y) {
    const std::uint8_t* in = source + y * stride;
    std::uint32_t* row = &rows[std::size_t{y} * target_width * 4];
    for (std::uint32_t x = 0; x < target_width; ++x) {
      std::uint32_t acc[4] = {0, 0, 0, 0};
      for (std::uint32_t k = across.first[x], e = k + across.count[x]; k < e; ++k) {
        const std::uint8_t* p = in + std::size_t{across.source[k]} * 4;
        const std::uint32_t w = across.weight[k];
        acc[0] += p[0] * w;
        acc[1] += p[1] * w;
        acc[2] += p[2] * w;
        acc[3] += p[3] * w;
      }
      std::copy(acc, acc + 4, row + std::size_t{x} * 4);
    }
  }
  std::vector<std::uint64_t> acc(std::size_t{target_width} * 4);
  for (std::uint32_t y = 0; y < target_height; ++y) {
    std::fill(acc.begin(), acc.end(), 0);
    for (std::uint32_t k = down.first[y], e = k + down.count[y]; k < e; ++k) {
      const std::uint32_t* row = &rows[std::size_t{down.source[k]} * target_width * 4];
      const std::uint64_t w = down.weight[k];
      for (std::size_t i = 0; i < acc.size(); ++i) acc[i] += row[i] * w;
    }
    std::uint8_t* o = &out[std::size_t{y} * target_width * 4];
    for (std::size_t i = 0; i < acc.size(); ++i) {
      o[i] = static_cast<std::uint8_t>(std::min<std::uint64_t>(255, (acc[i] + (1ull << 31)) >> 32));
    }
  }
  return out;
}

}  // namespace platform::media
