#include "app_lib/saved_recording_attachments.hpp"

#include <fstream>
#include <iterator>

#include "app_lib/lib/recording_folder.hpp"
#include "app_lib/screen_recording_files.hpp"
#include "base/text/base64.hpp"

namespace app_lib::saved_recording_attachments {

namespace fs = std::filesystem;

std::expected<nlohmann::ordered_json, std::string> read_recording_attachment(const fs::path& path) {
  std::error_code ec;
  if (fs::is_directory(path, ec)) return std::unexpected(std::string("Folders cannot be added"));
  const auto size = fs::file_size(path, ec);
  if (ec) return std::unexpected(std::string("Could not read the dropped file"));
  if (size > kMaxAttachmentBytes) return std::unexpected(std::string("Files must be 20 MB or smaller"));
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(std::string("Could not read the dropped file"));
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad() || bytes.size() > kMaxAttachmentBytes) return std::unexpected(std::string("Could not read the dropped file"));
  auto ext = path.extension().string();
  for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const std::string type = ext == ".mp4" ? "video/mp4" : "application/octet-stream";
  return nlohmann::ordered_json{{"name", lib::path_text(path.filename())},
                                {"contentType", type},
                                {"data", base::text::base64_encode(bytes)}};
}

std::expected<nlohmann::ordered_json, std::string> read_saved_screen_recording(const std::string& clip_id) {
  auto path = screen_recording_files::saved_recording_path(clip_id);
  if (!path) return std::unexpected(std::string(kUnavailable));
  return read_recording_attachment(*path);
}

}  // namespace app_lib::saved_recording_attachments
