#include "app_lib/dictation_models/voice_resources.hpp"

#include "app_lib/lib/system_services.hpp"

namespace app_lib::dictation_models {

std::expected<std::filesystem::path, std::string> agent_voice_resources_dir(
    const std::optional<std::filesystem::path>& resources) {
  if (!resources) return std::unexpected(std::string("The installed voice resources are unavailable"));
  return *resources / "agent-voice";
}

std::expected<std::filesystem::path, std::string> agent_voice_resources_dir() {
  return agent_voice_resources_dir(lib::resources_dir());
}

}  // namespace app_lib::dictation_models
