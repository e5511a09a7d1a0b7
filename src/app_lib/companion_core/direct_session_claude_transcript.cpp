#include "app_lib/companion_core/direct_session_claude_transcript.hpp"

#include <system_error>

#include "base/text/utf8.hpp"
#include "app_lib/companion_core/direct_session_claude_app_start.hpp"

namespace app_lib::companion_core::direct_session_claude_transcript {

std::string canonical_folder(std::string_view folder) {
  std::error_code ec;
  auto canonical = std::filesystem::canonical(std::filesystem::path(std::string(folder)), ec);
  if (ec) return std::string(folder);
  return base::text::decode_utf8_lossy(canonical.native());
}

std::optional<std::filesystem::path> transcript_path(const std::filesystem::path& config_dir, std::string_view folder,
                                                     std::string_view session_id) {
  auto name = direct_session_claude_app_start::project_folder_name(folder);
  if (!name) return std::nullopt;
  std::string file(session_id);
  file += ".jsonl";
  return config_dir / "projects" / *name / file;
}

}  // namespace app_lib::companion_core::direct_session_claude_transcript
