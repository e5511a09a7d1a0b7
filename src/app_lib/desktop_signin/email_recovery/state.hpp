#pragma once
// The one pending e-mail recovery attempt (verify the address, or reset a forgotten password) of
// this installation and channel. It survives restarts in two halves that must agree: the whole
// record as a secret in the credential store (key "email-recovery"), and a marker file
// `email-recovery-state` holding only the record's `state`. Every operation runs under one lock,
// which is also the guard of the account token's stores and removals.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "app_lib/auth_token/signed_in.hpp"

namespace app_lib::desktop_signin::email_recovery::state {

inline constexpr std::string_view kSecretKey = "email-recovery";
inline constexpr std::string_view kMarkerFile = "email-recovery-state";
inline constexpr std::size_t kMaxMarkerBytes = 128;
inline constexpr std::size_t kMaxRecordUtf16 = 1280;
inline constexpr std::uint64_t kVerificationSeconds = 900;
inline constexpr std::uint64_t kResetSeconds = 1800;

inline constexpr std::string_view kUpdateFailed = "Could not securely update email recovery. Please try again.";
inline constexpr std::string_view kChanged = "Email recovery changed. Please start again.";
inline constexpr std::string_view kSecondLink = "Another reset link is already open. Finish it or request a new one.";
inline constexpr std::string_view kSignedIn = "Sign out before recovering another account.";

enum class PendingKind { verification, reset };

struct Pending {
  PendingKind kind = PendingKind::verification;
  std::string api_url;
  std::string email;
  std::string state;
  std::string verifier;
  std::optional<std::string> continuation;
  std::optional<std::string> code;
  bool reset_requested = false;
  std::uint64_t expires_at = 0;
  bool operator==(const Pending&) const = default;

  // The attempt belongs to this address, has not expired at `now`, and its identifiers are sound.
  bool matches(std::string_view api_address, std::uint64_t now) const;
};

// The compact JSON of a record (null for a missing continuation or code).
std::string pending_text(const Pending& pending);
// A record from its JSON text; none when it does not read.
std::optional<Pending> read_pending(std::string_view text);
// UTF-16 code units of a UTF-8 text.
std::size_t utf16_length(std::string_view text);
// Equality whose time does not depend on where the texts differ.
bool same_state(std::string_view a, std::string_view b);

class EmailRecovery final : public auth_token::AccountChangeGuard {
 public:
  // Unix time in whole seconds (0 before 1970). Tests give a fake one.
  using Clock = std::function<std::uint64_t()>;
  explicit EmailRecovery(Clock clock = {});

  std::expected<Pending, std::string> begin(const shell::App& app, PendingKind kind, std::string_view api_address,
                                            std::string_view email);
  std::expected<void, std::string> update(const shell::App& app, const Pending& next);
  std::expected<std::optional<Pending>, std::string> current(const shell::App& app, std::string_view api_address);
  std::expected<void, std::string> clear(const shell::App& app);
  void discard_if_state(const shell::App& app, std::string_view state);
  std::expected<void, std::string> finish(const shell::App& app, const std::optional<std::string>& expected_state);
  std::expected<void, std::string> finish_and_store_token(const shell::App& app,
                                                          const std::optional<std::string>& expected_state,
                                                          std::string_view token);
  std::optional<std::string> expired_email() const;

  // The account-change guard: a token stored or removed discards any attempt first.
  std::expected<void, std::string> finish_and_store_token(const shell::App& app, std::string_view token) override;
  std::expected<void, std::string> forget_for_sign_out(const shell::App& app) override;
  std::expected<void, std::string> clear_recovery(const shell::App& app) override { return clear(app); }

 private:
  std::expected<void, std::string> refresh(const shell::App& app, std::uint64_t now);
  std::expected<std::optional<Pending>, std::string> load_persisted(const shell::App& app);
  std::expected<void, std::string> save_persisted(const shell::App& app, const Pending& pending);
  std::expected<void, std::string> clear_persisted(const shell::App& app);
  std::expected<void, std::string> discard(const shell::App& app);
  std::expected<void, std::string> check_expected(const shell::App& app, const std::string& expected, std::uint64_t now);
  // The check and cleanup that finishing an attempt shares; the caller holds `mutex_`.
  std::expected<void, std::string> finish_locked(const shell::App& app, const std::optional<std::string>& expected_state);

  Clock clock_;
  mutable std::mutex mutex_;
  std::optional<Pending> pending_;
  std::optional<std::string> expired_email_;
  bool loaded_ = false;
};

// The marker file's path: the local data folder, channel-scoped. Error: the update failure text.
std::expected<std::filesystem::path, std::string> state_file_path(const shell::App& app);

}  // namespace app_lib::desktop_signin::email_recovery::state
