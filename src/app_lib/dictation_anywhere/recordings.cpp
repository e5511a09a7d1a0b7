#include "app_lib/dictation_anywhere/recordings.hpp"

#include <nlohmann/json.hpp>

namespace app_lib::dictation_anywhere::recordings {

std::string append_recordings(std::string_view text, const std::vector<ScreenRecording>& clips,
                              const std::optional<std::string>& folder) {
  if (clips.empty() && !folder) return std::string(text);
  // Keys in alphabetical order: nlohmann::json keeps its members sorted.
  nlohmann::json block = nlohmann::json::object();
  nlohmann::json list = nlohmann::json::array();
  for (const auto& clip : clips)
    list.push_back({{"attention_session_id", clip.attention_session_id},
                    {"clip_id", clip.clip_id},
                    {"duration_ms", clip.duration_ms},
                    {"original_path", clip.original_path},
                    {"started_ms", clip.started_ms}});
  block["clips"] = std::move(list);
  if (folder) block["saving_folder"] = *folder;
  const std::string printed = block.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
  std::string escaped;
  escaped.reserve(printed.size());
  for (char c : printed) {
    if (c == '<') escaped += "\\u003c";
    else if (c == '>') escaped += "\\u003e";
    else escaped += c;
  }
  std::string out(text);
  if (!text.empty()) out += "\n\n";
  out += "Screen recordings (local file references):\noriginal_path identifies each saved MP4 on this computer.";
  if (folder)
    out += " Some clips may still be saving in saving_folder; this folder is a fallback, and their exact filenames are "
           "not yet available.";
  out += " The destination may also receive the original MP4 as a file attachment. A local path or preview does not "
         "confirm file acceptance or upload. Any accompanying previews are still images. started_ms is relative to "
         "attention_session_id; different sessions have different clocks. These references do not grant access or "
         "request that a folder be scanned.\n";
  out += escaped;
  return out;
}

}  // namespace app_lib::dictation_anywhere::recordings
