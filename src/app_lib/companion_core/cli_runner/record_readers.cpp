#include "app_lib/companion_core/cli_runner/record_readers.hpp"

#include <limits>

namespace app_lib::companion_core::cli_runner::record_readers {

namespace {

constexpr std::size_t kMaxReportText = 160;

// A text, or none for null or absent; false for any other type.
bool optional_text(const Value& object, std::string_view key, std::optional<std::string>& out) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

std::optional<std::int32_t> fits_i32(const Value& value) {
  if (value.is_number_unsigned()) {
    const auto v = value.get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) return std::nullopt;
    return static_cast<std::int32_t>(v);
  }
  if (value.is_number_integer()) {
    const auto v = value.get<std::int64_t>();
    if (v < std::numeric_limits<std::int32_t>::min() || v > std::numeric_limits<std::int32_t>::max()) return std::nullopt;
    return static_cast<std::int32_t>(v);
  }
  return std::nullopt;
}

}  // namespace

std::optional<ExpectedElement> read_expected_element(const Value& step) {
  if (!step.is_object()) return std::nullopt;
  auto it = step.find("expected_element");
  if (it == step.end() || !it->is_object()) return std::nullopt;
  ExpectedElement element;
  if (!optional_text(*it, "label", element.label) || !optional_text(*it, "role", element.role)) return std::nullopt;
  return element;
}

std::optional<std::pair<std::int32_t, std::int32_t>> read_expected_native_target(const Value& step) {
  if (!step.is_object()) return std::nullopt;
  auto it = step.find("_expected_native_target");
  if (it == step.end() || !it->is_array() || it->size() != 2) return std::nullopt;
  auto x = fits_i32((*it)[0]);
  auto y = fits_i32((*it)[1]);
  if (!x || !y) return std::nullopt;
  return std::pair(*x, *y);
}

void copy_report_scalar(Value& report, const Value& source, std::string_view key) {
  if (!source.is_object()) return;
  auto it = source.find(key);
  if (it == source.end()) return;
  const bool scalar = it->is_boolean() || it->is_number() ||
                      (it->is_string() && it->get_ref<const std::string&>().size() <= kMaxReportText);
  if (scalar) report[std::string(key)] = *it;
}

std::vector<Value> attach_step_ids(std::vector<std::pair<std::string, Value>> results) {
  std::vector<Value> out;
  out.reserve(results.size());
  for (auto& [step_id, result] : results) {
    if (result.is_object()) result["step_id"] = step_id;
    out.push_back(std::move(result));
  }
  return out;
}

std::vector<Value> verified_targets(const std::vector<Value>& results, std::string_view via) {
  std::vector<Value> out;
  for (const auto& result : results) {
    if (!result.is_object()) continue;
    auto status = result.find("status");
    auto route = result.find("via");
    auto target = result.find("target");
    if (status == result.end() || *status != "verified") continue;
    if (route == result.end() || !route->is_string() || route->get_ref<const std::string&>() != via) continue;
    if (target != result.end()) out.push_back(*target);
  }
  return out;
}

Value item_fields_without_type_and_id(const Value& item) {
  Value out = Value::object();
  if (!item.is_object()) return out;
  for (const auto& [key, value] : item.items()) {
    if (key != "type" && key != "id") out[key] = value;
  }
  return out;
}

}  // namespace app_lib::companion_core::cli_runner::record_readers
