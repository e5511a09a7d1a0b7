#pragma once
// The HTTP side of the e-mail flows: the client they talk to the service with, and one POST of a
// recovery step with the mapping of the service's answers to a reply or a sentence for the user.
#include <chrono>
#include <cstddef>
#include <expected>
#include <stop_token>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/net/http.hpp"

namespace shell {
class App;
}

namespace app_lib::desktop_signin {

inline constexpr std::string_view kCouldNotStart = "Could not start sign-in. Please try again.";

// The e-mail flows' client: the protocol headers and "x-korvel-surface: desktop" on every request,
// no redirects followed, 5 s to connect and 20 s for a whole request (the limits come from the
// SignInSettings registered with the shell, when there are any).
struct AuthClient {
  base::net::Headers headers;
  base::net::RequestOptions options;
};
std::expected<AuthClient, std::string> desktop_auth_client(const shell::App& app);

}  // namespace app_lib::desktop_signin

namespace app_lib::desktop_signin::email_recovery::exchange {

inline constexpr std::string_view kNoConnection = "Could not connect. Check your connection and try again.";
inline constexpr std::string_view kInvalidReply = "The recovery response was invalid. Please try again.";
inline constexpr std::string_view kWeakPassword = "Choose a stronger password and make sure both passwords match.";
inline constexpr std::string_view kLinkUsed = "This email link has expired or was already used. Request a new one.";
inline constexpr std::string_view kNotAvailable =
    "Email recovery is not available on this server. Update Korvel or use the website.";
inline constexpr std::string_view kTooMany = "Too many attempts. Please wait a moment and try again.";
inline constexpr std::string_view kUnavailable = "Email recovery is unavailable right now. Please try again.";
inline constexpr std::string_view kCancelled = "Email recovery cancelled.";

// Any JSON value the service answered a step with.
using RecoveryReply = nlohmann::json;
using Outcome = std::expected<RecoveryReply, std::string>;

struct ExchangeRequest {
  AuthClient client;
  std::string api_base;  // from validate_api_url: no trailing "/"
  std::string path;      // after "/api/v1/auth/", such as "desktop/password/reset/"
  nlohmann::json body;   // an object; its keys are written in ascending byte order
};

// What an answer of `status` with `body` means: a reply for 2xx (and for a 403 whose "status" is
// "verification_required"), else the user's sentence. A body that is not JSON is invalid whatever
// the status.
Outcome read_answer(unsigned status, std::string_view body);

// One POST of the step.
boost::asio::awaitable<Outcome> post(ExchangeRequest request);

}  // namespace app_lib::desktop_signin::email_recovery::exchange

namespace app_lib::desktop_signin::email_recovery {

struct CancelledFirst {};
// The exchange raced against the flow's cancel signal; on a cancel the exchange is dropped.
boost::asio::awaitable<std::expected<exchange::Outcome, CancelledFirst>> run_exchange_cancellable(
    std::stop_token cancel, exchange::ExchangeRequest request);

}  // namespace app_lib::desktop_signin::email_recovery
