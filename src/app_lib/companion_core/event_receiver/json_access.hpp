#pragma once
// Reading members of an outside JSON value without trusting its shape: a missing key, or a value
// of another type, reads as absent.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace app_lib::companion_core::event_receiver::json_access {

inline const nlohmann::json* member(const nlohmann::json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

inline bool has(const nlohmann::json& object, std::string_view key) { return member(object, key) != nullptr; }

inline const std::string* text(const nlohmann::json& object, std::string_view key) {
  const nlohmann::json* v = member(object, key);
  return v && v->is_string() ? &v->get_ref<const std::string&>() : nullptr;
}

inline bool text_is(const nlohmann::json& object, std::string_view key, std::string_view expected) {
  const std::string* t = text(object, key);
  return t && *t == expected;
}

inline bool non_empty_text(const nlohmann::json& object, std::string_view key) {
  const std::string* t = text(object, key);
  return t && !t->empty();
}

// A non-negative integer (never a float, whatever its value).
inline std::optional<std::uint64_t> count(const nlohmann::json* v) {
  if (!v) return std::nullopt;
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  if (v->is_number_integer() && v->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v->get<std::int64_t>());
  return std::nullopt;
}

inline nlohmann::json member_or_null(const nlohmann::json& object, std::string_view key) {
  const nlohmann::json* v = member(object, key);
  return v ? *v : nlohmann::json(nullptr);
}

}  // namespace app_lib::companion_core::event_receiver::json_access
