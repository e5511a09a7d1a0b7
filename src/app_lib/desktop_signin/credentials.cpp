#include "app_lib/desktop_signin/credentials.hpp"

#include "app_lib/auth_token/auth_token.hpp"
#include "app_lib/desktop_signin/attempt_state.hpp"
#include "app_lib/desktop_signin/desktop_signin.hpp"
#include "app_lib/desktop_signin/email_recovery/flows.hpp"
#include "app_lib/lib/email_links.hpp"
#include "app_lib/release_channel/release_channel.hpp"
#include "base/json/record.hpp"
#include "base/json/text.hpp"
#include "base/async/clock.hpp"
#include "base/async/runtime.hpp"
#include "base/async/stop.hpp"

namespace app_lib::desktop_signin::credential_exchange {
namespace {

using boost::asio::awaitable;
constexpr std::string_view kBlank = " \t\n\r\f\v";

std::string trimmed(std::string_view text) {
  text.remove_prefix(std::min(text.find_first_not_of(kBlank), text.size()));
  return std::string(text.substr(0, text.find_last_not_of(kBlank) + 1));
}

nlohmann::json json_or_null(std::string_view body) {
  auto doc = base::json::parse_outside_or_discarded(body);
  return doc.is_discarded() ? nlohmann::json() : doc;
}

ExchangeResult failed(std::string_view text) { return {ExchangeResult::Kind::failed, std::string(text), std::nullopt}; }

awaitable<std::expected<base::net::Response, base::net::Error>> send(const Request& r, std::string method,
                                                                     std::string path, std::string body) {
  base::net::Headers headers = r.client.headers;
  if (!body.empty()) headers.emplace_back("Content-Type", "application/json");
  auto sending = base::net::request(std::move(method), r.api_base + path, std::move(headers), std::move(body),
                                    r.client.options);
  co_return co_await std::move(sending);
}

}  // namespace

std::string error_message(unsigned status, bool is_register, const nlohmann::json& body) {
  const auto has = [&](const char* key) { return body.is_object() && body.contains(key); };
  switch (status) {
    case 400:
      if (!is_register) return "Check your email and password and try again.";
      if (has("email")) return "Check your email address. If you already have an account, choose Sign in.";
      if (has("password1")) return "Choose a stronger password.";
      return "Check your details and try again.";
    case 401:
    case 403:
      return is_register ? "Sign-in is unavailable right now. Please try again."
                         : "Check your email and password and try again.";
    case 404:
      return "In-app email sign-in is not available on this server yet.";
    case 426:
      return "Update Korvel before signing in.";
    case 429:
      return "Too many attempts. Please wait a moment and try again.";
    default:
      return "Sign-in is unavailable right now. Please try again.";
  }
}

std::optional<std::string> login_token(std::string_view body) {
  auto doc = base::json::parse_outside_or_discarded(body);
  if (!doc.is_object()) return std::nullopt;
  auto status = doc.find("status");
  auto token = doc.find("token");
  if (status == doc.end() || !status->is_string() || *status != "signed_in") return std::nullopt;
  if (token == doc.end() || !token->is_string()) return std::nullopt;
  const std::string& text = token->get_ref<const std::string&>();
  if (text.size() < 33 || !text.starts_with(email_recovery::account_token_prefix())) return std::nullopt;
  return text;
}

awaitable<ExchangeResult> exchange_credentials(Request r) {
  const std::string email = trimmed(r.email);
  if (r.is_register) {
    auto probing = send(r, "GET", "/api/v1/auth/desktop/email/login/", {});
    auto probe = co_await std::move(probing);
    if (!probe) co_return failed("Could not check sign-in availability. Check your connection and try again.");
    const nlohmann::json doc = json_or_null(probe->body);
    const bool available = probe->ok() && doc.is_object() && doc.contains("native_email_login") &&
                           doc["native_email_login"].is_boolean() && doc["native_email_login"].get<bool>();
    if (!available) co_return failed("In-app email sign-in is not available on this server yet.");

    nlohmann::json body{{"email", email}, {"password1", r.password},
                        {"password2", r.password_confirmation.value_or("")}};
    if (r.name && !trimmed(*r.name).empty()) body["name"] = *r.name;
    if (r.newsletter_consent) body["newsletter_consent"] = true;
    auto registering = send(r, "POST", "/api/v1/auth/register/", body.dump());
    auto registered = co_await std::move(registering);
    if (!registered)
      co_return failed(
          "Could not create your account. Check your connection and try signing in if the account was created.");
    if (!registered->ok()) co_return failed(error_message(registered->status, true, json_or_null(registered->body)));
  }

  nlohmann::json body{{"email", email}, {"password", r.password}};
  if (r.state) body["state"] = *r.state;
  if (r.code_challenge) body["code_challenge"] = *r.code_challenge;
  auto logging_in = send(r, "POST", "/api/v1/auth/desktop/email/login/", body.dump());
  auto login = co_await std::move(logging_in);
  if (!login) co_return failed("Could not sign in. Check your connection and try again.");
  if (login->status == 403) {
    const nlohmann::json doc = json_or_null(login->body);
    if (doc.is_object() && doc.contains("status") && doc["status"] == "verification_required") {
      ExchangeResult out{ExchangeResult::Kind::verification_required, {}, std::nullopt};
      if (auto c = doc.find("continuation"); c != doc.end() && c->is_string()) out.continuation = c->get<std::string>();
      co_return out;
    }
    co_return failed(error_message(403, false, doc));
  }
  if (login->ok()) {
    if (auto token = login_token(login->body)) co_return ExchangeResult{ExchangeResult::Kind::signed_in, *token, {}};
    co_return failed("The sign-in response was invalid. Please try again.");
  }
  co_return failed(error_message(login->status, false, json_or_null(login->body)));
}

}  // namespace app_lib::desktop_signin::credential_exchange

namespace app_lib::desktop_signin::credentials {

constexpr auto json_choices(const CredentialIntent*) { return base::json::choices("login", "register"); }
KORVEL_JSON_HOOKS(CredentialIntent)

namespace {

using boost::asio::awaitable;
using Outcome = std::expected<CredentialOutcome, std::string>;
namespace ce = credential_exchange;
namespace er = email_recovery;

constexpr std::string_view kBusy = "A sign-in is already in progress.";
constexpr std::string_view kSignOutFirst = "Sign out before signing in with email.";
constexpr std::string_view kCouldNotSave = "Could not save your sign-in. Please try again.";
constexpr std::string_view kNoContinuation = "Update Korvel or use the website to finish email verification.";
constexpr std::string_view kBadVerification = "The verification response was invalid. Please try again.";

std::size_t scalar_count(std::string_view text) {
  std::size_t n = 0;
  for (unsigned char c : text)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

std::unexpected<std::string> fail(std::string_view text) { return std::unexpected(std::string(text)); }

}  // namespace

nlohmann::ordered_json outcome_json(const CredentialOutcome& outcome) {
  if (!outcome.verification_required) return {{"status", "signed_in"}};
  return {{"status", "verification_required"}, {"detail", std::string(kVerifyDetail)}};
}

std::optional<std::string> validate_input(bool is_register, const std::optional<std::string>& name,
                                          std::string_view email, std::string_view password,
                                          const std::optional<std::string>& confirmation) {
  if (!er::acceptable_email(email)) return std::string(er::kInvalidEmail);
  if (password.empty() || password.size() > 4096) return std::string("Enter your password.");
  if (is_register && name && scalar_count(*name) > 200) return std::string("Your name must be 200 characters or fewer.");
  if (is_register && (!confirmation || *confirmation != password)) return std::string("Passwords do not match.");
  return std::nullopt;
}

bool acceptable_continuation(std::string_view continuation) { return lib::unreserved_text(continuation, 16, 1024); }

awaitable<Outcome> desktop_sign_in_credentials(shell::App app, CredentialsArgs args) {
  auto base = validate_api_url(release_channel::current_channel(app), args.api_url);
  if (!base) co_return std::unexpected(base.error());
  if (auto invalid = validate_input(args.is_register, args.name, args.email, args.password, args.password_confirmation))
    co_return std::unexpected(*invalid);
  auto recovery = er::recovery_of(app);
  if (!recovery) co_return std::unexpected(recovery.error());
  auto slot = attempt_state::slot_of(app);

  std::uint64_t id = 0;
  std::stop_token cancel;
  er::state::Pending attempt;
  {
    auto locking = slot->mutex.lock();
    auto guard = co_await std::move(locking);
    if (slot->active) co_return fail(kBusy);
    auto starting = base::async::run_blocking([&]() -> std::expected<er::state::Pending, std::string> {
      auto stored = auth_token::load_token(app);
      if (!stored) return std::unexpected(stored.error());
      if (*stored) return fail(kSignOutFirst);
      return (*recovery)->begin(app, er::state::PendingKind::verification, *base, args.email);
    });
    auto started = co_await std::move(starting);
    if (!started) co_return std::unexpected(started.error());
    attempt = std::move(*started);
    attempt_state::ActiveAttempt active{std::stop_source{}, attempt_state::next_attempt_id()};
    id = active.id;
    cancel = active.stop.get_token();
    slot->active = std::move(active);
  }

  ce::ExchangeResult result = {ce::ExchangeResult::Kind::failed, std::string(kCouldNotStart), std::nullopt};
  if (auto client = desktop_auth_client(app)) {
    ce::Request request{std::move(*client), *base,           args.is_register,         args.email,
                        args.password,      args.name,       args.password_confirmation, args.newsletter_consent,
                        attempt.state,      code_challenge(attempt.verifier)};
    const SignInSettings settings = sign_in_settings(app);
    base::async::Clock& clock = settings.clock ? *settings.clock : base::async::real_clock();
    auto exchanging = ce::exchange_credentials(std::move(request));
    auto stoppable = base::async::until_stopped(cancel, std::move(exchanging));
    auto timed = co_await base::async::with_timeout(clock, settings.credentials_limit, std::move(stoppable));
    if (!timed)
      result = {ce::ExchangeResult::Kind::failed, std::string(kTimedOut), std::nullopt};
    else if (!*timed)
      result = {ce::ExchangeResult::Kind::failed, std::string(attempt_state::kCancelled), std::nullopt};
    else
      result = std::move(**timed);
  }

  auto requiring = attempt_state::require_current(*slot, id);
  auto guard = co_await std::move(requiring);
  if (!guard) co_return std::unexpected(guard.error());

  Outcome outcome = fail(kCouldNotSave);
  switch (result.kind) {
    case ce::ExchangeResult::Kind::signed_in: {
      auto loading = base::async::run_blocking([&] { return auth_token::load_token(app); });
      auto stored = co_await std::move(loading);
      if (!stored) {
        outcome = fail(kCouldNotSave);
      } else if (*stored) {
        outcome = fail(kAccountChanged);
      } else {
        auto completing = complete_credential_sign_in(app, result.text, attempt.state);
        auto completed = co_await std::move(completing);
        outcome = completed ? Outcome(CredentialOutcome{false}) : Outcome(std::unexpected(completed.error()));
      }
      break;
    }
    case ce::ExchangeResult::Kind::verification_required:
      if (!result.continuation) {
        outcome = fail(kNoContinuation);
      } else if (!acceptable_continuation(*result.continuation)) {
        outcome = fail(kBadVerification);
      } else {
        attempt.continuation = *result.continuation;
        auto recording = base::async::run_blocking([&] { return (*recovery)->update(app, attempt); });
        auto recorded = co_await std::move(recording);
        outcome = recorded ? Outcome(CredentialOutcome{true}) : Outcome(std::unexpected(recorded.error()));
      }
      break;
    case ce::ExchangeResult::Kind::failed:
      outcome = fail(result.text);
      break;
  }
  if (!outcome) {
    auto discarding = base::async::run_blocking([&] { (*recovery)->discard_if_state(app, attempt.state); });
    co_await std::move(discarding);
  }
  slot->active.reset();
  co_return outcome;
}

}  // namespace app_lib::desktop_signin::credentials
