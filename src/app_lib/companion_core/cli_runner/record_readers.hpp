#pragma once
// Small readers and selectors that the local event receiver, presentation steps, desktop-action
// reports and the Codex item conversion apply to their own records. Pure functions on JSON values.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace app_lib::companion_core::cli_runner::record_readers {

using Value = nlohmann::json;

// The member `key` of an object; null when `v` is not an object or has no such member.
inline const Value* at(const Value& v, std::string_view key) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(key);
  return it == v.end() ? nullptr : &*it;
}
// The member `b` of the member `a`.
inline const Value* at(const Value& v, std::string_view a, std::string_view b) {
  const Value* first = at(v, a);
  return first ? at(*first, b) : nullptr;
}
// The text `v` holds; none when it is missing or not a text.
inline std::optional<std::string> text_at(const Value* v) {
  if (v && v->is_string()) return v->get<std::string>();
  return std::nullopt;
}

// The element a presentation step expects to act on.
struct ExpectedElement {
  std::optional<std::string> label;
  std::optional<std::string> role;
  bool operator==(const ExpectedElement&) const = default;
};

// The step's `expected_element`: an object whose `label` and `role` are texts, null or absent;
// any other shape gives no element at all.
std::optional<ExpectedElement> read_expected_element(const Value& step);
// The step's `_expected_native_target`: exactly two integers that fit 32 bits.
std::optional<std::pair<std::int32_t, std::int32_t>> read_expected_native_target(const Value& step);
// Copies `source[key]` into `report` when it is a boolean, a number or a text of at most 160
// bytes.
void copy_report_scalar(Value& report, const Value& source, std::string_view key);
// Each result object with its `step_id` set to its step's id.
std::vector<Value> attach_step_ids(std::vector<std::pair<std::string, Value>> results);
// The `target` of every result whose `status` is "verified" and whose `via` equals `via`.
std::vector<Value> verified_targets(const std::vector<Value>& results, std::string_view via);
// A Codex item's members other than `type` and `id`.
Value item_fields_without_type_and_id(const Value& item);

}  // namespace app_lib::companion_core::cli_runner::record_readers
