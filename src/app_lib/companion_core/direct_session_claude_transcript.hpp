#pragma once
// Where Claude Code keeps a session's transcript: the config folder, "projects", a folder named
// after the checkout's canonical path, and the session id with ".jsonl".
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace app_lib::companion_core::direct_session_claude_transcript {

// The folder with every link resolved, as UTF-8 text (invalid bytes replaced); the text as
// given when it cannot be resolved (missing folder, no access).
std::string canonical_folder(std::string_view folder);

// config / "projects" / project folder name of `folder` / (session id + ".jsonl"); none when the
// name would be longer than 200 bytes. Callers pass the canonical folder.
std::optional<std::filesystem::path> transcript_path(const std::filesystem::path& config_dir, std::string_view folder,
                                                     std::string_view session_id);

}  // namespace app_lib::companion_core::direct_session_claude_transcript
