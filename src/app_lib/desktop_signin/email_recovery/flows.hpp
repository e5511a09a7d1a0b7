#pragma once
// The e-mail recovery flows of the web UI: their status, cancel, the password reset (request,
// the e-mail's links, confirm) and the e-mail verification (resend, completion).
//
// Every step that talks to the service holds the one sign-in attempt slot for its exchange, so a
// browser sign-in, an e-mail sign-in and a recovery never run together; the slot's lock is taken
// only to claim it and for the work after the exchange, never across the request.
#include <cstdint>
#include <expected>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "app_lib/desktop_signin/attempt_state.hpp"
#include "app_lib/desktop_signin/email_recovery/exchange.hpp"
#include "app_lib/desktop_signin/email_recovery/state.hpp"
#include "app_lib/lib/login_records.hpp"
#include "shell/app.hpp"

namespace app_lib::desktop_signin::email_recovery {

using lib::EmailRecoveryStatus;
using Status = std::expected<EmailRecoveryStatus, std::string>;

inline constexpr std::string_view kBusy = "A sign-in or recovery is already in progress.";
inline constexpr std::string_view kExpired = "This email recovery has expired. Please start again.";
inline constexpr std::string_view kInvalidEmail = "Enter a valid email address.";
inline constexpr std::string_view kMatchingPasswords = "Enter matching passwords.";
inline constexpr std::string_view kOpenLinkFirst = "Open the reset link from your email first.";
inline constexpr std::string_view kOlderLink = "This email link belongs to an older recovery. Request a new one.";
inline constexpr std::string_view kFinishFirst = "Finish the current sign-in first.";
inline constexpr std::string_view kInvalidSignIn = "The sign-in response was invalid. Please try again.";

// The four-character prefix of the service's account tokens (three lower-case letters and "_"):
// KORVEL_ACCOUNT_TOKEN_PREFIX when it has that form, else the service's own.
std::string account_token_prefix();

// An address the flows accept: at most 254 bytes as given, not blank, with an at sign.
bool acceptable_email(std::string_view email);

// The recovery state registered with the shell (it is also the account token's guard).
std::expected<std::shared_ptr<state::EmailRecovery>, std::string> recovery_of(const shell::App& app);

struct Claim {
  std::uint64_t id = 0;
  std::stop_token cancel;
};
// Takes the empty slot for a new attempt; kBusy while any attempt holds it.
boost::asio::awaitable<std::expected<Claim, std::string>> claim_attempt(attempt_state::DesktopSignIn& slot);

// The pending attempt of `kind` for the API base; kExpired when there is none of that kind.
std::expected<state::Pending, std::string> pending_of_kind(const shell::App& app, std::string_view api_base,
                                                           state::PendingKind kind);
EmailRecoveryStatus from_pending(const state::Pending& pending);

// The token of a sign-in reply: "status" exactly "signed_in", a string "token" of 33 to 4,096 bytes
// with the account-token prefix; else kInvalidSignIn.
std::expected<std::string, std::string> signed_in_token(const exchange::RecoveryReply& reply);

// desktop_email_recovery_status (synchronous).
Status status(const shell::App& app, std::string_view api_url);
// desktop_email_recovery_cancel: stops whatever attempt holds the slot and clears the pending one.
boost::asio::awaitable<Status> cancel(shell::App app);

boost::asio::awaitable<Status> desktop_password_reset_request(shell::App app, std::string api_url, std::string email);
boost::asio::awaitable<Status> desktop_email_recovery_open(shell::App app, std::string api_url, std::string url);
boost::asio::awaitable<Status> desktop_password_reset_confirm(shell::App app, std::string api_url,
                                                              std::string password, std::string confirmation);
boost::asio::awaitable<Status> desktop_email_verification_resend(shell::App app, std::string api_url);
boost::asio::awaitable<Status> verification_complete(shell::App app, std::string api_url);

}  // namespace app_lib::desktop_signin::email_recovery
