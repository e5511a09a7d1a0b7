#pragma once
// Signing in through the system browser: PKCE (S256) with a random state, a loopback server on
// 127.0.0.1 that receives the browser on "/cb", the exchange of the code for the account token,
// and what a new token means for the companion (first sign-in, token rotation, account switch).
//
// Only an address of the running channel's service ever receives a token (validate_api_url);
// replies are bounded and redirects are never followed, so no Authorization header leaves for
// another address. Tokens, codes and verifiers are never logged, put on a command line or emitted.
//
// Lock order: the attempt's outcome, then the DesktopSignIn slot, then the companion's locks.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "app_lib/release_channel/release_channel.hpp"
#include "base/net/http.hpp"

namespace base::async {
class Clock;
}
namespace shell {
class App;
}

namespace app_lib::desktop_signin {

inline constexpr std::string_view kProtocolHeader = "x-korvel-protocol";
inline constexpr std::string_view kProtocolValue = "uipacuk-puukd-p4";

inline constexpr std::string_view kSignInFailedEvent = "korvel://auth-sign-in-failed";
inline constexpr std::string_view kTokenUpdatedEvent = "korvel://auth-token-updated";
inline constexpr std::string_view kAccountSwitchedEvent = "korvel://account-switched";

inline constexpr std::string_view kAddressMismatch = "This sign-in address does not match this Korvel app.";
inline constexpr std::string_view kCouldNotFinish = "Sign-in could not finish. Please try again.";
inline constexpr std::string_view kTimedOut = "Sign-in timed out. Please try again.";
inline constexpr std::string_view kAccountChanged = "Your account changed during sign-in. Please try again.";
inline constexpr std::string_view kRestartCancelled = "Companion restart cancelled because the signed-in account changed";

// The protocol header set of every request to the service.
base::net::Headers protocol_headers();

// 16 random bytes as base64url without padding (22 characters).
std::string random_token();
// 64 characters of the PKCE alphabet, each a random byte modulo 66.
std::string pkce_verifier();
// SHA-256 of the verifier, base64url without padding (43 characters).
std::string code_challenge(std::string_view verifier);

// Whether `text` (one trailing "/" dropped) is the service origin of the channel; for the local
// channel http on port 8001 of localhost, 127.0.0.1 or [::1].
bool is_channel_api_origin(release_channel::Channel channel, std::string_view text);
// The API base of an address of the channel's service (no user, password, query, fragment or
// path), without trailing "/"; else kAddressMismatch.
std::expected<std::string, std::string> validate_api_url(release_channel::Channel channel, std::string_view text);

// The callback's judgement of one request's raw query.
struct CallbackDecision {
  enum class Kind { Reject, Fail, Exchange };
  Kind kind = Kind::Reject;
  std::string text;  // Fail: the message for the user; Exchange: the code
  bool operator==(const CallbackDecision&) const = default;
};
// The value of `key`: none when missing, repeated, without "=", or holding a character other than
// ASCII letters, digits, "-" and "_".
std::optional<std::string> query_param(std::string_view query, std::string_view key);
CallbackDecision decide_callback(std::string_view expected_state, std::optional<std::string_view> query);

// The `token` of a token reply: "invalid token response: ..." when the body is not one JSON
// object (trailing white space allowed) with a string `token`.
std::expected<std::string, std::string> parse_token_response(std::string_view body);
// The `id` of a user reply, or none.
std::optional<std::string> parse_user_id(std::string_view body);

// The two result pages: complete, fixed HTML documents.
const std::string& success_page();
const std::string& failure_page();

// What the browser sign-in runs on; registered as managed state by tests, else the defaults.
struct SignInSettings {
  base::async::Clock* clock = nullptr;  // the attempt's deadline; null: the real clock
  std::chrono::seconds deadline{180};
  std::chrono::milliseconds request_timeout{20'000};  // each request to the service
  std::size_t max_reply_bytes = 64 * 1024;            // a longer reply fails the request
  std::chrono::milliseconds connect_timeout{5'000};   // the e-mail flows' connection
  std::chrono::seconds credentials_limit{45};          // an e-mail sign-in's whole exchange
};

// The settings registered with the shell, else the defaults.
SignInSettings sign_in_settings(const shell::App& app);

// What a new token means to the web UI: the setup window comes forward, then
// "korvel://auth-token-updated".
void announce_token_updated(shell::App app);
void raise_setup_window(shell::App app);

// The end of an e-mail sign-in that obtained `token`: the pending recovery (which must still have
// `expected_state` when one is given) ends and the token is stored in one step, the projects cache
// is reset and the web UI told. Neither compares accounts nor touches the companion.
boost::asio::awaitable<std::expected<void, std::string>> complete_credential_sign_in(
    shell::App app, std::string token, std::optional<std::string> expected_state);

// The companion as a sign-in moves it; registered as managed state by tests, else the
// companion of the CompanionCore state (when there is one).
struct CompanionControl {
  std::function<boost::asio::awaitable<std::expected<void, std::string>>(shell::App)> stop;
  std::function<boost::asio::awaitable<std::expected<void, std::string>>(shell::App, std::string token,
                                                                         std::string api_base)>
      start;
};

// desktop_sign_in_start: null, or an error text.
boost::asio::awaitable<std::expected<void, std::string>> start_sign_in(shell::App app, std::optional<std::string> provider,
                                                                       std::string api_url,
                                                                       std::optional<bool> newsletter_consent);
// desktop_sign_in_cancel: stops whatever attempt holds the slot; waits for a running exchange.
boost::asio::awaitable<void> cancel_sign_in(shell::App app);

}  // namespace app_lib::desktop_signin
