#include "peers/sign_in_service.hpp"

#include <charconv>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app_lib/desktop_signin/desktop_signin.hpp"

namespace peers {
namespace {

// Letters, digits, "-" and "_" only: what the program sends, and safe in a link and a page.
bool plain(std::string_view text) {
  if (text.empty() || text.size() > 256) return false;
  for (char c : text)
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_'))
      return false;
  return true;
}

std::string path_of(const std::string& target) { return target.substr(0, target.find('?')); }

}  // namespace

SignInService::SignInService(std::vector<std::string> accounts) : accounts_(std::move(accounts)) {}

HttpHandler SignInService::handler() {
  return [this](const HttpRequest& r) { return answer(r); };
}

HttpResponse SignInService::answer(const HttpRequest& r) {
  const std::string path = path_of(r.target);
  if (r.method == "GET" && path == "/api/v1/auth/desktop/authorize/") return authorize(r);
  if (r.method == "POST" && path == "/api/v1/auth/desktop/token/") return exchange(r);
  if (r.method == "GET" && path == "/api/v1/auth/user/") {
    const std::string auth = r.header("Authorization").value_or("");
    const std::string account = auth.starts_with("Bearer ") ? account_of(auth.substr(7)) : std::string();
    if (account.empty()) return HttpResponse::json({{"detail", "not signed in"}}, 401);
    return HttpResponse::json({{"id", account}});
  }
  if (r.method == "POST" && path == "/api/v1/auth/logout/") {
    const std::string auth = r.header("Authorization").value_or("");
    std::lock_guard lock(mutex_);
    if (auth.starts_with("Bearer ")) tokens_.erase(auth.substr(7));
    return HttpResponse::json(nlohmann::json::object());
  }
  return HttpResponse::text("not found", 404);
}

HttpResponse SignInService::authorize(const HttpRequest& r) {
  const auto q = r.target.find('?');
  const std::string_view query = q == std::string::npos ? std::string_view() : std::string_view(r.target).substr(q + 1);
  namespace ds = app_lib::desktop_signin;
  const auto port_text = ds::query_param(query, "port").value_or("");
  const auto state = ds::query_param(query, "state").value_or("");
  const auto challenge = ds::query_param(query, "code_challenge").value_or("");
  unsigned port = 0;
  auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (ec != std::errc() || end != port_text.data() + port_text.size() || port == 0 || port > 65535 || !plain(state) ||
      !plain(challenge) || ds::query_param(query, "code_challenge_method").value_or("") != "S256")
    return HttpResponse::text("bad sign-in request", 400);

  const std::string back = fmt::format("http://127.0.0.1:{}/cb", port);
  std::string links;
  {
    std::lock_guard lock(mutex_);
    for (const std::string& account : accounts_) {
      const std::string code = ds::random_token();
      grants_[code] = Grant{account, challenge};
      links += fmt::format("<li><a href=\"{}?code={}&amp;state={}\">Sign in as {}</a></li>\n", back, code, state,
                           account);
    }
  }
  links += fmt::format("<li><a href=\"{}?error=oauth_cancelled&amp;state={}\">Deny</a></li>\n", back, state);
  return HttpResponse::text("<!doctype html><title>Sign in</title><h1>Sign in to Korvel</h1><ul>\n" + links + "</ul>\n",
                            200, "text/html; charset=utf-8");
}

HttpResponse SignInService::exchange(const HttpRequest& r) {
  const auto body = nlohmann::json::parse(r.body, nullptr, false);
  if (!body.is_object() || !body.contains("code") || !body["code"].is_string() || !body.contains("code_verifier") ||
      !body["code_verifier"].is_string())
    return HttpResponse::json({{"detail", "bad token request"}}, 400);
  std::lock_guard lock(mutex_);
  auto it = grants_.find(body["code"].get<std::string>());
  if (it == grants_.end()) return HttpResponse::json({{"detail", "unknown code"}}, 400);
  const Grant grant = it->second;
  grants_.erase(it);  // a code is good once
  if (app_lib::desktop_signin::code_challenge(body["code_verifier"].get<std::string>()) != grant.challenge)
    return HttpResponse::json({{"detail", "verifier does not match"}}, 400);
  const std::string token = fmt::format("tok-{}-{}", grant.account, ++issued_);
  tokens_[token] = grant.account;
  return HttpResponse::json({{"token", token}});
}

std::string SignInService::account_of(const std::string& token) const {
  std::lock_guard lock(mutex_);
  auto it = tokens_.find(token);
  return it == tokens_.end() ? std::string() : it->second;
}

}  // namespace peers
