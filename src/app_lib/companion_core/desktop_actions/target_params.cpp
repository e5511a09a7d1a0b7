#include "app_lib/companion_core/desktop_actions/target_params.hpp"

#include "app_lib/companion_core/desktop_actions/reading.hpp"

namespace app_lib::companion_core::desktop_actions {

namespace j = base::json;

constexpr auto json_record(const SemanticTargetParams*) {
  using T = SemanticTargetParams;
  return j::record<T>("SemanticTargetParams", j::field<&T::snapshot_id>("snapshot_id"),
                      j::field<&T::element_id>("element_id"), j::field<&T::window_id>("window_id"))
      .deny_unknown_fields();
}
KORVEL_JSON_HOOKS(SemanticTargetParams)

constexpr auto json_record(const GlobalPoint*) {
  using T = GlobalPoint;
  return j::record<T>("GlobalPoint", j::field<&T::x>("x"), j::field<&T::y>("y")).deny_unknown_fields();
}
KORVEL_JSON_HOOKS(GlobalPoint)

constexpr auto json_record(const SemanticTargetHolder*) {
  using T = SemanticTargetHolder;
  return j::record<T>("Params", j::field<&T::semantic_target>("semantic_target")).deny_unknown_fields();
}

constexpr auto json_record(const WindowHolder*) {
  using T = WindowHolder;
  return j::record<T>("Params", j::field<&T::window_id>("window_id")).deny_unknown_fields();
}

std::string tool_params_error(std::string_view message) {
  std::string out(kToolParamsPrefix);
  out += message;
  return out;
}

Parsed<SemanticTargetParams> read_semantic_target(const j::Value& value) { return j::read<SemanticTargetParams>(value); }
Parsed<GlobalPoint> read_global_point(const j::Value& value) { return j::read<GlobalPoint>(value); }
Parsed<std::vector<GlobalPoint>> read_global_points(const j::Value& value) {
  return j::read<std::vector<GlobalPoint>>(value);
}
Parsed<SemanticTargetHolder> read_semantic_target_holder(const j::Value& params) {
  return j::read<SemanticTargetHolder>(params);
}
Parsed<WindowHolder> read_window_holder(const j::Value& params) { return j::read<WindowHolder>(params); }

}  // namespace app_lib::companion_core::desktop_actions
