#include "app_lib/companion_core/desktop_actions/params.hpp"

#include <limits>

#include "app_lib/companion_core/desktop_actions/params_read.hpp"

namespace app_lib::companion_core::desktop_actions {

namespace j = base::json;

std::string params_error(std::string_view message) { return std::string(kParamsPrefix) + std::string(message); }

void json_read(const j::Node& node, Usize& out) {
  out.value = j::read_unsigned(node, std::numeric_limits<std::uint64_t>::max(), "usize");
}
void json_write(j::Ordered& out, const Usize& value) { out = value.value; }

constexpr auto json_record(const SemanticTargetParams*) {
  using T = SemanticTargetParams;
  return j::record<T>("SemanticTargetParams", j::field<&T::snapshot_id>("snapshot_id"),
                      j::field<&T::element_id>("element_id"), j::field<&T::window_id>("window_id"))
      .deny_unknown_fields();
}
KORVEL_JSON_HOOKS(SemanticTargetParams)

constexpr auto json_record(const TargetParams*) {
  using T = TargetParams;
  return j::record<T>("Params", j::field<&T::semantic_target>("semantic_target")).deny_unknown_fields();
}
KORVEL_JSON_HOOKS(TargetParams)

constexpr auto json_record(const WindowParams*) {
  using T = WindowParams;
  return j::record<T>("Params", j::field<&T::window_id>("window_id")).deny_unknown_fields();
}
KORVEL_JSON_HOOKS(WindowParams)

constexpr auto json_record(const GlobalPoint*) {
  using T = GlobalPoint;
  return j::record<T>("GlobalPoint", j::field<&T::x>("x"), j::field<&T::y>("y")).deny_unknown_fields();
}
KORVEL_JSON_HOOKS(GlobalPoint)

j::Result<SemanticTargetParams> read_semantic_target(const j::Value& value) { return j::read<SemanticTargetParams>(value); }
j::Result<GlobalPoint> read_global_point(const j::Value& value) { return j::read<GlobalPoint>(value); }
j::Result<std::vector<GlobalPoint>> read_global_points(const j::Value& value) {
  return j::read<std::vector<GlobalPoint>>(value);
}
j::Result<TargetParams> parse_target_params(j::Value params) { return parse_params<TargetParams>(std::move(params)); }
j::Result<WindowParams> parse_window_params(j::Value params) { return parse_params<WindowParams>(std::move(params)); }

}  // namespace app_lib::companion_core::desktop_actions
