#pragma once
// The snapshot of the companion's resources that the memory and capture agent runs start from
// (they run without the bridge). It owns its copies and stays valid when the resources change.
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "app_lib/companion_core/adapter_bridge_resources.hpp"

namespace app_lib::companion_core::adapter_bridge_memory {

struct MemoryAgentContext {
  std::string api_url;
  std::string account_token;
  std::filesystem::path skills_dir;
  std::filesystem::path mcp_servers_dir;
  std::string search_path;
  std::filesystem::path opencode_program;
  std::shared_ptr<adapter_bridge::AgentTokenService> agent_tokens;
  std::map<std::string, std::string> managed_env;  // empty when none is managed
  std::uint16_t event_receiver_port = 0;
};

MemoryAgentContext clone_memory_context(const adapter_bridge::CompanionResources& resources);

}  // namespace app_lib::companion_core::adapter_bridge_memory
