#pragma once
// The pictures of the tray icon: the logo mask, the badges and the animated glyphs, drawn from
// signed distances in a 44 x 44 design square, and their selection by state, live flag and frame.
// Pure computations; any thread.
#include <array>
#include <cstdint>
#include <vector>

#include "app_lib/lib/visual_records.hpp"
#include "shell/context.hpp"

namespace app_lib::tray_state_images {

using Mask = std::vector<std::uint8_t>;  // S * S coverage bytes, row by row

inline constexpr std::uint32_t kLogoSize = 44;

// The six-armed star of the logo at 44 x 44.
Mask logo_mask();

// A shape of the glyph vocabulary: 0 disc, 1 arrow, 2 three bars, 3 crescent.
struct Shape {
  std::int32_t kind = 0;
  std::array<float, 6> p{};
};
Mask rasterize(const Shape& shape, std::uint32_t size);
Mask live_badge(std::uint32_t size);
Mask attention_dot(std::uint32_t size);
Mask dormant_moon(std::uint32_t size);
Mask combine(const Mask& a, const Mask& b);  // the larger byte of each pixel

// The keyframe curve (smoothstep between keys, `end` after the last key).
double curve(const std::vector<std::pair<double, double>>& keys, double t, double end);

// The heights of the speaking glyph's three bars at `phase` (in cycles), in design units: each
// bar rises with a smoothstep from 30 % to the full 32 over the first half of its cycle and falls
// back over the second half, the bars a third of a cycle apart. In 32-bit floats; a phase that is
// not a number, or a bar whose position in its cycle comes out negative, gives the lowest bar.
std::array<float, 3> tray_bar_heights(float phase);

struct ImageSet {
  std::uint32_t size = 0;
  Mask logo, logo_live, logo_attention, logo_attention_live, logo_dormant;
  std::vector<Mask> working, working_live, listening, sending, speaking;
};
ImageSet render(const Mask& logo, std::uint32_t size);

// The frames per cycle of an animated state; 0 for a still one.
std::uint32_t frame_count(lib::TrayVisualState state);

enum class Tint { Dark, White };  // dark glyphs on a light taskbar
shell::Icon tinted(const Mask& mask, std::uint32_t size, Tint tint);
// The picture for a state; `frame` must be below the state's frame count.
shell::Icon select(const ImageSet& set, lib::TrayVisualState state, bool live, std::uint32_t frame, Tint tint);

}  // namespace app_lib::tray_state_images
