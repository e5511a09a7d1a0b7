#include "peers/agent_sign_ins.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "app_lib/companion_core/agent_token.hpp"
#include "base/async/runtime.hpp"
#include "base/net/http.hpp"

namespace peers {
namespace {

using namespace std::chrono_literals;
namespace agent_token = app_lib::companion_core::agent_token;

// The product's own token client gets a sign-in from the service and gives it back.
TEST(AgentSignIns, TheCompanionsTokenClientMintsAndRevokes) {
  // The service stops before the sign-ins it answers with go: the client refills its spare token
  // in the background, and that request may still be answered as the test ends.
  AgentSignIns sign_ins("tok-account");
  TestServer service;
  service.set_http_handler(sign_ins.handler());
  auto client = agent_token::new_client(service.http_url(""), "tok-account");

  auto token = base::async::default_runtime().block_on(agent_token::mint_agent_token(client));
  ASSERT_TRUE(token) << token.error();
  EXPECT_EQ(token->id, "agent-token-1");
  EXPECT_EQ(token->token, "agent-secret-1");
  EXPECT_EQ(sign_ins.revoke_all_requests(), 1u);

  agent_token::revoke_in_background(client, token->id);
  const auto give_up = std::chrono::steady_clock::now() + kWaitTimeout;
  while (sign_ins.revoked().empty() && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(sign_ins.revoked(), std::vector<std::string>{"agent-token-1"});
}

TEST(AgentSignIns, OnlyTheAccountGetsSignInsAndOtherPathsFallThrough) {
  AgentSignIns sign_ins("tok-account", [](const HttpRequest&) { return HttpResponse::text("fallback"); });
  TestServer service;
  service.set_http_handler(sign_ins.handler());
  auto post = [&](std::string path, std::string bearer) {
    auto sent = base::net::request("POST", service.http_url(path), {{"Authorization", "Bearer " + bearer}});
    auto reply = base::async::default_runtime().block_on(std::move(sent));
    if (!reply) throw std::runtime_error(reply.error().text());
    return *reply;
  };
  struct Case {
    std::string path;
    std::string bearer;
    unsigned status;
  };
  for (const auto& c : std::vector<Case>{{"/api/v1/auth/agent-tokens/", "tok-other", 401},
                                         {"/api/v1/auth/agent-tokens/", "tok-accoun", 401},
                                         {"/api/v1/auth/agent-tokens/a/b/revoke/", "tok-account", 404},
                                         {"/api/v1/auth/agent-tokens/x/", "tok-account", 404},
                                         {"/api/v1/other/", "tok-other", 200}}) {
    EXPECT_EQ(post(c.path, c.bearer).status, c.status) << c.path;
  }
  EXPECT_EQ(sign_ins.minted(), 0u);
  EXPECT_EQ(post("/api/v1/other/", "").body, "fallback");
}

}  // namespace
}  // namespace peers
