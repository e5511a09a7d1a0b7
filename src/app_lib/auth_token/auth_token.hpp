#pragma once
// The account token: the service's bearer token of the signed-in user.
//
// It is kept in the user's credential store (key "auth", the service name of this installation).
// When the store cannot be used, it falls back to `auth.token` in the local application-data
// folder, sealed with the user's data protection. A copy that older versions kept in the roaming
// application-data folder is moved to the local folder (or removed) once per process, at the
// first load or store. Nothing is cached: every load reads the store again.
//
// Load and store take no lock of their own and may run on any thread. The callers that store or
// remove the token for a sign-in or sign-out serialise themselves (auth_token/signed_in.hpp).
#include <atomic>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/known_folders.hpp"

namespace platform {
class CredentialStore;
class DataProtection;
}  // namespace platform
namespace shell {
class App;
}

namespace app_lib::auth_token {

// The service's bearer token as it issued it. An empty text read back counts as no token.
using AccountToken = std::string;

inline constexpr std::string_view kCredentialKey = "auth";
inline constexpr std::string_view kPreviewServiceSuffix = ".channel-preview";
inline constexpr std::string_view kPreviewFolder = "preview";

// What one process remembers: the roaming migration's run-once guard and the flags that let
// each observability warning out only once.
struct ProcessState {
  std::mutex migration_mutex;
  bool migration_ran = false;
  std::atomic<bool> read_fallback_reported{false};
  std::atomic<bool> write_fallback_reported{false};
  std::atomic<bool> undecryptable_reported{false};
};

// Where and how the token is kept.
struct Storage {
  std::shared_ptr<platform::CredentialStore> credentials;
  std::shared_ptr<const platform::DataProtection> protection;
  platform::KnownFolders folders;
  std::string identifier;  // the application identifier of the build's configuration
  bool preview = false;    // the process runs in the preview release channel
  std::shared_ptr<ProcessState> process;
};

// The running program's storage: the process's credential store, data protection, known folders
// and state, the application's identifier and release channel.
Storage storage(const shell::App& app);

// The name of this installation's secrets: the identifier, followed by ".channel-preview" in the
// preview channel.
std::string credential_service(const Storage& storage);
std::string credential_service(const shell::App& app);

// `folder`/preview in the preview channel, `folder` otherwise.
std::filesystem::path channel_scoped_path(bool preview, const std::filesystem::path& folder);
std::filesystem::path channel_scoped_path(const shell::App& app, const std::filesystem::path& folder);

// The stored token, none when no token is stored, or an error text. Reads the credential store
// first, then the protected token file.
std::expected<std::optional<AccountToken>, std::string> load_token(const shell::App& app);
std::expected<std::optional<AccountToken>, std::string> load_token(const Storage& storage);

// Stores the token in the credential store, or in the token file when the store fails.
std::expected<void, std::string> store_token(const shell::App& app, std::string_view token);
std::expected<void, std::string> store_token(const Storage& storage, std::string_view token);

// Deletes the token's credential; errors are ignored.
void delete_credential(const Storage& storage);

// Removes the credential, and `auth.token` and `auth.tmp` beside the token file and in the
// roaming copy's folder. Every failure is ignored.
void remove_stored_token(const shell::App& app);
void remove_stored_token(const Storage& storage);

// The path of `auth.token` (its folder is created), or an error text.
std::expected<std::filesystem::path, std::string> token_file_path(const shell::App& app);
std::expected<std::filesystem::path, std::string> token_file_path(const Storage& storage);

// The parts of the above, for the module's tests.
std::expected<std::optional<AccountToken>, std::string> read_credential(const Storage& storage);
void migrate_out_of_roaming(const Storage& storage);  // at most once per ProcessState
void report_credential_fallback(const Storage& storage, std::string_view direction, std::string_view error);

}  // namespace app_lib::auth_token
