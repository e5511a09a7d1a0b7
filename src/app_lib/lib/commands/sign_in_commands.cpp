// The web UI's sign-in commands: the browser sign-in (start one, cancel whatever attempt runs),
// the e-mail sign-in and the e-mail recovery steps, the agent setup's sign-in page and the
// onboarding mail draft.
#include "app_lib/desktop_signin/attempt_state.hpp"
#include "app_lib/desktop_signin/credentials.hpp"
#include "app_lib/desktop_signin/desktop_signin.hpp"
#include "app_lib/desktop_signin/email_recovery/flows.hpp"
#include "app_lib/mail_draft/mail_draft.hpp"
#include "app_lib/lib/commands/define_async.hpp"
#include "app_lib/lib/commands/modules.hpp"

namespace app_lib::lib::commands {
namespace {

using Result = boost::asio::awaitable<std::expected<void, std::string>>;

// The sign-up choices: {"newsletterConsent": bool} (a missing key is false), or an array of at
// most one boolean.
std::expected<bool, std::string> newsletter_consent(const nlohmann::json& choices,
                                                   std::string_view command = "desktop_sign_in_start") {
  const std::string prefix = "invalid args `signupChoices` for command `" + std::string(command) + "`: ";
  if (choices.is_null()) return false;
  if (choices.is_object()) {
    auto it = choices.find("newsletterConsent");
    if (it == choices.end()) return false;
    if (!it->is_boolean()) return std::unexpected(prefix + "invalid type, expected a boolean");
    return it->get<bool>();
  }
  if (choices.is_array()) {
    if (choices.size() > 1) return std::unexpected(prefix + "invalid length, expected struct SignupChoices with 1 element");
    if (choices.empty()) return false;
    if (!choices[0].is_boolean()) return std::unexpected(prefix + "invalid type, expected a boolean");
    return choices[0].get<bool>();
  }
  return std::unexpected(prefix + "invalid type, expected struct SignupChoices");
}

Result start_attempt(shell::App app, std::string api_url, std::optional<std::string> provider,
             std::optional<nlohmann::json> choices) {
  std::optional<bool> consent;
  if (choices) {
    auto read = newsletter_consent(*choices);
    if (!read) co_return std::unexpected(read.error());
    consent = *read;
  }
  auto starting = desktop_signin::start_sign_in(std::move(app), std::move(provider), std::move(api_url), consent);
  co_return co_await std::move(starting);
}

boost::asio::awaitable<void> cancel_attempt(shell::App app) {
  auto cancelling = desktop_signin::cancel_sign_in(std::move(app));
  co_await std::move(cancelling);
}

boost::asio::awaitable<shell::InvokeResult> sign_in_with_credentials(
    shell::App app, std::string api_url, desktop_signin::credentials::CredentialIntent intent,
    std::optional<std::string> name, std::string email,
    std::string password, std::optional<std::string> confirmation, std::optional<nlohmann::json> choices) {
  const bool reg = intent == desktop_signin::credentials::CredentialIntent::register_account;
  bool consent = false;
  if (choices) {
    auto read = newsletter_consent(*choices, "desktop_sign_in_credentials");
    if (!read) co_return std::unexpected(read.error());
    consent = *read;
  }
  desktop_signin::credentials::CredentialsArgs args{std::move(api_url), reg,          std::move(name),
                                                    std::move(email),   std::move(password), std::move(confirmation),
                                                    consent};
  auto running = desktop_signin::credentials::desktop_sign_in_credentials(std::move(app), std::move(args));
  auto outcome = co_await std::move(running);
  if (!outcome) co_return std::unexpected(outcome.error());
  co_return desktop_signin::credentials::outcome_json(*outcome);
}

}  // namespace

void register_sign_in_commands(CommandTable& table) {
  namespace er = desktop_signin::email_recovery;
  table.add(async("desktop_sign_in_credentials", &sign_in_with_credentials, AppHandle{}, Json<std::string>{"apiUrl"},
                  Json<desktop_signin::credentials::CredentialIntent>{"intent", "CredentialIntent", nlohmann::json("login")}, Json<std::optional<std::string>>{"name"},
                  Json<std::string>{"email"}, Json<std::string>{"password"},
                  Json<std::optional<std::string>>{"passwordConfirmation"},
                  Json<std::optional<nlohmann::json>>{"signupChoices", "sign-up choices record"}));
  table.add(sync(
      "desktop_email_recovery_status", [](shell::App app, std::string api_url) { return er::status(app, api_url); },
      AppHandle{}, Json<std::string>{"apiUrl"}));
  table.add(async("desktop_email_recovery_cancel", &er::cancel, AppHandle{}));
  table.add(async("desktop_password_reset_request", &er::desktop_password_reset_request, AppHandle{},
                  Json<std::string>{"apiUrl"}, Json<std::string>{"email"}));
  table.add(async("desktop_email_recovery_open", &er::desktop_email_recovery_open, AppHandle{},
                  Json<std::string>{"apiUrl"}, Json<std::string>{"url"}));
  table.add(async("desktop_password_reset_confirm", &er::desktop_password_reset_confirm, AppHandle{},
                  Json<std::string>{"apiUrl"}, Json<std::string>{"password"},
                  Json<std::string>{"passwordConfirmation"}));
  table.add(async("desktop_email_verification_resend", &er::desktop_email_verification_resend, AppHandle{},
                  Json<std::string>{"apiUrl"}));
  table.add(async("desktop_email_verification_complete", &er::verification_complete, AppHandle{},
                  Json<std::string>{"apiUrl"}));
  table.add(async(
      "mail_compose_draft",
      [](shell::App app, lib::MailComposeDraftRequest request) -> shell::InvokeResult {
        return mail_draft::mail_compose_draft(app, request);
      },
      AppHandle{},
      Json<lib::MailComposeDraftRequest>{"request", "MailComposeDraftRequest",
                                         nlohmann::json{{"to", "a"}, {"subject", "b"}, {"body", "c"}}}));
  table.add(async("desktop_sign_in_start", &start_attempt, AppHandle{}, Json<std::string>{"apiUrl"},
                  Json<std::optional<std::string>>{"provider"},
                  Json<std::optional<nlohmann::json>>{"signupChoices", "sign-up choices record"}));
  table.add(async("desktop_sign_in_cancel", &cancel_attempt, AppHandle{}));
}

}  // namespace app_lib::lib::commands
