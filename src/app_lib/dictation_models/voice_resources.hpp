#pragma once
// The installed voice resources: the "agent-voice" folder of the resources beside the program.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace app_lib::dictation_models {

// The given resources folder joined with "agent-voice"; without one, "The installed voice
// resources are unavailable".
std::expected<std::filesystem::path, std::string> agent_voice_resources_dir(
    const std::optional<std::filesystem::path>& resources);
// The same for the resources folder beside the running executable.
std::expected<std::filesystem::path, std::string> agent_voice_resources_dir();

}  // namespace app_lib::dictation_models
