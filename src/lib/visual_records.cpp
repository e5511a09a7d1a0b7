#include "lib/visual_records.hpp"

#include <cmath>

#include <fmt/format.h>

namespace app_lib::lib {
namespace records {

void fail(std::string message) { throw ReadFailure{std::move(message)}; }

void fail_type(const nlohmann::json& value, std::string_view expected) {
  fail(fmt::format("invalid type: {}, expected {}", shell::describe_json(value), expected));
}

double read_f64(const nlohmann::json& value) {
  if (!value.is_number()) fail_type(value, "f64");
  return value.get<double>();
}

bool read_bool(const nlohmann::json& value) {
  if (!value.is_boolean()) fail_type(value, "a boolean");
  return value.get<bool>();
}

std::string read_string(const nlohmann::json& value) {
  if (!value.is_string()) fail_type(value, "a string");
  return value.get<std::string>();
}

std::vector<double> read_f64_array(const nlohmann::json& value, std::size_t length) {
  std::string expected = fmt::format("an array of length {}", length);
  if (!value.is_array()) fail_type(value, expected);
  std::vector<double> out;
  for (std::size_t i = 0; i < length; ++i) {
    if (i >= value.size()) fail(fmt::format("invalid length {}, expected {}", i, expected));
    out.push_back(read_f64(value[i]));
  }
  if (value.size() > length) fail(fmt::format("invalid length {}, expected fewer elements in array", value.size()));
  return out;
}

void read_record(const nlohmann::json& value, std::string_view name, std::span<Field> fields) {
  if (value.is_object()) {
    std::vector<bool> seen(fields.size(), false);
    // Members in the value's own (ascending) key order, as the reader meets them.
    for (const auto& [key, member] : value.items()) {
      for (std::size_t i = 0; i < fields.size(); ++i) {
        if (fields[i].key != key) continue;
        seen[i] = true;
        fields[i].read(member);
        break;
      }
    }
    for (std::size_t i = 0; i < fields.size(); ++i)
      if (!seen[i] && fields[i].required) fail(fmt::format("missing field `{}`", fields[i].key));
    return;
  }
  if (value.is_array()) {
    std::string expected = fmt::format("struct {} with {} elements", name, fields.size());
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (i >= value.size()) {
        if (fields[i].default_in_array) continue;
        fail(fmt::format("invalid length {}, expected {}", i, expected));
      }
      fields[i].read(value[i]);
    }
    if (value.size() > fields.size())
      fail(fmt::format("invalid length {}, expected fewer elements in array", value.size()));
    return;
  }
  fail_type(value, fmt::format("struct {}", name));
}

nlohmann::ordered_json f64(double value) {
  if (!std::isfinite(value)) return nullptr;
  return value;
}

}  // namespace records

namespace {

using records::Field;

MorphFrom read_morph_from(const nlohmann::json& v) {
  MorphFrom m;
  Field fields[] = {
      {"x", true, false, [&](const nlohmann::json& j) { m.x = records::read_f64(j); }},
      {"y", true, false, [&](const nlohmann::json& j) { m.y = records::read_f64(j); }},
      {"width", true, false, [&](const nlohmann::json& j) { m.width = records::read_f64(j); }},
      {"height", true, false, [&](const nlohmann::json& j) { m.height = records::read_f64(j); }},
      {"cornerRadius", true, false, [&](const nlohmann::json& j) { m.corner_radius = records::read_f64(j); }},
  };
  records::read_record(v, "MorphFrom", fields);
  return m;
}

MorphTo read_morph_to(const nlohmann::json& v) {
  MorphTo m;
  Field fields[] = {
      {"x", true, false, [&](const nlohmann::json& j) { m.x = records::read_f64(j); }},
      {"y", true, false, [&](const nlohmann::json& j) { m.y = records::read_f64(j); }},
      {"width", true, false, [&](const nlohmann::json& j) { m.width = records::read_f64(j); }},
      {"height", true, false, [&](const nlohmann::json& j) { m.height = records::read_f64(j); }},
  };
  records::read_record(v, "MorphTo", fields);
  return m;
}

NativeGlassMorph read_morph(const nlohmann::json& v) {
  NativeGlassMorph m;
  Field fields[] = {
      {"id", true, false, [&](const nlohmann::json& j) { m.id = records::read_string(j); }},
      {"from", false, false,
       [&](const nlohmann::json& j) {
         if (!j.is_null()) m.from = read_morph_from(j);
       }},
      {"to", false, false,
       [&](const nlohmann::json& j) {
         if (!j.is_null()) m.to = read_morph_to(j);
       }},
      {"startedAt", true, false, [&](const nlohmann::json& j) { m.started_at = records::read_f64(j); }},
      {"startOnApply", false, true, [&](const nlohmann::json& j) { m.start_on_apply = records::read_bool(j); }},
      {"durationMs", true, false, [&](const nlohmann::json& j) { m.duration_ms = records::read_f64(j); }},
      {"bezier", true, false,
       [&](const nlohmann::json& j) {
         auto b = records::read_f64_array(j, 4);
         std::copy(b.begin(), b.end(), m.bezier.begin());
       }},
  };
  records::read_record(v, "NativeGlassMorph", fields);
  return m;
}

NativeGlassRect read_rect(const nlohmann::json& v) {
  NativeGlassRect r;
  Field fields[] = {
      {"x", true, false, [&](const nlohmann::json& j) { r.x = records::read_f64(j); }},
      {"y", true, false, [&](const nlohmann::json& j) { r.y = records::read_f64(j); }},
      {"width", true, false, [&](const nlohmann::json& j) { r.width = records::read_f64(j); }},
      {"height", true, false, [&](const nlohmann::json& j) { r.height = records::read_f64(j); }},
      {"cornerRadius", false, false,
       [&](const nlohmann::json& j) {
         if (!j.is_null()) r.corner_radius = records::read_f64(j);
       }},
      {"morph", false, false,
       [&](const nlohmann::json& j) {
         if (!j.is_null()) r.morph = read_morph(j);
       }},
  };
  records::read_record(v, "NativeGlassRect", fields);
  return r;
}

constexpr std::array<std::string_view, 8> kTrayStateNames = {"idle", "working", "listening", "sending",
                                                             "speaking", "live", "dormant", "attention"};

std::string unknown_tray_state(std::string_view name) {
  std::string list;
  for (std::size_t i = 0; i < kTrayStateNames.size(); ++i) {
    if (i) list += ", ";
    list += fmt::format("`{}`", kTrayStateNames[i]);
  }
  return fmt::format("unknown variant `{}`, expected one of {}", name, list);
}

std::optional<TrayVisualState> tray_state_named(std::string_view name) {
  for (std::size_t i = 0; i < kTrayStateNames.size(); ++i)
    if (kTrayStateNames[i] == name) return static_cast<TrayVisualState>(i);
  return std::nullopt;
}

}  // namespace

std::expected<NativeGlassRect, std::string> read_native_glass_rect(const nlohmann::json& value) {
  return records::run<NativeGlassRect>([&] { return read_rect(value); });
}

std::expected<NativeGlassMorph, std::string> read_native_glass_morph(const nlohmann::json& value) {
  return records::run<NativeGlassMorph>([&] { return read_morph(value); });
}

std::optional<AnimationField> animation_field_from_str(std::string_view key) {
  static constexpr std::array<std::pair<std::string_view, AnimationField>, 7> table = {{
      {"id", AnimationField::Id},
      {"from", AnimationField::From},
      {"to", AnimationField::To},
      {"startedAt", AnimationField::StartedAt},
      {"startOnApply", AnimationField::StartOnApply},
      {"durationMs", AnimationField::DurationMs},
      {"bezier", AnimationField::Bezier},
  }};
  for (const auto& [name, field] : table)
    if (name == key) return field;
  return std::nullopt;
}

nlohmann::ordered_json native_glass_unsupported() {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["mode"] = "unsupported";
  out["surfaceCount"] = 0;
  out["morphs"] = false;
  out["morphStartReceipts"] = false;
  return out;
}

void set_native_glass_rects(shell::Invoke call) {
  constexpr std::string_view command = "set_native_glass_rects";
  auto reject = [&](std::string_view key, const std::string& detail) {
    call.responder.reject(shell::invalid_args_text(command, key, detail));
  };
  auto rects = shell::required_arg(call.body, command, "rects");
  if (!rects) {
    call.responder.reject(rects.error());
    return;
  }
  auto read = records::run<std::vector<NativeGlassRect>>([&] {
    if (!rects->is_array()) records::fail_type(*rects, "a sequence");
    std::vector<NativeGlassRect> out;
    for (const auto& r : *rects) out.push_back(read_rect(r));
    return out;
  });
  if (!read) return reject("rects", read.error());
  if (auto appearance = shell::optional_string_arg(call.body, command, "appearance"); !appearance) {
    call.responder.reject(appearance.error());
    return;
  }
  for (std::string_view key : {"materialAlpha", "viewportWidth", "viewportHeight"}) {
    auto v = shell::optional_arg(call.body, command, key);
    if (!v) {
      call.responder.reject(v.error());
      return;
    }
    if (*v) {
      auto number = records::run<double>([&] { return records::read_f64(**v); });
      if (!number) return reject(key, number.error());
    }
  }
  if (auto trace = shell::optional_string_arg(call.body, command, "traceId"); !trace) {
    call.responder.reject(trace.error());
    return;
  }
  // No native glass here: the rectangles are dropped without touching the window.
  call.responder.resolve(native_glass_unsupported());
}

std::string_view tray_visual_state_name(TrayVisualState state) {
  return kTrayStateNames[static_cast<std::size_t>(state)];
}

std::expected<TrayVisualState, std::string> read_tray_visual_state(const nlohmann::json& value) {
  if (value.is_string()) {
    const auto& name = value.get_ref<const std::string&>();
    if (auto state = tray_state_named(name)) return *state;
    return std::unexpected(unknown_tray_state(name));
  }
  if (value.is_object()) {
    if (value.size() != 1) return std::unexpected(std::string("invalid value: map, expected map with a single key"));
    auto it = value.begin();
    const std::string& name = it.key();
    const nlohmann::json& payload = it.value();
    auto state = tray_state_named(name);
    if (!state) return std::unexpected(unknown_tray_state(name));
    if (!payload.is_null())
      return std::unexpected(fmt::format("invalid type: {}, expected unit", shell::describe_json(payload)));
    return *state;
  }
  return std::unexpected(fmt::format("invalid type: {}, expected string or map", shell::describe_json(value)));
}

nlohmann::ordered_json tray_rect_json(const TrayRect& rect) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["displayId"] = rect.display_id;
  out["x"] = records::f64(rect.x);
  out["y"] = records::f64(rect.y);
  out["width"] = records::f64(rect.width);
  out["height"] = records::f64(rect.height);
  return out;
}

std::string serialize_optional_tray_rect(const std::optional<TrayRect>& rect) {
  return rect ? tray_rect_json(*rect).dump() : std::string("null");
}

std::string serialize_optional_cursor_control(const std::optional<nlohmann::ordered_json>& record) {
  return record ? record->dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) : std::string("null");
}

}  // namespace app_lib::lib
