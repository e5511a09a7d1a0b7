#pragma once
// One secret text per key and service name in the user's credential store: a generic
// credential whose target name is "<key>.<service>", whose user name is the key and whose blob
// is the secret as UTF-16 code units, little-endian, without a terminating zero. It is always
// written with local-machine persistence, never the roaming one.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace platform {
class CredentialStore;
}

namespace app_lib::windows_credential_store {

struct StoredSecret {
  std::string secret;
  bool local_machine = false;  // the credential is persisted on the local machine
  bool operator==(const StoredSecret&) const = default;
};

// "<key>.<service>"
std::string target_name(std::string_view service, std::string_view key);

// None when the credential does not exist. Errors: "stored credential is not UTF-16" for a blob
// of odd size or with an unpaired surrogate; the store's own error text otherwise.
std::expected<std::optional<StoredSecret>, std::string> read_secret(platform::CredentialStore& store,
                                                                    std::string_view service, std::string_view key);
// Creates or replaces the credential. Errors: "secret is too large to store" for a blob of 4 GiB
// or more; the store's own error text otherwise.
std::expected<void, std::string> write_secret(platform::CredentialStore& store, std::string_view service,
                                              std::string_view key, std::string_view secret);
// A credential that does not exist counts as deleted.
std::expected<void, std::string> delete_secret(platform::CredentialStore& store, std::string_view service,
                                               std::string_view key);

// The same on the process's credential store.
std::expected<std::optional<StoredSecret>, std::string> read_secret(std::string_view service, std::string_view key);
std::expected<void, std::string> write_secret(std::string_view service, std::string_view key,
                                              std::string_view secret);
std::expected<void, std::string> delete_secret(std::string_view service, std::string_view key);

}  // namespace app_lib::windows_credential_store
