#pragma once
// The per-display overlays as a set: choosing and changing the desktop owner, building the
// overlays of the current displays, and the owner's hand-over when its overlay closes.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app_lib/owner/owner.hpp"
#include "shell/app.hpp"

namespace app_lib::windows_overlay {

// (display id, is-main flag), in the order of the display list.
using OwnerCandidate = std::pair<std::uint32_t, bool>;

// Keeps the current owner while its display is listed; otherwise the first main display, else
// the display with the smallest id; none for an empty list.
std::optional<std::string> choose_owner_label(const owner::OwnerState& state,
                                              const std::vector<OwnerCandidate>& displays);

// Changes the owner. A label equal to the stored one changes nothing. Otherwise the epoch grows
// by one, every window gets "korvel://owner-changed" and, when the presentation delivery is
// managed, the stale-presentation task is spawned on it (the change does not wait for it).
void set_owner(owner::OwnerState& state, shell::App& app, const std::optional<std::string>& label);

// Chooses and sets the owner over all displays, then builds the overlay of every display that has
// none. Needs the owner state to be managed; without it nothing is built.
void build_overlays(shell::App& app);

// The overlay `label` is asked to close: when it is the owner, the owner passes to one of the
// other displays; when there is none the old label stays.
void on_overlay_close_requested(shell::App& app, std::string_view label);

}  // namespace app_lib::windows_overlay
