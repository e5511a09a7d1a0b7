#pragma once
// Internal to the desktop action records: reading with an action's own wrapper, and a field kind
// the toolkit has no name for. Include in .cpp files only (it pulls in the record toolkit).
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "app_lib/companion_core/desktop_actions/params.hpp"
#include "base/json/record.hpp"

namespace app_lib::companion_core::desktop_actions {

// The record, or the reader's message behind `prefix` (the common wrapper unless an action has its
// own).
template <class T>
base::json::Result<T> read_params(const base::json::Value& params, std::string_view prefix = kParamsPrefix) {
  auto out = base::json::read<T>(params);
  if (!out) return std::unexpected(std::string(prefix) + out.error());
  return out;
}

// A field that may be absent but, when present, must hold its kind: null is refused. Declare it
// `defaulted`; absent leaves it none.
template <class T>
struct Present {
  std::optional<T> value;
  bool operator==(const Present&) const = default;
};
template <class T>
void json_read(const base::json::Node& node, Present<T>& out) {
  base::json::read_value(node, out.value.emplace());
}
template <class T>
void json_write(base::json::Ordered& out, const Present<T>& value) {
  if (value.value) {
    base::json::write_value(out, *value.value);
  } else {
    out = nullptr;
  }
}

}  // namespace app_lib::companion_core::desktop_actions
