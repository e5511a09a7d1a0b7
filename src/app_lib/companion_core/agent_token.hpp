#pragma once
// Service tokens of the agent runs: each run the companion starts gets a token of its own, minted
// by the service for the signed-in account. One client per companion run keeps one token minted
// ahead of need (the spare), revokes tokens whose run has ended, and before its first mint asks
// the service to revoke every agent token that earlier runs left behind.
//
// Tokens live in memory only; nothing here logs, formats or shows a token.
#include <atomic>
#include <chrono>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/async/mutex.hpp"
#include "base/json/read.hpp"

namespace base::async {
class Clock;
}
namespace base::net {
class TlsContext;
struct Response;
}  // namespace base::net

namespace app_lib::companion_core::agent_token {

inline constexpr std::string_view kLogTarget = "app_lib::companion_core::agent_token";
// The text a caller shows when no token could be had.
inline constexpr std::string_view kNoTokenText =
    "Korvel could not get a sign-in for this agent from its server, so the agent did not start. "
    "Check your connection and try again.";
inline constexpr int kMintTries = 3;
inline constexpr std::chrono::milliseconds kRetryStep{250};
inline constexpr std::chrono::milliseconds kRequestTimeout{5000};

// One minted token: `id` names it for revocation, `token` is the agent's credential.
struct AgentToken {
  std::string id;
  std::string token;
};
// The body of a successful mint reply.
struct Minted {
  AgentToken data;
};
void json_read(const base::json::Node& node, AgentToken& out);
void json_read(const base::json::Node& node, Minted& out);

// How requests are sent. A client without one counts every request as unreachable.
struct HttpSettings {
  std::chrono::milliseconds timeout = kRequestTimeout;  // connection, request and reply together
  std::shared_ptr<base::net::TlsContext> tls;           // null: the system trust store
};

struct ClientOptions {
  // Where background refills and revocations run; empty: the process-wide runtime.
  boost::asio::any_io_executor executor;
  // The clock of the waits between mint tries; null: the real clock.
  base::async::Clock* clock = nullptr;
  std::optional<HttpSettings> http = HttpSettings{};
};

class AgentTokenClient {
 public:
  AgentTokenClient(std::string api_base, std::string account_token, ClientOptions options);
  AgentTokenClient(const AgentTokenClient&) = delete;
  AgentTokenClient& operator=(const AgentTokenClient&) = delete;

  const std::string& api_base() const { return api_base_; }
  bool has_http() const { return http_.has_value(); }
  bool revoke_all_done() const;
  bool has_spare() const;

 private:
  friend boost::asio::awaitable<std::optional<base::net::Response>> post_to_backend(
      std::shared_ptr<AgentTokenClient> client, std::string path);
  friend boost::asio::awaitable<std::optional<AgentToken>> request_agent_token(
      std::shared_ptr<AgentTokenClient> client);
  friend boost::asio::awaitable<std::expected<AgentToken, std::string>> mint_agent_token(
      std::shared_ptr<AgentTokenClient> client);
  friend boost::asio::awaitable<void> refill_spare(std::shared_ptr<AgentTokenClient> client);
  friend void spawn_spare_refill(const std::shared_ptr<AgentTokenClient>& client);
  friend void revoke_in_background(const std::shared_ptr<AgentTokenClient>& client, std::string_view token_id);

  std::string api_base_;
  std::string account_token_;
  std::optional<HttpSettings> http_;
  boost::asio::any_io_executor executor_;
  base::async::Clock* clock_;

  // Revoke-all: set for good after the first attempt; the mutex is its single permit.
  std::atomic<bool> revoke_all_done_{false};
  base::async::AsyncMutex revoke_all_permit_;

  // The spare: at most one token, the lock held only to take or swap it.
  mutable std::mutex spare_mutex_;
  std::optional<AgentToken> spare_;
};

// A token held for one run; dropping it revokes the token in the background.
class AgentTokenLease {
 public:
  AgentTokenLease() = default;  // holds nothing and revokes nothing
  AgentTokenLease(AgentToken token, std::shared_ptr<AgentTokenClient> client);
  AgentTokenLease(AgentTokenLease&& other) noexcept;
  AgentTokenLease& operator=(AgentTokenLease&& other) noexcept;
  AgentTokenLease(const AgentTokenLease&) = delete;
  AgentTokenLease& operator=(const AgentTokenLease&) = delete;
  ~AgentTokenLease();

  const AgentToken& token() const { return token_; }
  const std::shared_ptr<AgentTokenClient>& client() const { return client_; }

 private:
  void release();
  AgentToken token_;
  std::shared_ptr<AgentTokenClient> client_;
};

// The normalised API base: trailing "/" removed, "/api/v1" appended unless already there.
std::string api_v1_url(std::string_view api_address);

// A client for this API address and account token, its revoke-all unset and no spare yet.
std::shared_ptr<AgentTokenClient> new_client(std::string_view api_address, std::string_view account_token,
                                             ClientOptions options = {});

// One POST to api base + "/auth/" + path; none when there is no HTTP client or sending failed.
boost::asio::awaitable<std::optional<base::net::Response>> post_to_backend(std::shared_ptr<AgentTokenClient> client,
                                                                           std::string path);
// The first call's revoke-all, then one mint request.
boost::asio::awaitable<std::optional<AgentToken>> request_agent_token(std::shared_ptr<AgentTokenClient> client);
// The spare, or a fresh token after up to three tries; on success a refill starts. The error is
// kNoTokenText.
boost::asio::awaitable<std::expected<AgentToken, std::string>> mint_agent_token(
    std::shared_ptr<AgentTokenClient> client);
// mint_agent_token wrapped in a lease.
boost::asio::awaitable<std::expected<AgentTokenLease, std::string>> mint_for_run(
    std::shared_ptr<AgentTokenClient> client);
// Starts refill_spare in the background; returns at once.
void spawn_spare_refill(const std::shared_ptr<AgentTokenClient>& client);
// Mints one token into the spare slot, revoking a spare it displaces.
boost::asio::awaitable<void> refill_spare(std::shared_ptr<AgentTokenClient> client);
// Starts the revocation of one token in the background; returns at once.
void revoke_in_background(const std::shared_ptr<AgentTokenClient>& client, std::string_view token_id);
// One revoke POST; a warning when it did not reach the service.
boost::asio::awaitable<void> revoke_agent_token(std::shared_ptr<AgentTokenClient> client, std::string path);

}  // namespace app_lib::companion_core::agent_token
