#include "app_lib/desktop_signin/email_recovery/flows.hpp"

#include "base/text/ascii.hpp"

#include <cstdlib>

#include "app_lib/desktop_signin/desktop_signin.hpp"
#include "app_lib/lib/email_links.hpp"
#include "app_lib/release_channel/release_channel.hpp"
#include "base/async/runtime.hpp"

namespace app_lib::desktop_signin::email_recovery {
namespace {

using boost::asio::awaitable;
using state::Pending;
using state::PendingKind;
using lib::RecoveryStatus;

constexpr std::string_view kDefaultTokenPrefix = "kvl_";

std::string_view trimmed(std::string_view text) { return base::text::trim_ascii_blank(text); }

using base::text::ascii_iequal;

std::unexpected<std::string> fail(std::string_view text) { return std::unexpected(std::string(text)); }

template <class F>
awaitable<std::invoke_result_t<F&>> blocking(F fn) {
  return base::async::run_blocking(std::move(fn));
}

std::expected<std::string, std::string> api_base_of(const shell::App& app, std::string_view api_url) {
  return validate_api_url(release_channel::current_channel(app), api_url);
}

// The attempt read again after an exchange must be the one the flow started from.
std::expected<Pending, std::string> unchanged_pending(const shell::App& app, const Pending& started) {
  auto again = pending_of_kind(app, started.api_url, started.kind);
  if (!again) return std::unexpected(again.error());
  if (!state::same_state(again->state, started.state)) return fail(state::kChanged);
  return again;
}

exchange::ExchangeRequest request_of(AuthClient client, std::string api_base, std::string path, nlohmann::json body) {
  return exchange::ExchangeRequest{std::move(client), std::move(api_base), std::move(path), std::move(body)};
}

// Claims the slot and runs one exchange, cancellably. On return the slot is locked again and
// still this attempt's (else "Sign-in cancelled."): the caller finishes under `guard` and then
// empties the slot.
struct Exchanged {
  base::async::AsyncMutex::Guard guard;
  exchange::Outcome outcome;
};
awaitable<std::expected<Exchanged, std::string>> exchange_in_slot(const shell::App& app,
                                                                   attempt_state::DesktopSignIn& slot, Claim claim,
                                                                   std::string api_base, std::string path,
                                                                   nlohmann::json body) {
  exchange::Outcome outcome = fail(kCouldNotStart);
  if (auto client = desktop_auth_client(app)) {
    auto running = run_exchange_cancellable(claim.cancel, request_of(std::move(*client), std::move(api_base),
                                                                     std::move(path), std::move(body)));
    auto raced = co_await std::move(running);
    outcome = raced ? std::move(*raced) : fail(exchange::kCancelled);
  }
  auto requiring = attempt_state::require_current(slot, claim.id);
  auto guard = co_await std::move(requiring);
  if (!guard) co_return std::unexpected(guard.error());
  co_return Exchanged{std::move(*guard), std::move(outcome)};
}

}  // namespace

std::string account_token_prefix() {
  if (const char* set = std::getenv("KORVEL_ACCOUNT_TOKEN_PREFIX")) {
    const std::string_view p(set);
    const auto lower = [](char c) { return c >= 'a' && c <= 'z'; };
    if (p.size() == 4 && lower(p[0]) && lower(p[1]) && lower(p[2]) && p[3] == '_') return std::string(p);
  }
  return std::string(kDefaultTokenPrefix);
}

bool acceptable_email(std::string_view email) {
  return email.size() <= 254 && !trimmed(email).empty() && email.find('@') != std::string_view::npos;
}

std::expected<std::shared_ptr<state::EmailRecovery>, std::string> recovery_of(const shell::App& app) {
  if (auto r = app.try_state<state::EmailRecovery>()) return r;
  return fail(state::kUpdateFailed);
}

awaitable<std::expected<Claim, std::string>> claim_attempt(attempt_state::DesktopSignIn& slot) {
  auto locking = slot.mutex.lock();
  auto guard = co_await std::move(locking);
  if (slot.active) co_return fail(kBusy);
  attempt_state::ActiveAttempt attempt{std::stop_source{}, attempt_state::next_attempt_id()};
  Claim claim{attempt.id, attempt.stop.get_token()};
  slot.active = std::move(attempt);
  co_return claim;
}

std::expected<Pending, std::string> pending_of_kind(const shell::App& app, std::string_view api_base,
                                                    PendingKind kind) {
  auto recovery = recovery_of(app);
  if (!recovery) return std::unexpected(recovery.error());
  auto current = (*recovery)->current(app, api_base);
  if (!current) return std::unexpected(current.error());
  if (!*current || (*current)->kind != kind) return fail(kExpired);
  return **current;
}

EmailRecoveryStatus from_pending(const Pending& pending) {
  EmailRecoveryStatus out;
  out.email = pending.email;
  if (pending.kind == PendingKind::reset)
    out.status = pending.code ? RecoveryStatus::reset_ready
                 : pending.reset_requested ? RecoveryStatus::reset_requested
                                           : RecoveryStatus::idle;
  else
    out.status = pending.continuation ? RecoveryStatus::verification_required : RecoveryStatus::idle;
  return out;
}

std::expected<std::string, std::string> signed_in_token(const exchange::RecoveryReply& reply) {
  if (!reply.is_object()) return fail(kInvalidSignIn);
  auto status = reply.find("status");
  auto token = reply.find("token");
  if (status == reply.end() || !status->is_string() || status->get_ref<const std::string&>() != "signed_in")
    return fail(kInvalidSignIn);
  if (token == reply.end() || !token->is_string()) return fail(kInvalidSignIn);
  const std::string& text = token->get_ref<const std::string&>();
  if (text.size() < 33 || text.size() > 4096 || !text.starts_with(account_token_prefix())) return fail(kInvalidSignIn);
  return text;
}

Status status(const shell::App& app, std::string_view api_url) {
  auto base = api_base_of(app, api_url);
  if (!base) return std::unexpected(base.error());
  auto recovery = recovery_of(app);
  if (!recovery) return std::unexpected(recovery.error());
  auto current = (*recovery)->current(app, *base);
  if (!current) return std::unexpected(current.error());
  if (*current) return from_pending(**current);
  return EmailRecoveryStatus{RecoveryStatus::idle, (*recovery)->expired_email()};
}

awaitable<Status> cancel(shell::App app) {
  auto slot = attempt_state::slot_of(app);
  auto locking = slot->mutex.lock();
  auto guard = co_await std::move(locking);
  if (slot->active) {
    slot->active->stop.request_stop();
    slot->active.reset();
  }
  auto recovery = recovery_of(app);
  if (!recovery) co_return std::unexpected(recovery.error());
  auto clearing = blocking([&] { return (*recovery)->clear(app); });
  if (auto cleared = co_await std::move(clearing); !cleared) co_return std::unexpected(cleared.error());
  co_return EmailRecoveryStatus{};
}

awaitable<Status> desktop_password_reset_request(shell::App app, std::string api_url, std::string email) {
  auto base = api_base_of(app, api_url);
  if (!base) co_return std::unexpected(base.error());
  if (!acceptable_email(email)) co_return fail(kInvalidEmail);
  auto recovery = recovery_of(app);
  if (!recovery) co_return std::unexpected(recovery.error());
  auto slot = attempt_state::slot_of(app);

  Claim claim;
  Pending started;
  {
    auto locking = slot->mutex.lock();
    auto guard = co_await std::move(locking);
    if (slot->active) co_return fail(kBusy);
    auto beginning = blocking([&] { return (*recovery)->begin(app, PendingKind::reset, *base, email); });
    auto begun = co_await std::move(beginning);
    if (!begun) co_return std::unexpected(begun.error());
    started = std::move(*begun);
    attempt_state::ActiveAttempt attempt{std::stop_source{}, attempt_state::next_attempt_id()};
    claim = Claim{attempt.id, attempt.stop.get_token()};
    slot->active = std::move(attempt);
  }

  nlohmann::json body{{"code_challenge", code_challenge(started.verifier)},
                      {"email", started.email},
                      {"state", started.state}};
  auto exchanging = exchange_in_slot(app, *slot, claim, *base, "desktop/password/reset/", std::move(body));
  auto exchanged = co_await std::move(exchanging);
  if (!exchanged) co_return std::unexpected(exchanged.error());

  auto finishing = blocking([&]() -> Status {
    if (!exchanged->outcome) return std::unexpected(exchanged->outcome.error());
    auto again = unchanged_pending(app, started);
    if (!again) return std::unexpected(again.error());
    again->reset_requested = true;
    if (auto updated = (*recovery)->update(app, *again); !updated) return std::unexpected(updated.error());
    return from_pending(*again);
  });
  Status result = co_await std::move(finishing);
  if (!result) {
    // A failed request leaves nothing pending.
    auto discarding = blocking([&] { (*recovery)->discard_if_state(app, started.state); });
    co_await std::move(discarding);
  }
  slot->active.reset();
  co_return result;
}

awaitable<Status> desktop_email_recovery_open(shell::App app, std::string api_url, std::string url) {
  auto base = api_base_of(app, api_url);
  if (!base) co_return std::unexpected(base.error());
  auto link = lib::check_email_link_app(release_channel::current_channel(app), url);
  if (!link) co_return std::unexpected(link.error());
  auto recovery = recovery_of(app);
  if (!recovery) co_return std::unexpected(recovery.error());

  if (link->kind == lib::EmailLink::Kind::email_verified) {
    auto reading = blocking([&] { return (*recovery)->current(app, *base); });
    auto current = co_await std::move(reading);
    if (!current) co_return std::unexpected(current.error());
    if (!*current || (*current)->kind != PendingKind::verification) co_return EmailRecoveryStatus{};
    auto completing = verification_complete(std::move(app), std::move(api_url));
    co_return co_await std::move(completing);
  }

  auto working = blocking([&]() -> Status {
    auto pending = pending_of_kind(app, *base, PendingKind::reset);
    if (!pending) return std::unexpected(pending.error());
    if (!state::same_state(link->state, pending->state)) return fail(kOlderLink);
    if (link->kind == lib::EmailLink::Kind::reset) {
      if (pending->code && *pending->code != link->code) return fail(state::kSecondLink);
      pending->code = link->code;
      if (auto updated = (*recovery)->update(app, *pending); !updated) return std::unexpected(updated.error());
      return from_pending(*pending);
    }
    if (auto finished = (*recovery)->finish(app, pending->state); !finished) return std::unexpected(finished.error());
    return EmailRecoveryStatus{RecoveryStatus::idle, pending->email};
  });
  Status result = co_await std::move(working);
  if (result) raise_setup_window(app);
  co_return result;
}

awaitable<Status> desktop_password_reset_confirm(shell::App app, std::string api_url, std::string password,
                                                 std::string confirmation) {
  auto base = api_base_of(app, api_url);
  if (!base) co_return std::unexpected(base.error());
  if (password.empty() || password.size() > 4096 || password != confirmation) co_return fail(kMatchingPasswords);
  auto recovery = recovery_of(app);
  if (!recovery) co_return std::unexpected(recovery.error());
  auto reading = blocking([&] { return pending_of_kind(app, *base, PendingKind::reset); });
  auto pending = co_await std::move(reading);
  if (!pending) co_return std::unexpected(pending.error());
  if (!pending->code) co_return fail(kOpenLinkFirst);

  auto slot = attempt_state::slot_of(app);
  auto claiming = claim_attempt(*slot);
  auto claim = co_await std::move(claiming);
  if (!claim) co_return std::unexpected(claim.error());
  nlohmann::json body{{"code", *pending->code},
                      {"code_verifier", pending->verifier},
                      {"new_password1", password},
                      {"new_password2", confirmation},
                      {"state", pending->state}};
  auto exchanging = exchange_in_slot(app, *slot, *claim, *base, "desktop/password/reset/confirm/", std::move(body));
  auto exchanged = co_await std::move(exchanging);
  if (!exchanged) co_return std::unexpected(exchanged.error());

  auto finishing = blocking([&]() -> Status {
    if (!exchanged->outcome) return std::unexpected(exchanged->outcome.error());
    const auto& reply = *exchanged->outcome;
    const auto status = reply.is_object() ? reply.find("status") : reply.end();
    const auto email = reply.is_object() ? reply.find("email") : reply.end();
    if (!reply.is_object() || status == reply.end() || !status->is_string() ||
        status->get_ref<const std::string&>() != "password_reset" || email == reply.end() || !email->is_string() ||
        !ascii_iequal(email->get_ref<const std::string&>(), pending->email))
      return fail(lib::kInvalidResetResponseText);
    if (auto finished = (*recovery)->finish(app, pending->state); !finished) return std::unexpected(finished.error());
    return EmailRecoveryStatus{RecoveryStatus::password_reset, pending->email};
  });
  Status result = co_await std::move(finishing);
  slot->active.reset();
  co_return result;
}

awaitable<Status> desktop_email_verification_resend(shell::App app, std::string api_url) {
  auto base = api_base_of(app, api_url);
  if (!base) co_return std::unexpected(base.error());
  auto reading = blocking([&] { return pending_of_kind(app, *base, PendingKind::verification); });
  auto pending = co_await std::move(reading);
  if (!pending) co_return std::unexpected(pending.error());
  auto slot = attempt_state::slot_of(app);
  auto claiming = claim_attempt(*slot);
  auto claim = co_await std::move(claiming);
  if (!claim) co_return std::unexpected(claim.error());
  nlohmann::json body{{"email", pending->email}};
  auto exchanging = exchange_in_slot(app, *slot, *claim, *base, "email/resend/", std::move(body));
  auto exchanged = co_await std::move(exchanging);
  if (!exchanged) co_return std::unexpected(exchanged.error());
  auto finishing = blocking([&]() -> Status {
    if (!exchanged->outcome) return std::unexpected(exchanged->outcome.error());
    auto again = unchanged_pending(app, *pending);
    if (!again) return std::unexpected(again.error());
    return from_pending(*again);
  });
  Status result = co_await std::move(finishing);
  slot->active.reset();
  co_return result;
}

awaitable<Status> verification_complete(shell::App app, std::string api_url) {
  auto base = api_base_of(app, api_url);
  if (!base) co_return std::unexpected(base.error());
  auto reading = blocking([&] { return pending_of_kind(app, *base, PendingKind::verification); });
  auto pending = co_await std::move(reading);
  if (!pending) co_return std::unexpected(pending.error());
  if (!pending->continuation) co_return fail(kFinishFirst);
  auto slot = attempt_state::slot_of(app);
  auto claiming = claim_attempt(*slot);
  auto claim = co_await std::move(claiming);
  if (!claim) co_return std::unexpected(claim.error());
  nlohmann::json body{{"code_verifier", pending->verifier},
                      {"continuation", *pending->continuation},
                      {"state", pending->state}};
  auto exchanging =
      exchange_in_slot(app, *slot, *claim, *base, "desktop/email/verification/complete/", std::move(body));
  auto exchanged = co_await std::move(exchanging);
  if (!exchanged) co_return std::unexpected(exchanged.error());

  Status result = fail(kInvalidSignIn);
  std::optional<std::string> token;
  {
    auto checking = blocking([&]() -> Status {
      if (!exchanged->outcome) return std::unexpected(exchanged->outcome.error());
      auto again = unchanged_pending(app, *pending);
      if (!again) return std::unexpected(again.error());
      const auto& reply = *exchanged->outcome;
      if (reply.is_object()) {
        auto s = reply.find("status");
        if (s != reply.end() && s->is_string() && s->get_ref<const std::string&>() == "verification_required")
          return from_pending(*again);
      }
      auto signed_in = signed_in_token(reply);
      if (!signed_in) return std::unexpected(signed_in.error());
      token = std::move(*signed_in);
      return EmailRecoveryStatus{RecoveryStatus::signed_in, std::nullopt};
    });
    result = co_await std::move(checking);
  }
  if (result && token) {
    auto completing = complete_credential_sign_in(app, std::move(*token), pending->state);
    if (auto completed = co_await std::move(completing); !completed) result = std::unexpected(completed.error());
  }
  slot->active.reset();
  co_return result;
}

}  // namespace app_lib::desktop_signin::email_recovery
