#include "app_lib/lib/login_records.hpp"

#include <algorithm>

#include "base/json/record.hpp"

namespace app_lib::lib {

namespace j = base::json;

constexpr auto json_record(const CliLogin*) {
  using T = CliLogin;
  return j::record<T>("CliLogin", j::field<&T::id>("id"), j::field<&T::cli>("cli"), j::field<&T::name>("name"),
                      j::field<&T::created_at>("created_at"));
}
KORVEL_JSON_HOOKS(CliLogin)

constexpr auto json_record(const CliLoginStatus*) {
  using T = CliLoginStatus;
  return j::record<T>("CliLoginStatus", j::field<&T::logged_in>("logged_in"),
                      j::field<&T::auth_verified>("auth_verified"), j::field<&T::email>("email"),
                      j::field<&T::org_name>("org_name"), j::field<&T::subscription_type>("subscription_type"));
}
KORVEL_JSON_HOOKS(CliLoginStatus)

constexpr auto json_choices(const RecoveryStatus*) {
  return j::choices("idle", "verification_required", "reset_requested", "reset_ready", "password_reset",
                   "signed_in");
}

constexpr auto json_record(const EmailRecoveryStatus*) {
  using T = EmailRecoveryStatus;
  return j::record<T>("EmailRecoveryStatus", j::field<&T::status>("status"),
                      j::field<&T::email>("email", j::skip_when_absent));
}
KORVEL_JSON_HOOKS(EmailRecoveryStatus)

constexpr auto json_record(const ProviderApps*) {
  using T = ProviderApps;
  return j::record<T>("ProviderApps", j::field<&T::claude_desktop>("claude_desktop"),
                      j::field<&T::openai_desktop>("openai_desktop"));
}
KORVEL_JSON_HOOKS(ProviderApps)

std::string serialize_cli_login(const CliLogin& login) { return j::to_text(login); }
std::string serialize_cli_logins(const std::vector<CliLogin>& logins) { return j::to_text(logins); }
std::string serialize_cli_login_status(const CliLoginStatus& status) { return j::to_text(status); }
std::string serialize_email_recovery_status(const EmailRecoveryStatus& status) { return j::to_text(status); }
std::string serialize_provider_apps(const ProviderApps& apps) { return j::to_text(apps); }

std::string_view status_word(RecoveryStatus status) {
  static constexpr auto names = json_choices(static_cast<const RecoveryStatus*>(nullptr));
  return names[static_cast<std::size_t>(status)];
}

EmailRecoveryStatus recovery_status(const RecoveryFacts& facts) {
  EmailRecoveryStatus out;
  if (facts.password_reset_phase) {
    out.status = facts.reset_link_opened ? RecoveryStatus::reset_ready
                 : facts.reset_requested ? RecoveryStatus::reset_requested
                                         : RecoveryStatus::idle;
  } else {
    out.status = facts.verification_pending ? RecoveryStatus::verification_required : RecoveryStatus::idle;
  }
  out.email = facts.email;
  return out;
}

namespace {

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return std::ranges::equal(a, b, [&](char x, char y) { return lower(x) == lower(y); });
}

}  // namespace

std::expected<EmailRecoveryStatus, std::string> confirm_reset_reply(const base::json::Value& reply,
                                                                    std::string_view recovery_email) {
  const auto invalid = [] { return std::unexpected(std::string(kInvalidResetResponseText)); };
  if (!reply.is_object()) return invalid();
  auto status = reply.find("status");
  auto email = reply.find("email");
  if (status == reply.end() || !status->is_string() || status->get_ref<const std::string&>() != "password_reset")
    return invalid();
  if (email == reply.end() || !email->is_string() ||
      !equal_ignoring_ascii_case(email->get_ref<const std::string&>(), recovery_email))
    return invalid();
  return EmailRecoveryStatus{RecoveryStatus::password_reset, std::string(recovery_email)};
}

ProviderApps onboarding_detect_provider_apps() { return ProviderApps{}; }

}  // namespace app_lib::lib
