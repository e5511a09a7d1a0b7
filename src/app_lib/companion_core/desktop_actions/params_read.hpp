#pragma once
// The wrapped reading of a parameter record (include in .cpp files only: it pulls in the record
// toolkit).
#include "app_lib/companion_core/desktop_actions/params.hpp"
#include "base/json/record.hpp"

namespace app_lib::companion_core::desktop_actions {

// Reads record T from the action's params (taken over), wrapping the reader's message.
template <class T>
base::json::Result<T> parse_params(base::json::Value params) {
  const base::json::Value value = std::move(params);
  auto out = base::json::read<T>(value);
  if (!out) return std::unexpected(params_error(out.error()));
  return out;
}

}  // namespace app_lib::companion_core::desktop_actions
