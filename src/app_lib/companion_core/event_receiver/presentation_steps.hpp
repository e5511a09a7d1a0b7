#pragma once
// The presentation request of /events as the core reads it: predicates that classify a request,
// the display a step is drawn on, the acknowledgement plan (one expectation per step), the
// request fingerprint, and the rewriting of a step's geometry once its element's or window's
// bounds are known. All work on the request's JSON value; none keeps state.
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "app_lib/companion_core/presentation_delivery/delivery_error.hpp"

namespace app_lib::companion_core::event_receiver {

// A last step of kind key, drag, click, hover, paste or scroll in a "presentation.sequence".
bool is_foreground_sequence(const nlohmann::json& request);
// The display of the last step of a foreground sequence.
std::optional<std::uint32_t> foreground_step_display(const nlohmann::json& request);
// Some step has the key `semantic_target`.
bool has_semantic_steps(const nlohmann::json& request);
// A foreground sequence whose semantic steps all name one window (pause/clear between them).
bool is_single_window_semantic_sequence(const nlohmann::json& request);
// A step of the sequence has global geometry without a display: its display must be looked up.
bool needs_global_display_lookup(const nlohmann::json& request);
// The step's anchor point in global coordinates when its display must be looked up.
bool capture_mapping(const nlohmann::json& step);

// Where a key or paste step without a semantic target types.
struct KeyboardTarget {
  std::optional<std::string> window_id;  // none: the system
};
std::optional<KeyboardTarget> keyboard_step_target(const nlohmann::json& step);

// The step's background option (none for point, highlight and draw), or "background must be a
// boolean".
std::expected<std::optional<bool>, std::string> validate_step_background(const nlohmann::json& step);

struct Bounds {
  double x = 0, y = 0, width = 0, height = 0;
};
// Puts the step's global_point at the centre of `bounds` (else its global_rect on them) on
// `display_id`; target_source "semantic_bounds". Changes made before a failure stay.
std::expected<void, std::string> validate_step_geometry(nlohmann::json& step, const Bounds& bounds,
                                                        std::uint32_t display_id);

std::optional<std::uint32_t> resolve_step_display(const nlohmann::json& request, const nlohmann::json& step);
std::optional<std::chrono::milliseconds> capture_freshness(const nlohmann::json& request, const nlohmann::json& step);
bool has_screenshot_fields(const nlohmann::json& step);

enum class RequestedAcknowledgement { Rendered, Completed };

struct ExpectedElement {
  std::optional<std::string> label;
  std::optional<std::string> role;
};

struct StepExpectation {
  std::string step_id;
  std::optional<std::string> native_action;
  std::optional<ExpectedElement> expected_element;
  std::optional<std::uint32_t> display_id;
  std::optional<std::chrono::milliseconds> capture_fresh_for;
  std::optional<std::pair<std::int32_t, std::uint32_t>> expected_native_target;
  bool display_unbound = false;
};

struct AcknowledgementPlan {
  std::string presentation_id;
  RequestedAcknowledgement requested = RequestedAcknowledgement::Rendered;
  std::vector<StepExpectation> steps;
};

// None for a request that asks for no acknowledgement; InvalidRequest for a malformed one.
std::expected<std::optional<AcknowledgementPlan>, presentation_delivery::PresentationDeliveryError>
build_acknowledgement_plan(const nlohmann::json& request);

// When the event is an object that already has `execution_id`, sets it to `execution_id`.
void replace_execution_id(nlohmann::json& event, const std::string& execution_id);

// SHA-256 (64 lower-case hex digits) of the request without its delivery options, as compact
// JSON with sorted keys. It is stored with receipts, so its form must not change.
std::string presentation_fingerprint(const nlohmann::json& request);

// Whether a foreground interaction's outcome calls for a capture of the screen afterwards.
bool needs_post_interaction_capture(const nlohmann::json* outcome);

}  // namespace app_lib::companion_core::event_receiver
