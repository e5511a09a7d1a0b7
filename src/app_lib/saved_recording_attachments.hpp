#pragma once
// A saved screen recording read back as an attachment: {name, contentType, data (base64)}, under
// the same rules as a file dropped on the window (no folders, no links, at most 20 MiB, the same
// content types and texts).
#include <expected>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

namespace app_lib::saved_recording_attachments {

inline constexpr std::string_view kUnavailable = "The saved recording is unavailable. Attach its MP4 file again.";
inline constexpr std::string_view kReadFailed = "Could not read the saved recording";
inline constexpr std::uintmax_t kMaxAttachmentBytes = 20u << 20;

// Blocking. A path that names no regular file (missing, a link) gives the text of a grant that was
// never made: "Drop this file onto the input again to attach it".
std::expected<nlohmann::ordered_json, std::string> read_recording_attachment(const std::filesystem::path& path);

// The body of "read_saved_screen_recording": the registry's file for the clip, read. Blocking.
std::expected<nlohmann::ordered_json, std::string> read_saved_screen_recording(const std::string& clip_id);

}  // namespace app_lib::saved_recording_attachments
