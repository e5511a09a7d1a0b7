#pragma once
// Visual records that cross between pages and the core: native-glass rectangles and their
// morphs, the tray icon's visual state and the tray geometry answers. This platform has no
// native glass: `set_native_glass_rects` reads and checks its arguments and answers
// "unsupported".
//
// Records are read with the program's reader rules: from a JSON object (by key; unknown keys
// ignored) or from an array of the fields in declaration order.
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/app.hpp"

namespace app_lib::lib {

// Writes a 64-bit float; a value that is not finite as null.
nlohmann::ordered_json f64_json(double value);

struct MorphFrom {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  double corner_radius = 0;
  bool operator==(const MorphFrom&) const = default;
};

struct MorphTo {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  bool operator==(const MorphTo&) const = default;
};

struct NativeGlassMorph {
  std::string id;
  std::optional<MorphFrom> from;
  std::optional<MorphTo> to;
  double started_at = 0;
  bool start_on_apply = false;
  double duration_ms = 0;
  std::array<double, 4> bezier{};
  bool operator==(const NativeGlassMorph&) const = default;
};

struct NativeGlassRect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  std::optional<double> corner_radius;
  std::optional<NativeGlassMorph> morph;
  bool operator==(const NativeGlassRect&) const = default;
};

std::expected<NativeGlassRect, std::string> read_native_glass_rect(const nlohmann::json& value);
std::expected<NativeGlassMorph, std::string> read_native_glass_morph(const nlohmann::json& value);

// The morph's keys, matched exactly: "id", "from", "to", "startedAt", "startOnApply",
// "durationMs", "bezier"; none for any other key.
enum class AnimationField { Id, From, To, StartedAt, StartOnApply, DurationMs, Bezier };
std::optional<AnimationField> animation_field_from_str(std::string_view key);

// {"mode": "unsupported", "surfaceCount": 0, "morphs": false, "morphStartReceipts": false}
nlohmann::ordered_json native_glass_unsupported();

// "set_native_glass_rects" {rects, appearance?, materialAlpha?, viewportWidth?, viewportHeight?,
// traceId?} -> the "unsupported" object; a malformed argument fails the call.
void set_native_glass_rects(shell::Invoke call);

enum class TrayVisualState { Idle, Working, Listening, Sending, Speaking, Live, Dormant, Attention };
std::string_view tray_visual_state_name(TrayVisualState state);
// A name from a string, or an object with exactly one key naming the state (its value null).
std::expected<TrayVisualState, std::string> read_tray_visual_state(const nlohmann::json& value);

struct TrayRect {
  std::uint32_t display_id = 0;
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  bool operator==(const TrayRect&) const = default;
};

nlohmann::ordered_json tray_rect_json(const TrayRect& rect);  // {displayId, x, y, width, height}

// The page's confirmation that it drew the tray panel ("onboarding-tray-panel-ready"): an object
// or an array of the fields in order ("struct PanelReady", "struct PanelRect").
struct PanelRect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  bool operator==(const PanelRect&) const = default;
};
struct PanelReady {
  std::string request_id;
  std::uint32_t display_id = 0;
  PanelRect rect;
  bool operator==(const PanelReady&) const = default;
};
std::expected<PanelReady, std::string> read_panel_ready(const nlohmann::json& value);
// True when the payload is a well-formed PanelReady for exactly this request and display whose
// rectangle is finite with a width and height above 0; any other payload confirms nothing.
bool panel_ready_confirms(const nlohmann::json& payload, std::string_view request_id, std::uint32_t display_id);
// The answer of the tray geometry commands: the rectangle, or null.
std::string serialize_optional_tray_rect(const std::optional<TrayRect>& rect);
// The answer of `cursor_control_snapshot`: the record as its writer made it, or null.
std::string serialize_optional_cursor_control(const std::optional<nlohmann::ordered_json>& record);

}  // namespace app_lib::lib
