#pragma once
// The records the first-run card commands hand back to the web UI, the paint geometry that
// presentation acknowledgements carry, and the bodies of the card commands.
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "app_lib/first_run_geometry.hpp"
#include "app_lib/first_run_rehearsal.hpp"
#include "shell/app.hpp"

namespace app_lib::lib {

using first_run_geometry::CardRect;
using FirstRunCardWindow = first_run_geometry::CardWindow;
using CardWindowOrigin = first_run_geometry::LogicalPosition;

struct FirstRunRehearsalContext {
  std::uint64_t revision = 0;
  bool enabled = false;
  std::uint64_t generation = 0;
  std::uint64_t dismissed = 0;
  bool brand_completed = false;
  std::optional<std::uint32_t> account_display_id;
  bool review_requested = false;
  std::optional<std::uint32_t> review_display_id;
  bool review_error = false;
  std::uint64_t review_attempt = 0;
};

// `enabled` is derived: the generation is not 0.
FirstRunRehearsalContext rehearsal_context(const first_run_rehearsal::RehearsalValues& values);

struct PaintGeometry {
  std::array<double, 4> target{};
  std::array<double, 2> window_origin{};
  std::array<double, 2> viewport{};
  std::array<double, 4> painted{};
  bool operator==(const PaintGeometry&) const = default;
};

// {bounded, displayId, card {x, y, width, height}, viewportX, viewportY, viewportWidth, viewportHeight}
nlohmann::ordered_json first_run_card_window_json(const FirstRunCardWindow& record);
std::string serialize_first_run_card_window(const FirstRunCardWindow& record);
// {x, y}, or null.
nlohmann::ordered_json card_window_origin_json(const std::optional<CardWindowOrigin>& origin);
std::string serialize_card_window_origin(const std::optional<CardWindowOrigin>& origin);
// {revision, enabled, generation, dismissed, brandCompleted, accountDisplayId, reviewRequested,
// reviewDisplayId, reviewError, reviewAttempt}
nlohmann::ordered_json rehearsal_context_json(const FirstRunRehearsalContext& context);
std::string serialize_rehearsal_context(const FirstRunRehearsalContext& context);
// {target, windowOrigin, viewport, painted}: the numbers in the order received.
nlohmann::ordered_json paint_geometry_json(const PaintGeometry& geometry);
std::string serialize_paint_geometry(const PaintGeometry& geometry);

// Readers: an object by key or an array of the fields in order ("struct CardRect",
// "struct PaintGeometry").
std::expected<CardRect, std::string> read_card_rect(const nlohmann::json& value);
std::expected<PaintGeometry, std::string> read_paint_geometry(const nlohmann::json& value);

// ---- commands ----

// "set_first_run_card_window" {card?: CardRect, prepareOnly: boolean} -> FirstRunCardWindow.
void set_first_run_card_window(shell::Invoke call);
// "move_first_run_card_window" {x: number, y: number} -> null; the setup window only, each step
// finite and at most 20 in absolute value.
void move_first_run_card_window(shell::Invoke call);
// "first_run_card_window_origin" {} -> {x, y} or null; the setup window only.
void first_run_card_window_origin(shell::Invoke call);
// "first_run_rehearsal_context" {} -> FirstRunRehearsalContext.
void first_run_rehearsal_context(shell::Invoke call);

}  // namespace app_lib::lib
