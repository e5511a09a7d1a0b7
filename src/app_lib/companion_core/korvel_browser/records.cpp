#include "app_lib/companion_core/korvel_browser/records.hpp"

#include "base/text/utf8.hpp"

namespace app_lib::companion_core::korvel_browser::records {

std::string_view text_form(DeviceKind kind) {
  switch (kind) {
    case DeviceKind::built_in: return "built_in";
    case DeviceKind::wired: return "wired";
    case DeviceKind::bluetooth: return "bluetooth";
    case DeviceKind::virtual_device: return "virtual";
    case DeviceKind::other: return "other";
  }
  return "other";
}

nlohmann::ordered_json to_json(const VoiceInputDevice& device) {
  nlohmann::ordered_json out;
  out["id"] = device.id;
  out["name"] = device.name;
  out["kind"] = std::string(text_form(device.kind));
  out["is_system_default"] = device.is_system_default;
  return out;
}

std::expected<nlohmann::ordered_json, std::string> to_json(const Link& link) {
  const std::string path = link.path.string();
  if (!base::text::is_valid_utf8(path)) return std::unexpected(std::string("path contains invalid UTF-8 characters"));
  nlohmann::ordered_json out;
  out["path"] = path;
  out["linked_at"] = link.linked_at;
  out["frame_id"] = link.frame_id ? nlohmann::ordered_json(*link.frame_id) : nullptr;
  return out;
}

std::string compact(const nlohmann::ordered_json& value) { return value.dump(); }

}  // namespace app_lib::companion_core::korvel_browser::records
