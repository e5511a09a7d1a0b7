#pragma once
// The user's credentials in the Secret Service (org.freedesktop.secrets on the session bus, as
// GNOME Keyring and KeePassXC provide it), through libsecret.
//
// Each credential is one item of the default collection, found by its attributes: "target" (the
// target name), "key" (the user name), "service" (the target name after "<key>.", when it has that
// form) and "persist". The secret is the blob's text when the blob is UTF-16LE text (so the user's
// keyring tools show it as written), raw bytes otherwise.
//
// No call ever asks the user to unlock anything: a locked item or collection is an error, so a
// caller falls back to its own store instead of waiting on a prompt nobody sees.
//
// `SystemCredentialStore` is the process's store: the Secret Service when one answers on the
// session bus, the sealed file store otherwise (with a one-time warning). While the Secret Service
// answers, a credential found only in the file store is moved into it on its first read, and every
// write removes the file store's copy, so a token kept while there was no Secret Service survives.
//
// All calls are synchronous and may run on any thread.
#include <atomic>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/credential_store.hpp"

namespace platform {

class SecretServiceCredentialStore : public CredentialStore {
 public:
  std::expected<std::optional<GenericCredential>, std::string> read(std::string_view target_name) override;
  std::expected<void, std::string> write(const GenericCredential& credential) override;
  std::expected<bool, std::string> remove(std::string_view target_name) override;
};

// Whether a Secret Service answers on the session bus of this process's environment: a bus
// address is known ($DBUS_SESSION_BUS_ADDRESS, or $XDG_RUNTIME_DIR/bus) and a session opens with
// the service. No bus is started for the question.
bool secret_service_answers();
// Drops the process's connection to the Secret Service, so the next call connects anew (for tests
// that start a bus of their own).
void forget_secret_service();

class SystemCredentialStore : public CredentialStore {
 public:
  SystemCredentialStore(std::shared_ptr<CredentialStore> secret_service, std::shared_ptr<CredentialStore> file_store,
                        std::function<bool()> secret_service_answers);

  std::expected<std::optional<GenericCredential>, std::string> read(std::string_view target_name) override;
  std::expected<void, std::string> write(const GenericCredential& credential) override;
  std::expected<bool, std::string> remove(std::string_view target_name) override;

 private:
  // The Secret Service when it answers; else none, after the one-time warning.
  CredentialStore* secret_service();

  std::shared_ptr<CredentialStore> secret_service_;
  std::shared_ptr<CredentialStore> file_store_;
  std::function<bool()> answers_;
  std::atomic<bool> warned_{false};
};

// The process's default store: a SystemCredentialStore over the Secret Service and the file store
// of the process environment's folders.
std::shared_ptr<CredentialStore> make_system_credential_store();

}  // namespace platform
