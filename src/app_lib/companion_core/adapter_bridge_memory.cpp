#include "app_lib/companion_core/adapter_bridge_memory.hpp"

namespace app_lib::companion_core::adapter_bridge_memory {

MemoryAgentContext clone_memory_context(const adapter_bridge::CompanionResources& resources) {
  MemoryAgentContext out;
  out.api_url = resources.api_url;
  out.account_token = resources.account_token;
  out.skills_dir = resources.skills_dir;
  out.mcp_servers_dir = resources.mcp_servers_dir;
  out.search_path = resources.search_path;
  out.opencode_program = resources.opencode_program;
  out.agent_tokens = resources.agent_tokens;
  out.event_receiver_port = resources.event_receiver_port;
  resources.with_managed_env([&](const std::optional<std::map<std::string, std::string>>& managed) {
    if (managed) out.managed_env = *managed;
  });
  return out;
}

}  // namespace app_lib::companion_core::adapter_bridge_memory
