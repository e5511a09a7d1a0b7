#pragma once
// The answers of the extra agent login commands, the e-mail recovery commands and the provider
// app detection.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/read.hpp"

namespace app_lib::lib {

// One extra agent login (also the element of "cli-logins.json"); every key always written.
struct CliLogin {
  std::string id;          // version-4 UUID, hyphenated lower case
  std::string cli;         // "claude_cli"
  std::string name;
  std::string created_at;  // RFC 3339
  bool operator==(const CliLogin&) const = default;
};
void json_read(const base::json::Node& node, CliLogin& out);
void json_write(base::json::Ordered& out, const CliLogin& value);
std::string serialize_cli_login(const CliLogin& login);
// "cli_logins_list": a JSON array of logins.
std::string serialize_cli_logins(const std::vector<CliLogin>& logins);

// Whether a saved login is signed in; every key always written, absent values as null.
struct CliLoginStatus {
  bool logged_in = false;
  std::optional<bool> auth_verified;
  std::optional<std::string> email;
  std::optional<std::string> org_name;
  std::optional<std::string> subscription_type;
  bool operator==(const CliLoginStatus&) const = default;
};
void json_read(const base::json::Node& node, CliLoginStatus& out);
void json_write(base::json::Ordered& out, const CliLoginStatus& value);
std::string serialize_cli_login_status(const CliLoginStatus& status);

enum class RecoveryStatus : std::uint8_t {
  idle,
  verification_required,
  reset_requested,
  reset_ready,
  password_reset,
  signed_in,
};
std::string_view status_word(RecoveryStatus status);

// {"status": word, "email"?: text} (the key left out when there is no address).
struct EmailRecoveryStatus {
  RecoveryStatus status = RecoveryStatus::idle;
  std::optional<std::string> email;
  bool operator==(const EmailRecoveryStatus&) const = default;
};
void json_read(const base::json::Node& node, EmailRecoveryStatus& out);
void json_write(base::json::Ordered& out, const EmailRecoveryStatus& value);
std::string serialize_email_recovery_status(const EmailRecoveryStatus& status);

// What the e-mail recovery state knows, as far as the status word depends on it.
struct RecoveryFacts {
  bool password_reset_phase = false;
  bool reset_link_opened = false;
  bool reset_requested = false;
  bool verification_pending = false;
  std::optional<std::string> email;
};
// In the password-reset phase: reset_ready, else reset_requested, else idle; otherwise
// verification_required or idle. The address goes into `email`.
EmailRecoveryStatus recovery_status(const RecoveryFacts& facts);

inline constexpr std::string_view kInvalidResetResponseText = "The reset response was invalid. Please try again.";
// The answer of "desktop_password_reset_confirm" from the service's reply: the reply must hold
// "status" exactly "password_reset" and "email" equal to the recovery's address (ASCII letters
// compared without regard to case); the answer carries the recovery's address.
std::expected<EmailRecoveryStatus, std::string> confirm_reset_reply(const base::json::Value& reply,
                                                                    std::string_view recovery_email);

// Which AI provider desktop apps are present.
struct ProviderApps {
  bool claude_desktop = false;
  bool openai_desktop = false;
  bool operator==(const ProviderApps&) const = default;
};
void json_read(const base::json::Node& node, ProviderApps& out);
void json_write(base::json::Ordered& out, const ProviderApps& value);
std::string serialize_provider_apps(const ProviderApps& apps);

// Body of "onboarding_detect_provider_apps": looks for nothing on this platform.
ProviderApps onboarding_detect_provider_apps();

}  // namespace app_lib::lib
