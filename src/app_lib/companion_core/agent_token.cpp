#include "app_lib/companion_core/agent_token.hpp"

#include <atomic>
#include <exception>
#include <utility>

#include <fmt/format.h>
#include <re2/re2.h>

#include "base/async/clock.hpp"
#include "base/async/runtime.hpp"
#include "base/json/record.hpp"
#include "base/log.hpp"
#include "base/net/http.hpp"
#include "app_lib/companion_core/ws_client/ws_client.hpp"

namespace app_lib::companion_core::agent_token {

namespace {

constexpr std::string_view kMintPath = "agent-tokens/";
constexpr std::string_view kRevokeAllPath = "agent-tokens/revoke/";

// Reader messages may quote string values of the reply (a token among them): log them without.
std::string without_quoted_values(std::string text) {
  static const RE2 quoted(R"re("(?:[^"\\]|\\.)*")re");
  RE2::GlobalReplace(&text, quoted, "\"…\"");
  return text;
}

bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~';
}

// The token id as one path segment: anything that could end the segment, start a query or a
// fragment is percent-encoded; an id that would be empty or a dot segment has no segment at all.
std::optional<std::string> id_segment(std::string_view id) {
  if (id.empty() || id.find_first_not_of('.') == std::string_view::npos) return std::nullopt;
  std::string out;
  out.reserve(id.size());
  for (unsigned char c : id) {
    if (unreserved(c)) out.push_back(static_cast<char>(c));
    else out += fmt::format("%{:02X}", c);
  }
  return out;
}

}  // namespace

constexpr auto json_record(const AgentToken*) {
  using T = AgentToken;
  namespace j = base::json;
  return j::record<T>("AgentToken", j::field<&T::id>("id"), j::field<&T::token>("token"));
}
constexpr auto json_record(const Minted*) {
  using T = Minted;
  namespace j = base::json;
  return j::record<T>("Minted", j::field<&T::data>("data"));
}
void json_read(const base::json::Node& node, AgentToken& out) { base::json::read_declared(node, out); }
void json_read(const base::json::Node& node, Minted& out) { base::json::read_declared(node, out); }

AgentTokenClient::AgentTokenClient(std::string api_base, std::string account_token, ClientOptions options)
    : api_base_(std::move(api_base)),
      account_token_(std::move(account_token)),
      http_(std::move(options.http)),
      executor_(options.executor ? std::move(options.executor) : base::async::default_runtime().executor()),
      clock_(options.clock != nullptr ? options.clock : &base::async::real_clock()) {}

bool AgentTokenClient::revoke_all_done() const { return revoke_all_done_.load(); }

bool AgentTokenClient::has_spare() const {
  std::lock_guard lock(spare_mutex_);
  return spare_.has_value();
}

AgentTokenLease::AgentTokenLease(AgentToken token, std::shared_ptr<AgentTokenClient> client)
    : token_(std::move(token)), client_(std::move(client)) {}

AgentTokenLease::AgentTokenLease(AgentTokenLease&& other) noexcept
    : token_(std::move(other.token_)), client_(std::move(other.client_)) {
  other.client_.reset();
}

AgentTokenLease& AgentTokenLease::operator=(AgentTokenLease&& other) noexcept {
  if (this != &other) {
    release();
    token_ = std::move(other.token_);
    client_ = std::move(other.client_);
    other.client_.reset();
  }
  return *this;
}

AgentTokenLease::~AgentTokenLease() { release(); }

void AgentTokenLease::release() {
  if (!client_) return;
  auto client = std::move(client_);
  client_.reset();
  try {
    revoke_in_background(client, token_.id);
  } catch (...) {
    // Revocation is best effort; a destructor never throws.
  }
}

std::string api_v1_url(std::string_view api_address) {
  std::string_view base = api_address;
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  if (base.ends_with("/api/v1")) return std::string(base);
  return fmt::format("{}/api/v1", base);
}

std::shared_ptr<AgentTokenClient> new_client(std::string_view api_address, std::string_view account_token,
                                             ClientOptions options) {
  return std::make_shared<AgentTokenClient>(api_v1_url(api_address), std::string(account_token),
                                            std::move(options));
}

boost::asio::awaitable<std::optional<base::net::Response>> post_to_backend(std::shared_ptr<AgentTokenClient> client,
                                                                           std::string path) {
  if (!client->http_) co_return std::nullopt;
  std::string url = fmt::format("{}/auth/{}", client->api_base_, path);
  base::net::Headers headers{{"Authorization", "Bearer " + client->account_token_},
                             {std::string(ws_client::kProtocolHeader), std::string(ws_client::kProtocolValue)}};
  base::net::RequestOptions options;
  options.timeout = client->http_->timeout;
  options.tls = client->http_->tls;
  std::expected<base::net::Response, base::net::Error> reply;
  try {
    auto sent = base::net::request("POST", std::move(url), std::move(headers), {}, std::move(options));
    reply = co_await std::move(sent);
  } catch (const std::exception& e) {
    reply = std::unexpected(base::net::Error{base::net::ErrorKind::Io, e.what()});
  }
  if (!reply) {
    base::log::warn(kLogTarget, "agent token: backend unreachable: {}", reply.error().text());
    co_return std::nullopt;
  }
  co_return std::move(*reply);
}

boost::asio::awaitable<std::optional<AgentToken>> request_agent_token(std::shared_ptr<AgentTokenClient> client) {
  if (!client->revoke_all_done_.load()) {
    auto locking = client->revoke_all_permit_.lock();
    auto permit = co_await std::move(locking);
    if (!client->revoke_all_done_.load()) {
      auto revoking = post_to_backend(client, std::string(kRevokeAllPath));
      (void)co_await std::move(revoking);
      client->revoke_all_done_.store(true);
    }
  }

  auto minting = post_to_backend(client, std::string(kMintPath));
  auto reply = co_await std::move(minting);
  if (!reply) co_return std::nullopt;
  if (!reply->ok()) {
    base::log::warn(kLogTarget, "agent token: mint refused with HTTP {}", reply->status);
    co_return std::nullopt;
  }
  auto minted = base::json::read_text<Minted>(reply->body);
  if (!minted) {
    base::log::warn(kLogTarget, "agent token: unreadable mint response: {}", without_quoted_values(minted.error()));
    co_return std::nullopt;
  }
  co_return std::move(minted->data);
}

boost::asio::awaitable<std::expected<AgentToken, std::string>> mint_agent_token(
    std::shared_ptr<AgentTokenClient> client) {
  std::optional<AgentToken> spare;
  {
    std::lock_guard lock(client->spare_mutex_);
    spare = std::exchange(client->spare_, std::nullopt);
  }
  if (spare) {
    spawn_spare_refill(client);
    co_return std::move(*spare);
  }

  for (int attempt = 1; attempt <= kMintTries; ++attempt) {
    if (attempt > 1) {
      auto waiting = client->clock_->sleep_for((attempt - 1) * kRetryStep);
      co_await std::move(waiting);
    }
    auto requesting = request_agent_token(client);
    auto token = co_await std::move(requesting);
    if (token) {
      spawn_spare_refill(client);
      co_return std::move(*token);
    }
  }
  base::log::warn(kLogTarget, "agent token: none after {} tries; the agent does not start", kMintTries);
  co_return std::unexpected(std::string(kNoTokenText));
}

boost::asio::awaitable<std::expected<AgentTokenLease, std::string>> mint_for_run(
    std::shared_ptr<AgentTokenClient> client) {
  auto minting = mint_agent_token(client);
  auto token = co_await std::move(minting);
  if (!token) co_return std::unexpected(std::move(token.error()));
  co_return AgentTokenLease(std::move(*token), std::move(client));
}

void spawn_spare_refill(const std::shared_ptr<AgentTokenClient>& client) {
  base::async::spawn(client->executor_, refill_spare(client), kLogTarget);
}

boost::asio::awaitable<void> refill_spare(std::shared_ptr<AgentTokenClient> client) {
  auto requesting = request_agent_token(client);
  auto token = co_await std::move(requesting);
  if (!token) co_return;
  std::optional<AgentToken> displaced;
  {
    std::lock_guard lock(client->spare_mutex_);
    displaced = std::exchange(client->spare_, std::move(*token));
  }
  if (displaced) revoke_in_background(client, displaced->id);
}

void revoke_in_background(const std::shared_ptr<AgentTokenClient>& client, std::string_view token_id) {
  auto segment = id_segment(token_id);
  if (!segment) {
    // Such an id would name another endpoint (or none); nothing is sent for it.
    base::log::warn(kLogTarget, "agent token: revoke skipped for an unusable token id");
    return;
  }
  base::async::spawn(client->executor_, revoke_agent_token(client, fmt::format("agent-tokens/{}/revoke/", *segment)),
                     kLogTarget);
}

boost::asio::awaitable<void> revoke_agent_token(std::shared_ptr<AgentTokenClient> client, std::string path) {
  auto posting = post_to_backend(client, std::move(path));
  auto reply = co_await std::move(posting);
  if (!reply) base::log::warn(kLogTarget, "agent token: revoke did not reach the backend");
}

}  // namespace app_lib::companion_core::agent_token
