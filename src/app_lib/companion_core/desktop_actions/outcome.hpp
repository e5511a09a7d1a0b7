#pragma once
// The parameters of route_outcome: the outcome an agent wants on one snapshot element. One object
// whose member "outcome" names the variant and whose other members are its fields (or an array:
// the name, then the fields). Every variant and its target refuse unknown keys.
#include <cstdint>
#include <string>
#include <variant>

#include "app_lib/companion_core/desktop_actions/params.hpp"

namespace app_lib::companion_core::desktop_actions {

// The same address as SemanticTargetParams, under its own record name.
struct Target {
  std::string snapshot_id;
  std::string element_id;
  std::string window_id;
  bool operator==(const Target&) const = default;
};

enum class Direction : std::uint8_t { up, down, left, right };
enum class ScrollAmount : std::uint8_t { line, page, edge, into_view };

struct PressControl {
  Target target;
  bool background = false;
  bool operator==(const PressControl&) const = default;
};
struct ShowMenu {
  Target target;
  bool background = false;
  bool operator==(const ShowMenu&) const = default;
};
struct InsertText {
  Target target;
  std::string text;
  bool replace = false;
  bool background = false;
  bool operator==(const InsertText&) const = default;
};
struct Scroll {
  Target target;
  Direction direction = Direction::down;
  ScrollAmount amount = ScrollAmount::line;
  bool background = false;
  bool operator==(const Scroll&) const = default;
};

using Outcome = std::variant<PressControl, ShowMenu, InsertText, Scroll>;

// The outcome or "invalid desktop tool parameters: <reader message>".
base::json::Result<Outcome> parse_outcome(const base::json::Value& params);

}  // namespace app_lib::companion_core::desktop_actions
