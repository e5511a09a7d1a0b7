#pragma once
// Signing in, or creating an account, with an e-mail address and a password typed into the app
// (command `desktop_sign_in_credentials`), and its HTTP exchange with the service. When the
// service first wants the address confirmed, the pending verification is kept as an e-mail
// recovery attempt that the verification flow finishes later.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "app_lib/desktop_signin/email_recovery/exchange.hpp"
#include "base/json/read.hpp"
#include "shell/app.hpp"

namespace app_lib::desktop_signin::credential_exchange {

struct ExchangeResult {
  enum class Kind { signed_in, verification_required, failed };
  Kind kind = Kind::failed;
  std::string text;                         // signed_in: the token; failed: the user's message
  std::optional<std::string> continuation;  // verification_required
};

// The message for an answer of `status` (`body`: the reply as JSON, null when it was not JSON).
std::string error_message(unsigned status, bool is_register, const nlohmann::json& body);

// For the login reply of a 2xx: the token when it says "signed_in" with a sound token.
std::optional<std::string> login_token(std::string_view body);

struct Request {
  AuthClient client;
  std::string api_base;
  bool is_register = false;
  std::string email;
  std::string password;
  std::optional<std::string> name;
  std::optional<std::string> password_confirmation;
  bool newsletter_consent = false;
  std::optional<std::string> state;
  std::optional<std::string> code_challenge;
};
boost::asio::awaitable<ExchangeResult> exchange_credentials(Request request);

}  // namespace app_lib::desktop_signin::credential_exchange

namespace app_lib::desktop_signin::credentials {

// `intent` of "desktop_sign_in_credentials": "login" or "register".
enum class CredentialIntent : std::uint8_t { login, register_account };
void json_read(const base::json::Node& node, CredentialIntent& out);
void json_write(base::json::Ordered& out, const CredentialIntent& value);

inline constexpr std::string_view kVerifyDetail = "Verify your email, then return here to continue.";

struct CredentialOutcome {
  bool verification_required = false;  // else signed in
};
// {"status": "signed_in"} or {"status": "verification_required", "detail": ...}
nlohmann::ordered_json outcome_json(const CredentialOutcome& outcome);

// The first failing check of the form, or nothing.
std::optional<std::string> validate_input(bool is_register, const std::optional<std::string>& name,
                                          std::string_view email, std::string_view password,
                                          const std::optional<std::string>& confirmation);

// The continuation is 16 to 1,024 unreserved characters.
bool acceptable_continuation(std::string_view continuation);

struct CredentialsArgs {
  std::string api_url;
  bool is_register = false;
  std::optional<std::string> name;
  std::string email;
  std::string password;
  std::optional<std::string> password_confirmation;
  bool newsletter_consent = false;
};
boost::asio::awaitable<std::expected<CredentialOutcome, std::string>> desktop_sign_in_credentials(shell::App app,
                                                                                                  CredentialsArgs args);

}  // namespace app_lib::desktop_signin::credentials
