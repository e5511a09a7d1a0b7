#pragma once
// Internal to the desktop action records: the reading entry points and two field kinds the
// toolkit has no name for. Include in .cpp files only (it pulls in the record toolkit).
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "app_lib/companion_core/desktop_actions/target_params.hpp"
#include "base/json/record.hpp"

namespace app_lib::companion_core::desktop_actions {

// The record, or the reader's message behind `prefix`.
template <class T>
Parsed<T> read_params(const base::json::Value& params, std::string_view prefix = kToolParamsPrefix) {
  auto out = base::json::read<T>(params);
  if (!out) return std::unexpected(std::string(prefix) + out.error());
  return out;
}

// An unsigned integer field that the reader names "usize".
struct Usize {
  std::uint64_t value = 0;
  bool operator==(const Usize&) const = default;
};
inline void json_read(const base::json::Node& node, Usize& out) {
  out.value = base::json::read_unsigned(node, std::numeric_limits<std::uint64_t>::max(), "usize");
}
inline void json_write(base::json::Ordered& out, const Usize& value) { out = value.value; }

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
