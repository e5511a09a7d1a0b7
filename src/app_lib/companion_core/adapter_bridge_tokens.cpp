#include "app_lib/companion_core/adapter_bridge_tokens.hpp"

#include "app_lib/companion_core/agent_token.hpp"

namespace app_lib::companion_core::adapter_bridge {

namespace {

class ClientTokens final : public AgentTokenService {
 public:
  explicit ClientTokens(std::shared_ptr<agent_token::AgentTokenClient> client) : client_(std::move(client)) {}

  boost::asio::awaitable<std::expected<MintedAgentToken, std::string>> mint_agent_token() override {
    auto minting = agent_token::mint_agent_token(client_);
    auto minted = co_await std::move(minting);
    if (!minted) co_return std::unexpected(std::move(minted.error()));
    co_return MintedAgentToken{std::move(minted->id), std::move(minted->token)};
  }

  void revoke_in_background(std::string id) override { agent_token::revoke_in_background(client_, id); }
  void refill_spare_in_background() override { agent_token::spawn_spare_refill(client_); }

 private:
  std::shared_ptr<agent_token::AgentTokenClient> client_;
};

}  // namespace

std::shared_ptr<AgentTokenService> agent_token_service(std::shared_ptr<agent_token::AgentTokenClient> client) {
  return std::make_shared<ClientTokens>(std::move(client));
}

}  // namespace app_lib::companion_core::adapter_bridge
