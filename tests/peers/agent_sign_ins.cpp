#include "peers/agent_sign_ins.hpp"

#include <fmt/format.h>
#include <openssl/crypto.h>

namespace peers {

namespace {

constexpr std::string_view kPrefix = "/api/v1/auth/agent-tokens/";

bool same_secret(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

HttpResponse refusal(unsigned status, std::string_view detail) {
  return HttpResponse::json({{"detail", std::string(detail)}}, status);
}

}  // namespace

AgentSignIns::AgentSignIns(std::string account_token, HttpHandler fallback)
    : account_token_(std::move(account_token)), fallback_(std::move(fallback)) {}

HttpHandler AgentSignIns::handler() {
  return [this](const HttpRequest& request) { return answer(request); };
}

HttpResponse AgentSignIns::answer(const HttpRequest& request) {
  const std::string_view target = request.target;
  if (!target.starts_with(kPrefix)) return fallback_ ? fallback_(request) : HttpResponse{404, {}, {}};
  if (request.method != "POST") return refusal(405, "Method not allowed.");
  const auto authorization = request.header("authorization");
  if (!authorization || !same_secret(*authorization, "Bearer " + account_token_)) {
    return refusal(401, "Authentication credentials were not provided.");
  }
  const std::string_view rest = target.substr(kPrefix.size());
  std::lock_guard lock(mutex_);
  if (rest.empty()) {
    const std::string id = fmt::format("agent-token-{}", ++minted_);
    live_.insert(id);
    return HttpResponse::json({{"data", {{"id", id}, {"token", fmt::format("agent-secret-{}", minted_)}}}}, 201);
  }
  if (rest == "revoke/") {
    ++revoke_all_;
    live_.clear();
    return HttpResponse::json({{"revoked", true}});
  }
  if (rest.ends_with("/revoke/")) {
    const std::string id(rest.substr(0, rest.size() - std::string_view("/revoke/").size()));
    if (id.empty() || id.find('/') != std::string::npos) return refusal(404, "Not found.");
    revoked_.push_back(id);
    live_.erase(id);
    return HttpResponse::json({{"revoked", true}});
  }
  return refusal(404, "Not found.");
}

std::size_t AgentSignIns::minted() const {
  std::lock_guard lock(mutex_);
  return minted_;
}

std::vector<std::string> AgentSignIns::revoked() const {
  std::lock_guard lock(mutex_);
  return revoked_;
}

std::size_t AgentSignIns::revoke_all_requests() const {
  std::lock_guard lock(mutex_);
  return revoke_all_;
}

std::size_t AgentSignIns::outstanding() const {
  std::lock_guard lock(mutex_);
  return live_.size();
}

}  // namespace peers
