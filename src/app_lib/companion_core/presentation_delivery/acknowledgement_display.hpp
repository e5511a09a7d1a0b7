#pragma once
// The sender check of the overlays' answers: an answer about display n must come from the
// overlay window of display n ("display-<n>") and carry the current owner epoch.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "shell/app.hpp"

namespace app_lib::companion_core::presentation_delivery {

// The display number of an overlay label: "display-", an optional "+", decimal digits that fit
// in 32 bits; none for any other label.
std::optional<std::uint32_t> overlay_display_number(std::string_view label);

// The owner epoch of the application (0 without an owner state).
std::uint64_t current_owner_epoch(const shell::App& app);
// Whether the window is the current owner window (every window is, without an owner state).
bool is_owner_window(const shell::App& app, std::string_view window_label);

// Whether the sender is the current desktop owner, or "presentation acknowledgement came from the
// wrong display" / "presentation acknowledgement has a stale owner epoch" (the epoch is 0 when
// the application keeps no owner state).
std::expected<bool, std::string> verify_acknowledgement_display(const shell::App& app, std::string_view window_label,
                                                                std::uint32_t display_id, std::uint64_t owner_epoch);

}  // namespace app_lib::companion_core::presentation_delivery
