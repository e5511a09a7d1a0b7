#pragma once
// The adapter bridge's agent tokens from the service's agent-token client.
#include <memory>

#include "app_lib/companion_core/adapter_bridge_resources.hpp"

namespace app_lib::companion_core::agent_token {
class AgentTokenClient;
}

namespace app_lib::companion_core::adapter_bridge {

std::shared_ptr<AgentTokenService> agent_token_service(std::shared_ptr<agent_token::AgentTokenClient> client);

}  // namespace app_lib::companion_core::adapter_bridge
