#pragma once
// The pictures of the taskbar button: the state badge (a dark disc with the state's glyph in
// white, or a red disc for attention) and the button's tile (the mark in white on dark grey with
// the badge at its lower right). Buffers are rows from the top, 4 bytes a pixel in the order
// blue, green, red, alpha, premultiplied. Pure computations; any thread.
#include <cstdint>
#include <optional>
#include <vector>

#include "app_lib/lib/visual_records.hpp"
#include "app_lib/tray/state_images.hpp"

namespace app_lib::windows_taskbar_visuals {

using Pixels = std::vector<std::uint8_t>;

struct BadgeParams {
  bool red = false;  // attention: a plain red disc
  tray_state_images::Shape glyph;
  float opacity = 1.0f;
};
// None for the states without a badge (idle, working).
std::optional<BadgeParams> badge_params(lib::TrayVisualState state);

Pixels badge_pixels(const BadgeParams& badge, std::uint32_t size);

// The tile at width x height with the mark (`mark_width` x `mark_height` coverage bytes) and the
// badge, when there is one; empty for a zero size or an empty mark.
Pixels thumbnail_pixels(const tray_state_images::Mask& mark, std::uint32_t mark_width, std::uint32_t mark_height,
                        const std::optional<BadgeParams>& badge, std::uint32_t width, std::uint32_t height);

}  // namespace app_lib::windows_taskbar_visuals
