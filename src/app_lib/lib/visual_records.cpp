#include "app_lib/lib/visual_records.hpp"

#include <cmath>

#include <fmt/format.h>

#include "base/json/record.hpp"

namespace app_lib::lib {

namespace j = base::json;

constexpr auto json_record(const MorphFrom*) {
  using T = MorphFrom;
  return j::record<T>("MorphFrom", j::field<&T::x>("x"), j::field<&T::y>("y"), j::field<&T::width>("width"),
                      j::field<&T::height>("height"), j::field<&T::corner_radius>("cornerRadius"));
}

constexpr auto json_record(const MorphTo*) {
  using T = MorphTo;
  return j::record<T>("MorphTo", j::field<&T::x>("x"), j::field<&T::y>("y"), j::field<&T::width>("width"),
                      j::field<&T::height>("height"));
}

constexpr auto json_record(const NativeGlassMorph*) {
  using T = NativeGlassMorph;
  return j::record<T>("NativeGlassMorph", j::field<&T::id>("id"), j::field<&T::from>("from"), j::field<&T::to>("to"),
                      j::field<&T::started_at>("startedAt"), j::field<&T::start_on_apply>("startOnApply", j::defaulted),
                      j::field<&T::duration_ms>("durationMs"), j::field<&T::bezier>("bezier"));
}

constexpr auto json_record(const NativeGlassRect*) {
  using T = NativeGlassRect;
  return j::record<T>("NativeGlassRect", j::field<&T::x>("x"), j::field<&T::y>("y"), j::field<&T::width>("width"),
                      j::field<&T::height>("height"), j::field<&T::corner_radius>("cornerRadius"),
                      j::field<&T::morph>("morph"));
}

constexpr auto json_record(const PanelRect*) {
  using T = PanelRect;
  return j::record<T>("PanelRect", j::field<&T::x>("x"), j::field<&T::y>("y"), j::field<&T::width>("width"),
                      j::field<&T::height>("height"));
}

constexpr auto json_record(const PanelReady*) {
  using T = PanelReady;
  return j::record<T>("PanelReady", j::field<&T::request_id>("requestId"), j::field<&T::display_id>("displayId"),
                      j::field<&T::rect>("rect"));
}

constexpr auto json_choices(const TrayVisualState*) {
  return j::choices("idle", "working", "listening", "sending", "speaking", "live", "dormant", "attention");
}

namespace {

// A command argument from the call's JSON (a call with raw bytes fails with the bridge's text).
template <class T>
std::expected<T, std::string> arg(const shell::InvokeBody& body, std::string_view command, std::string_view key) {
  if (const auto* v = std::get_if<nlohmann::json>(&body)) return j::read_arg<T>(*v, command, key);
  return std::unexpected(shell::required_arg(body, command, key).error());
}

}  // namespace

nlohmann::ordered_json f64_json(double value) {
  if (!std::isfinite(value)) return nullptr;
  return value;
}

std::expected<NativeGlassRect, std::string> read_native_glass_rect(const nlohmann::json& value) {
  return j::read<NativeGlassRect>(value);
}

std::expected<NativeGlassMorph, std::string> read_native_glass_morph(const nlohmann::json& value) {
  return j::read<NativeGlassMorph>(value);
}

std::optional<AnimationField> animation_field_from_str(std::string_view key) {
  static constexpr std::array<std::pair<std::string_view, AnimationField>, 7> table = {{
      {"id", AnimationField::Id},
      {"from", AnimationField::From},
      {"to", AnimationField::To},
      {"startedAt", AnimationField::StartedAt},
      {"startOnApply", AnimationField::StartOnApply},
      {"durationMs", AnimationField::DurationMs},
      {"bezier", AnimationField::Bezier},
  }};
  for (const auto& [name, field] : table)
    if (name == key) return field;
  return std::nullopt;
}

nlohmann::ordered_json native_glass_unsupported() {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["mode"] = "unsupported";
  out["surfaceCount"] = 0;
  out["morphs"] = false;
  out["morphStartReceipts"] = false;
  return out;
}

void set_native_glass_rects(shell::Invoke call) {
  constexpr std::string_view command = "set_native_glass_rects";
  // Every argument is read and checked, in the command's order, then dropped: no native glass here.
  auto fail = [&](const std::string& error) { call.responder.reject(error); };
  if (auto v = arg<std::vector<NativeGlassRect>>(call.body, command, "rects"); !v) return fail(v.error());
  if (auto v = arg<std::optional<std::string>>(call.body, command, "appearance"); !v) return fail(v.error());
  if (auto v = arg<std::optional<double>>(call.body, command, "materialAlpha"); !v) return fail(v.error());
  if (auto v = arg<std::optional<double>>(call.body, command, "viewportWidth"); !v) return fail(v.error());
  if (auto v = arg<std::optional<double>>(call.body, command, "viewportHeight"); !v) return fail(v.error());
  if (auto v = arg<std::optional<std::string>>(call.body, command, "traceId"); !v) return fail(v.error());
  call.responder.resolve(native_glass_unsupported());
}

std::string_view tray_visual_state_name(TrayVisualState state) {
  static constexpr auto names = json_choices(static_cast<const TrayVisualState*>(nullptr));
  return names[static_cast<std::size_t>(state)];
}

std::expected<TrayVisualState, std::string> read_tray_visual_state(const nlohmann::json& value) {
  return j::read<TrayVisualState>(value);
}

nlohmann::ordered_json tray_rect_json(const TrayRect& rect) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["displayId"] = rect.display_id;
  out["x"] = f64_json(rect.x);
  out["y"] = f64_json(rect.y);
  out["width"] = f64_json(rect.width);
  out["height"] = f64_json(rect.height);
  return out;
}

std::string serialize_optional_tray_rect(const std::optional<TrayRect>& rect) {
  return rect ? tray_rect_json(*rect).dump() : std::string("null");
}

std::string serialize_optional_cursor_control(const std::optional<nlohmann::ordered_json>& record) {
  return record ? record->dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) : std::string("null");
}

std::expected<PanelReady, std::string> read_panel_ready(const nlohmann::json& value) {
  return j::read<PanelReady>(value);
}

bool panel_ready_confirms(const nlohmann::json& payload, std::string_view request_id, std::uint32_t display_id) {
  auto ready = read_panel_ready(payload);
  if (!ready || ready->request_id != request_id || ready->display_id != display_id) return false;
  const auto& r = ready->rect;
  return std::isfinite(r.x) && std::isfinite(r.y) && std::isfinite(r.width) && std::isfinite(r.height) &&
         r.width > 0 && r.height > 0;
}

}  // namespace app_lib::lib
