#include "app_lib/saved_recording_attachments.hpp"

#include "app_lib/dropped_files/dropped_files.hpp"
#include "app_lib/screen_recording_files.hpp"

namespace app_lib::saved_recording_attachments {

namespace fs = std::filesystem;

// Read as a dropped file is, through a grant in a table of its own: the same limit, content types
// and texts, and no link followed.
std::expected<nlohmann::ordered_json, std::string> read_recording_attachment(const fs::path& path) {
  constexpr std::string_view kSource = "saved-recording";
  dropped_files::DroppedFiles grants;
  (void)grants.register_grants(std::string(kSource), {path});
  return dropped_files::read_dropped_grant(grants, std::string(kSource), path);
}

std::expected<nlohmann::ordered_json, std::string> read_saved_screen_recording(const std::string& clip_id) {
  auto path = screen_recording_files::saved_recording_path(clip_id);
  if (!path) return std::unexpected(std::string(kUnavailable));
  return read_recording_attachment(*path);
}

}  // namespace app_lib::saved_recording_attachments
