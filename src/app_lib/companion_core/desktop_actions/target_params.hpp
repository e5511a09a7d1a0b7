#pragma once
// What every desktop action's parameter reading shares: the error wrapper, the address of one
// element of a semantic snapshot, a global point, and the two one-field holders.
//
// Each action's params value is read by one function of the action's record (pointer_params.hpp,
// window_params.hpp, ...): the value in, the record or one error text out. Objects are read by key
// (members visited in ascending byte order, so the first fault reported is that of the
// alphabetically first member), arrays by position; enumerations from their name or a one-member
// object {"name": null}. Nothing is read from or done to the desktop while reading.
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/read.hpp"

namespace app_lib::companion_core::desktop_actions {

template <class T>
using Parsed = std::expected<T, std::string>;

inline constexpr std::string_view kToolParamsPrefix = "invalid desktop tool parameters: ";
// "invalid desktop tool parameters: <message>"
std::string tool_params_error(std::string_view message);

// The address of one element of a registered snapshot (refuses unknown keys). The ids are taken
// as given; whether they still name a live element is decided when the action runs.
struct SemanticTargetParams {
  std::string snapshot_id;
  std::string element_id;
  std::string window_id;
  bool operator==(const SemanticTargetParams&) const = default;
};
void json_read(const base::json::Node& node, SemanticTargetParams& out);
void json_write(base::json::Ordered& out, const SemanticTargetParams& value);

// A point in global desktop coordinates (refuses unknown keys); finiteness is checked by users.
struct GlobalPoint {
  double x = 0;
  double y = 0;
  bool operator==(const GlobalPoint&) const = default;
};
void json_read(const base::json::Node& node, GlobalPoint& out);
void json_write(base::json::Ordered& out, const GlobalPoint& value);

// The bare reader messages (no wrapper), for readers of enclosing values.
Parsed<SemanticTargetParams> read_semantic_target(const base::json::Value& value);
Parsed<GlobalPoint> read_global_point(const base::json::Value& value);
Parsed<std::vector<GlobalPoint>> read_global_points(const base::json::Value& value);

// The holder of actions that act on one element and need nothing else (record name "Params").
struct SemanticTargetHolder {
  SemanticTargetParams semantic_target;
};
// The holder of get_browser_connection (record name "Params").
struct WindowHolder {
  std::string window_id;
};
// Both answer the reader's bare message: their users replace it by their own text.
Parsed<SemanticTargetHolder> read_semantic_target_holder(const base::json::Value& params);
Parsed<WindowHolder> read_window_holder(const base::json::Value& params);

}  // namespace app_lib::companion_core::desktop_actions
