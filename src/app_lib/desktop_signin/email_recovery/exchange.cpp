#include "app_lib/desktop_signin/email_recovery/exchange.hpp"

#include "app_lib/desktop_signin/desktop_signin.hpp"
#include "base/json/text.hpp"
#include "base/async/stop.hpp"
#include "base/log.hpp"
#include "shell/app.hpp"

namespace app_lib::desktop_signin {

std::expected<AuthClient, std::string> desktop_auth_client(const shell::App& app) {
  const SignInSettings settings = sign_in_settings(app);
  AuthClient client;
  client.headers = protocol_headers();
  client.headers.emplace_back("x-korvel-surface", "desktop");
  client.headers.emplace_back("Accept", "application/json");
  client.options.timeout = settings.request_timeout;
  client.options.connect_timeout = settings.connect_timeout;
  client.options.max_body_bytes = settings.max_reply_bytes;
  client.options.max_redirects = 0;
  if (client.options.timeout.count() <= 0) return std::unexpected(std::string(kCouldNotStart));
  return client;
}

}  // namespace app_lib::desktop_signin

namespace app_lib::desktop_signin::email_recovery::exchange {
namespace {

constexpr std::string_view kLog = "app_lib::desktop_signin::email_recovery";

bool has_member(const nlohmann::json& doc, std::string_view key) {
  return doc.is_object() && doc.contains(key);
}

}  // namespace

Outcome read_answer(unsigned status, std::string_view body) {
  nlohmann::json doc = base::json::parse_outside_or_discarded(body);
  if (doc.is_discarded()) return std::unexpected(std::string(kInvalidReply));
  if (status >= 200 && status < 300) return doc;
  if (status == 403 && doc.is_object()) {
    auto it = doc.find("status");
    if (it != doc.end() && it->is_string() && it->get_ref<const std::string&>() == "verification_required") return doc;
  }
  switch (status) {
    case 400:
    case 401:
    case 403:
      if (has_member(doc, "new_password1") || has_member(doc, "new_password2"))
        return std::unexpected(std::string(kWeakPassword));
      return std::unexpected(std::string(kLinkUsed));
    case 404:
    case 426:
      return std::unexpected(std::string(kNotAvailable));
    case 429:
      return std::unexpected(std::string(kTooMany));
    default:
      return std::unexpected(std::string(kUnavailable));
  }
}

boost::asio::awaitable<Outcome> post(ExchangeRequest request) {
  base::net::Headers headers = request.client.headers;
  headers.emplace_back("Content-Type", "application/json");
  const std::string url = request.api_base + "/api/v1/auth/" + request.path;
  auto sending = base::net::request("POST", url, std::move(headers), request.body.dump(), request.client.options);
  auto answer = co_await std::move(sending);
  if (!answer) {
    base::log::warn(kLog, "email recovery: {} failed: {}", request.path, answer.error().text());
    // A body past the limit was received but cannot be read whole.
    if (answer.error().kind == base::net::ErrorKind::TooLarge) co_return std::unexpected(std::string(kInvalidReply));
    co_return std::unexpected(std::string(kNoConnection));
  }
  Outcome outcome = read_answer(answer->status, answer->body);
  if (!outcome) base::log::info(kLog, "email recovery: {} answered {}", request.path, answer->status);
  co_return outcome;
}

}  // namespace app_lib::desktop_signin::email_recovery::exchange

namespace app_lib::desktop_signin::email_recovery {

boost::asio::awaitable<std::expected<exchange::Outcome, CancelledFirst>> run_exchange_cancellable(
    std::stop_token cancel, exchange::ExchangeRequest request) {
  auto posting = exchange::post(std::move(request));
  auto raced = co_await base::async::until_stopped(std::move(cancel), std::move(posting));
  if (!raced) co_return std::unexpected(CancelledFirst{});
  co_return std::move(*raced);
}

}  // namespace app_lib::desktop_signin::email_recovery
