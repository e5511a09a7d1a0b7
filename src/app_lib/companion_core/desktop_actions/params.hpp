#pragma once
// Reading the `params` of a desktop action into its parameter record, and the small records many
// actions share: the address of one snapshot element, the two one-field holders and a global point.
//
// Every record reads from an object (members examined in ascending byte order of their keys, the
// first fault ends the reading, then the first absent required field in field order) or from an
// array of its fields in field order, with the toolkit's texts (base/json/record.hpp). A failed
// reading answers "invalid desktop tool parameters: " and the reader's message. Records declare
// their optional fields `defaulted` so that an array may stop before them.
//
// Readers are pure functions of the value they are given (safe from any thread).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/read.hpp"

namespace app_lib::companion_core::desktop_actions {

inline constexpr std::string_view kParamsPrefix = "invalid desktop tool parameters: ";

// The wrapper around a reader's message.
std::string params_error(std::string_view message);

// An integer of the platform's size width: named "usize" in the reader's messages.
struct Usize {
  std::uint64_t value = 0;
  constexpr Usize() = default;
  constexpr explicit Usize(std::uint64_t v) : value(v) {}
  constexpr operator std::uint64_t() const { return value; }
  friend bool operator==(const Usize&, const Usize&) = default;
};
void json_read(const base::json::Node& node, Usize& out);
void json_write(base::json::Ordered& out, const Usize& value);

// The address of one element of a registered snapshot.
struct SemanticTargetParams {
  std::string snapshot_id;
  std::string element_id;
  std::string window_id;
  friend bool operator==(const SemanticTargetParams&, const SemanticTargetParams&) = default;
};
void json_read(const base::json::Node& node, SemanticTargetParams& out);
void json_write(base::json::Ordered& out, const SemanticTargetParams& value);

// The parameters of an action on one snapshot element that needs nothing else.
struct TargetParams {
  SemanticTargetParams semantic_target;
  friend bool operator==(const TargetParams&, const TargetParams&) = default;
};
void json_read(const base::json::Node& node, TargetParams& out);
void json_write(base::json::Ordered& out, const TargetParams& value);

// The parameters of an action on one window (its record name is "Params" too).
struct WindowParams {
  std::string window_id;
  friend bool operator==(const WindowParams&, const WindowParams&) = default;
};
void json_read(const base::json::Node& node, WindowParams& out);
void json_write(base::json::Ordered& out, const WindowParams& value);

struct GlobalPoint {
  double x = 0;
  double y = 0;
  friend bool operator==(const GlobalPoint&, const GlobalPoint&) = default;
};
void json_read(const base::json::Node& node, GlobalPoint& out);
void json_write(base::json::Ordered& out, const GlobalPoint& value);

// The shared records read alone: the bare reader message on failure.
base::json::Result<SemanticTargetParams> read_semantic_target(const base::json::Value& value);
base::json::Result<GlobalPoint> read_global_point(const base::json::Value& value);
base::json::Result<std::vector<GlobalPoint>> read_global_points(const base::json::Value& value);
// The semantic-target holder and the window holder, wrapped.
base::json::Result<TargetParams> parse_target_params(base::json::Value params);
base::json::Result<WindowParams> parse_window_params(base::json::Value params);

}  // namespace app_lib::companion_core::desktop_actions
