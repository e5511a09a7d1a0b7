#include "app_lib/companion_core/agent_token.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>

#include "base/async/test_loop.hpp"
#include "base/net/http.hpp"
#include "peers/log_capture.hpp"
#include "peers/test_server.hpp"

namespace app_lib::companion_core::agent_token {
namespace {

using namespace std::chrono_literals;
using base::log::Level;

constexpr std::string_view kMintTarget = "/api/v1/auth/agent-tokens/";
constexpr std::string_view kRevokeAllTarget = "/api/v1/auth/agent-tokens/revoke/";

class AgentTokenTest : public ::testing::Test {
 protected:
  AgentTokenTest() {
    server.set_http_handler([this](const peers::HttpRequest& r) -> peers::HttpResponse {
      if (r.target == kMintTarget) return mint_reply();
      return peers::HttpResponse::json(nlohmann::json::object(), revoke_status.load());
    });
  }

  ~AgentTokenTest() override {
    // No token ever reaches the log.
    for (const auto& record : logs.records()) {
      EXPECT_EQ(record.message.find("tok-"), std::string::npos) << record.message;
      EXPECT_EQ(record.message.find("account-secret"), std::string::npos) << record.message;
    }
  }

  // Default mint: tokens id-1/tok-1, id-2/tok-2, ... in the order the mints arrive.
  peers::HttpResponse mint_reply() {
    if (mint_handler) return mint_handler();
    int n = ++minted;
    return peers::HttpResponse::json({{"data", {{"id", fmt::format("id-{}", n)}, {"token", fmt::format("tok-{}", n)}}}});
  }

  std::shared_ptr<AgentTokenClient> make_client(std::optional<HttpSettings> http = HttpSettings{}) {
    return new_client(server.http_url("/"), "account-secret", ClientOptions{loop.executor(), &loop.clock(), http});
  }

  // Runs the loop until it has nothing left to do: every request in flight, in the foreground
  // or the background, has been answered. Only for moments when nothing sleeps on the manual
  // clock (a sleeper keeps the loop busy).
  void settle() {
    ASSERT_EQ(loop.clock().sleepers(), 0u);
    loop.io().restart();
    loop.io().run();
  }

  // Runs the loop on real events until `done` holds.
  template <class Done>
  void run_until(Done done) {
    auto give_up = std::chrono::steady_clock::now() + peers::kWaitTimeout;
    while (!done()) {
      if (std::chrono::steady_clock::now() > give_up) throw peers::WaitTimeout("agent token test: condition not reached");
      loop.io().restart();
      loop.io().run_one_for(100ms);
    }
    loop.drain();
  }

  std::vector<std::string> targets() const {
    std::vector<std::string> out;
    for (const auto& r : server.requests()) out.push_back(r.target);
    return out;
  }
  int count(std::string_view target) const {
    int n = 0;
    for (const auto& t : targets()) n += t == target;
    return n;
  }

  base::async::TestLoop loop;
  peers::LogCapture logs;
  peers::TestServer server;
  std::atomic<int> minted{0};
  std::atomic<unsigned> revoke_status{200};
  std::function<peers::HttpResponse()> mint_handler;
};

TEST(AgentTokenUrl, ApiBaseIsNormalised) {
  struct Case {
    std::string_view address;
    std::string_view base;
  };
  for (const auto& c : std::initializer_list<Case>{
           {"https://korvel.example", "https://korvel.example/api/v1"},
           {"https://korvel.example/", "https://korvel.example/api/v1"},
           {"https://korvel.example///", "https://korvel.example/api/v1"},
           {"https://korvel.example/api/v1", "https://korvel.example/api/v1"},
           {"https://korvel.example/api/v1/", "https://korvel.example/api/v1"},
           {"https://korvel.example/api", "https://korvel.example/api/api/v1"},
           {"", "/api/v1"},
           {"///", "/api/v1"},
       }) {
    EXPECT_EQ(api_v1_url(c.address), c.base) << c.address;
  }
}

TEST_F(AgentTokenTest, FirstMintRevokesAllThenMintsAndRefillsTheSpare) {
  auto client = make_client();
  auto token = loop.run(mint_agent_token(client));
  ASSERT_TRUE(token) << token.error();
  EXPECT_EQ(token->id, "id-1");
  EXPECT_EQ(token->token, "tok-1");
  settle();

  ASSERT_EQ(targets(), (std::vector<std::string>{std::string(kRevokeAllTarget), std::string(kMintTarget),
                                                 std::string(kMintTarget)}));
  for (const auto& r : server.requests()) {
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.body, "");
    EXPECT_EQ(r.header("authorization"), "Bearer account-secret");
    EXPECT_EQ(r.header("x-korvel-protocol"), "uipacuk-puukd-p4");
  }
  EXPECT_TRUE(client->revoke_all_done());
  EXPECT_TRUE(client->has_spare());
}

TEST_F(AgentTokenTest, MintTakesTheSpareWithoutWaitingAndStartsOneRefill) {
  auto client = make_client();
  spawn_spare_refill(client);
  settle();
  ASSERT_TRUE(client->has_spare());
  ASSERT_EQ(count(kMintTarget), 1);

  auto task = loop.spawn(mint_agent_token(client));
  ASSERT_TRUE(task.done());  // no network wait
  auto token = task.get();
  ASSERT_TRUE(token);
  EXPECT_EQ(token->token, "tok-1");

  settle();
  EXPECT_EQ(count(kMintTarget), 2);
  EXPECT_EQ(count(kRevokeAllTarget), 1);
  EXPECT_TRUE(client->has_spare());
  auto next = loop.run(mint_agent_token(client));
  ASSERT_TRUE(next);
  EXPECT_EQ(next->token, "tok-2");
}

TEST_F(AgentTokenTest, RefillThatDisplacesASpareRevokesIt) {
  auto client = make_client();
  loop.run(refill_spare(client));
  loop.run(refill_spare(client));
  settle();
  EXPECT_EQ(count("/api/v1/auth/agent-tokens/id-1/revoke/"), 1);
  EXPECT_EQ(count("/api/v1/auth/agent-tokens/id-2/revoke/"), 0);
  auto token = loop.run(mint_agent_token(client));
  ASSERT_TRUE(token);
  EXPECT_EQ(token->id, "id-2");
}

TEST_F(AgentTokenTest, MintReplies) {
  struct Case {
    std::string name;
    peers::HttpResponse reply;
    bool ok;
    std::string warning_prefix;  // of the one warning, when not ok
  };
  std::vector<Case> cases{
      {"201 with a token", peers::HttpResponse::json({{"data", {{"id", "a"}, {"token", "tok-a"}}}}, 201), true, ""},
      {"extra keys", peers::HttpResponse::json({{"data", {{"id", "a"}, {"token", "tok-a"}, {"scope", "x"}}}, {"x", 1}}),
       true, ""},
      {"204 empty", peers::HttpResponse::text("", 204), false, "agent token: unreadable mint response: "},
      {"500", peers::HttpResponse::json({{"data", {{"id", "a"}, {"token", "tok-a"}}}}, 500), false,
       "agent token: mint refused with HTTP 500"},
      {"401", peers::HttpResponse::text("no", 401), false, "agent token: mint refused with HTTP 401"},
      {"no token", peers::HttpResponse::json({{"data", {{"id", "a"}}}}), false,
       "agent token: unreadable mint response: missing field `token`"},
      {"data a string", peers::HttpResponse::json({{"data", "tok-leaked"}}), false,
       "agent token: unreadable mint response: invalid type: string"},
      {"data missing", peers::HttpResponse::json({{"token", "tok-a"}}), false,
       "agent token: unreadable mint response: missing field `data`"},
      {"not json", peers::HttpResponse::text("<html>"), false, "agent token: unreadable mint response: "},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::size_t before = logs.records().size();
    mint_handler = [&] { return c.reply; };
    auto client = make_client();
    auto token = loop.run(request_agent_token(client));
    EXPECT_EQ(token.has_value(), c.ok);
    auto records = logs.records();
    records.erase(records.begin(), records.begin() + static_cast<std::ptrdiff_t>(before));
    if (c.ok) {
      EXPECT_EQ(token->id, "a");
      EXPECT_EQ(token->token, "tok-a");
      EXPECT_TRUE(records.empty());
    } else {
      ASSERT_EQ(records.size(), 1u);
      EXPECT_EQ(records[0].level, Level::Warn);
      EXPECT_EQ(records[0].target, kLogTarget);
      EXPECT_TRUE(records[0].message.starts_with(c.warning_prefix)) << records[0].message;
      EXPECT_EQ(records[0].message.find("tok-"), std::string::npos) << records[0].message;
    }
  }
}

TEST_F(AgentTokenTest, ServiceDownGivesThreeTriesWithGrowingWaitsThenTheUserText) {
  mint_handler = [] { return peers::HttpResponse::drop(); };
  server.set_http_handler([](const peers::HttpRequest&) { return peers::HttpResponse::drop(); });
  auto client = make_client();
  auto task = loop.spawn(mint_agent_token(client));
  auto waiting_or_done = [&] { return task.done() || loop.clock().sleepers() == 1; };
  run_until(waiting_or_done);
  EXPECT_EQ(count(kRevokeAllTarget), 1);
  EXPECT_EQ(count(kMintTarget), 1);
  EXPECT_TRUE(client->revoke_all_done());

  loop.advance(249ms);
  run_until(waiting_or_done);
  EXPECT_EQ(count(kMintTarget), 1);
  loop.advance(1ms);
  run_until(waiting_or_done);
  EXPECT_EQ(count(kMintTarget), 2);

  loop.advance(499ms);
  run_until(waiting_or_done);
  EXPECT_EQ(count(kMintTarget), 2);
  EXPECT_FALSE(task.done());
  loop.advance(1ms);
  run_until(waiting_or_done);
  ASSERT_TRUE(task.done());
  EXPECT_EQ(count(kMintTarget), 3);
  EXPECT_EQ(count(kRevokeAllTarget), 1);

  auto result = task.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), kNoTokenText);
  EXPECT_TRUE(logs.has(Level::Warn, kLogTarget, "agent token: none after 3 tries; the agent does not start"));
  int unreachable = 0;
  for (const auto& r : logs.records()) unreachable += r.message.starts_with("agent token: backend unreachable: ");
  EXPECT_EQ(unreachable, 4);
  EXPECT_FALSE(client->has_spare());
}

TEST_F(AgentTokenTest, WithoutAnHttpClientEveryRequestIsUnreachable) {
  auto client = make_client(std::nullopt);
  auto task = loop.spawn(mint_agent_token(client));
  loop.advance(750ms);
  ASSERT_TRUE(task.done());
  auto result = task.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), kNoTokenText);
  EXPECT_TRUE(server.requests().empty());
  EXPECT_TRUE(client->revoke_all_done());

  revoke_in_background(client, "id-1");
  settle();
  EXPECT_TRUE(server.requests().empty());
  EXPECT_TRUE(logs.has(Level::Warn, kLogTarget, "agent token: revoke did not reach the backend"));
  for (const auto& r : logs.records()) EXPECT_FALSE(r.message.starts_with("agent token: backend unreachable"));
}

TEST_F(AgentTokenTest, ConcurrentFirstMintsSendOneRevokeAll) {
  auto client = make_client();
  auto first = loop.spawn(mint_agent_token(client));
  auto second = loop.spawn(mint_agent_token(client));
  settle();
  ASSERT_TRUE(first.done());
  ASSERT_TRUE(second.done());
  auto a = first.get();
  auto b = second.get();
  ASSERT_TRUE(a);
  ASSERT_TRUE(b);
  EXPECT_NE(a->id, b->id);
  EXPECT_EQ(count(kRevokeAllTarget), 1);
  EXPECT_EQ(server.requests().front().target, kRevokeAllTarget);
  // Both started a refill; the later one displaced and revoked the earlier spare.
  EXPECT_EQ(count(kMintTarget), 4);
  int revoked = 0;
  for (const auto& t : targets()) revoked += t.ends_with("/revoke/") && t != kRevokeAllTarget;
  EXPECT_EQ(revoked, 1);
  EXPECT_TRUE(client->has_spare());
}

TEST_F(AgentTokenTest, RevokeOfAnyStatusLogsNothing) {
  revoke_status = 404;
  auto client = make_client();
  revoke_in_background(client, "id-9");
  settle();
  EXPECT_EQ(targets(), std::vector<std::string>{"/api/v1/auth/agent-tokens/id-9/revoke/"});
  EXPECT_TRUE(logs.records().empty());
}

TEST_F(AgentTokenTest, RevokeWhenTheServiceIsDownWarns) {
  server.set_http_handler([](const peers::HttpRequest&) { return peers::HttpResponse::drop(); });
  auto client = make_client();
  revoke_in_background(client, "id-9");
  settle();
  EXPECT_EQ(count("/api/v1/auth/agent-tokens/id-9/revoke/"), 1);
  EXPECT_TRUE(logs.has(Level::Warn, kLogTarget, "agent token: revoke did not reach the backend"));
}

TEST_F(AgentTokenTest, TokenIdStaysOnePathSegment) {
  auto client = make_client();
  revoke_in_background(client, "a/b?c#d e");
  revoke_in_background(client, "..");
  revoke_in_background(client, "");
  settle();
  EXPECT_EQ(targets(), std::vector<std::string>{"/api/v1/auth/agent-tokens/a%2Fb%3Fc%23d%20e/revoke/"});
}

TEST_F(AgentTokenTest, DroppingALeaseRevokesItsToken) {
  auto client = make_client();
  {
    auto lease = loop.run(mint_for_run(client));
    ASSERT_TRUE(lease) << lease.error();
    EXPECT_EQ(lease->token().token, "tok-1");
    EXPECT_EQ(lease->client(), client);
    AgentTokenLease moved = std::move(*lease);  // the moved-from lease revokes nothing
    settle();
    EXPECT_EQ(count("/api/v1/auth/agent-tokens/id-1/revoke/"), 0);
  }
  settle();
  EXPECT_EQ(count("/api/v1/auth/agent-tokens/id-1/revoke/"), 1);
}

TEST_F(AgentTokenTest, LeaseMintFailureGivesTheUserText) {
  server.set_http_handler([](const peers::HttpRequest&) { return peers::HttpResponse::text("", 503); });
  auto client = make_client();
  auto task = loop.spawn(mint_for_run(client));
  auto waiting_or_done = [&] { return task.done() || loop.clock().sleepers() == 1; };
  for (int i = 0; i < 3 && !task.done(); ++i) {
    run_until(waiting_or_done);
    loop.advance(500ms);
  }
  run_until(waiting_or_done);
  ASSERT_TRUE(task.done());
  auto lease = task.get();
  ASSERT_FALSE(lease);
  EXPECT_EQ(lease.error(), kNoTokenText);
  EXPECT_EQ(count(kMintTarget), 3);
  EXPECT_EQ(logs.count("agent token: mint refused with HTTP 503"), 3);
}

}  // namespace
}  // namespace app_lib::companion_core::agent_token
