#pragma once
// Records of other features written beside the browser settings, in their fixed JSON forms
// (compact, keys in this order): the voice input device entries of the device list and the
// linked-files store's links. (The Claude app shortcut setting has its writer with the command
// arguments.)
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace app_lib::companion_core::korvel_browser::records {

enum class DeviceKind : std::uint8_t { built_in = 0, wired = 1, bluetooth = 2, virtual_device = 3, other = 4 };
std::string_view text_form(DeviceKind kind);

struct VoiceInputDevice {
  std::string id;
  std::string name;
  DeviceKind kind = DeviceKind::other;
  bool is_system_default = false;
};
nlohmann::ordered_json to_json(const VoiceInputDevice& device);

struct Link {
  std::filesystem::path path;
  std::uint64_t linked_at = 0;
  std::optional<std::string> frame_id;
};
// "path contains invalid UTF-8 characters" for a path that is not valid Unicode.
std::expected<nlohmann::ordered_json, std::string> to_json(const Link& link);

// Compact JSON text.
std::string compact(const nlohmann::ordered_json& value);

}  // namespace app_lib::companion_core::korvel_browser::records
