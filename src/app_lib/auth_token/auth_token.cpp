#include "app_lib/auth_token/auth_token.hpp"

#include <fmt/format.h>

#include "app_lib/auth_token/file.hpp"
#include "base/fs/private_file.hpp"
#include "base/log.hpp"
#include "app_lib/installer_handoff/installer_handoff.hpp"
#include "platform/credential_store.hpp"
#include "platform/data_protection.hpp"
#include "shell/app.hpp"
#include "app_lib/windows_credential_store.hpp"

namespace app_lib::auth_token {
namespace {

namespace stdfs = std::filesystem;

constexpr std::string_view kLog = "app_lib::auth_token";
constexpr std::string_view kObservability = "app_lib::observability";

std::shared_ptr<ProcessState> process_state() {
  static const auto state = std::make_shared<ProcessState>();
  return state;
}

// Once per flag and process: the warning for the observability records.
void report_once(std::atomic<bool>& flag, std::string_view message) {
  if (flag.exchange(true)) return;
  base::log::warn(kObservability, "auth_token: {}", message);
}

void remove_quietly(const stdfs::path& path) {
  std::error_code ignored;
  stdfs::remove(path, ignored);
}

void remove_token_files(const stdfs::path& token_file) {
  remove_quietly(token_file);
  remove_quietly(file::temporary_path(token_file));
}

bool file_exists(const stdfs::path& path) {
  std::error_code ec;
  return stdfs::exists(path, ec) && !ec;
}

// The roaming copy's folder: the roaming application-data folder joined with the identifier,
// channel-scoped.
std::expected<stdfs::path, std::string> roaming_folder(const Storage& s) {
  auto folder = s.folders.app_data_dir(s.identifier);
  if (!folder) return std::unexpected(std::move(folder.error()));
  return channel_scoped_path(s.preview, *folder);
}

void run_migration(const Storage& s) {
  auto folder = roaming_folder(s);
  if (!folder) return;
  const stdfs::path roaming = *folder / file::kTokenFileName;
  std::error_code ec;
  (void)stdfs::status(roaming, ec);
  if (ec) return;  // no roaming copy

  const auto credential = read_credential(s);
  const bool credential_holds_token = credential && credential->has_value();
  const auto local = token_file_path(s);
  if (credential_holds_token || (local && file_exists(*local))) {
    remove_quietly(roaming);
    base::log::info(kLog, "token: removed a leftover copy from roaming %APPDATA%");
    return;
  }

  auto content = file::read_token_file(roaming);
  if (!content) {
    base::log::error(kLog, "token: could not read the roaming copy: {}", content.error());
    return;
  }
  if (!*content) {
    remove_quietly(roaming);
    return;
  }
  auto token = file::decode_token_file(*s.protection, **content, credential_service(s));
  if (!token) {
    base::log::error(kLog, "token: could not decode the roaming copy: {}", token.error());
    return;
  }
  if (!*token) {
    remove_quietly(roaming);
    return;
  }
  std::expected<void, std::string> written =
      local ? file::write_token_file(*s.protection, *local, **token, credential_service(s))
            : std::expected<void, std::string>(std::unexpected(local.error()));
  if (!written) {
    base::log::error(kLog, "token: could not write the migrated copy: {}", written.error());
    return;
  }
  base::log::info(kLog, "token: migrated out of roaming %APPDATA%");
  remove_quietly(roaming);
}

}  // namespace

Storage storage(const shell::App& app) {
  Storage s;
  s.credentials = platform::credential_store();
  s.protection = platform::data_protection();
  s.folders = platform::known_folders();
  s.identifier = app.config().identifier;
  s.preview = installer_handoff::running_channel(app) == installer_handoff::ReleaseChannel::Preview;
  s.process = process_state();
  return s;
}

std::string credential_service(const Storage& s) {
  return s.preview ? s.identifier + std::string(kPreviewServiceSuffix) : s.identifier;
}

std::string credential_service(const shell::App& app) { return credential_service(storage(app)); }

stdfs::path channel_scoped_path(bool preview, const stdfs::path& folder) {
  return preview ? folder / kPreviewFolder : folder;
}

stdfs::path channel_scoped_path(const shell::App& app, const stdfs::path& folder) {
  return channel_scoped_path(storage(app).preview, folder);
}

std::expected<std::optional<AccountToken>, std::string> read_credential(const Storage& s) {
  const std::string service = credential_service(s);
  auto stored = windows_credential_store::read_secret(*s.credentials, service, kCredentialKey);
  if (!stored) return std::unexpected(std::move(stored.error()));
  if (!*stored || (*stored)->secret.empty()) return std::optional<AccountToken>();
  if (!(*stored)->local_machine) {
    // Written by an older version with roaming persistence: keep it on this machine only.
    if (windows_credential_store::write_secret(*s.credentials, service, kCredentialKey, (*stored)->secret))
      base::log::info(kLog, "token: rewrote the credential as non-roaming");
  }
  return std::optional<AccountToken>(std::move((*stored)->secret));
}

void migrate_out_of_roaming(const Storage& s) {
  std::lock_guard lock(s.process->migration_mutex);
  if (s.process->migration_ran) return;
  s.process->migration_ran = true;
  run_migration(s);
}

void report_credential_fallback(const Storage& s, std::string_view direction, std::string_view error) {
  base::log::warn(kLog, "token: credential store unavailable ({}): {}", direction, error);
  auto& flag = direction == "read failed" ? s.process->read_fallback_reported : s.process->write_fallback_reported;
  report_once(flag, fmt::format("auth token fell back to file storage: {}", error));
}

std::expected<stdfs::path, std::string> token_file_path(const Storage& s) {
  auto base = s.folders.app_local_data_dir(s.identifier);
  if (!base) return std::unexpected(std::move(base.error()));
  const stdfs::path folder = channel_scoped_path(s.preview, *base);
  // The token's folder is this user's alone, whoever created it.
  if (auto made = base::fs::ensure_private_folder(folder); !made) return std::unexpected(std::move(made.error()));
  return folder / file::kTokenFileName;
}

std::expected<stdfs::path, std::string> token_file_path(const shell::App& app) { return token_file_path(storage(app)); }

std::expected<std::optional<AccountToken>, std::string> load_token(const Storage& s) {
  migrate_out_of_roaming(s);

  bool store_empty = false;
  auto credential = read_credential(s);
  if (credential && *credential) return credential;
  if (credential) {
    store_empty = true;
  } else {
    report_credential_fallback(s, "read failed", credential.error());
  }

  auto path = token_file_path(s);
  if (!path) return std::unexpected(std::move(path.error()));
  auto content = file::read_token_file(*path);
  if (!content) return std::unexpected(std::move(content.error()));
  if (!*content) return std::optional<AccountToken>();

  auto token = file::decode_token_file(*s.protection, **content, credential_service(s));
  if (!token) {
    base::log::error(kLog, "token: stored token could not be decrypted: {}", token.error());
    report_once(s.process->undecryptable_reported, "stored auth token could not be decrypted");
    return std::optional<AccountToken>();
  }
  if (!*token) return std::optional<AccountToken>();

  if (store_empty) {
    if (windows_credential_store::write_secret(*s.credentials, credential_service(s), kCredentialKey, **token)) {
      remove_token_files(*path);
      base::log::info(kLog, "token: promoted the stored token into the credential store");
    }
  }
  return token;
}

std::expected<std::optional<AccountToken>, std::string> load_token(const shell::App& app) {
  return load_token(storage(app));
}

std::expected<void, std::string> store_token(const Storage& s, std::string_view token) {
  migrate_out_of_roaming(s);
  auto written = windows_credential_store::write_secret(*s.credentials, credential_service(s), kCredentialKey, token);
  if (written) {
    if (auto path = token_file_path(s)) remove_token_files(*path);
    return {};
  }
  report_credential_fallback(s, "write failed", written.error());
  auto path = token_file_path(s);
  if (!path) return std::unexpected(std::move(path.error()));
  return file::write_token_file(*s.protection, *path, token, credential_service(s));
}

std::expected<void, std::string> store_token(const shell::App& app, std::string_view token) {
  return store_token(storage(app), token);
}

void delete_credential(const Storage& s) {
  (void)windows_credential_store::delete_secret(*s.credentials, credential_service(s), kCredentialKey);
}

void remove_stored_token(const Storage& s) {
  delete_credential(s);
  if (auto path = token_file_path(s)) remove_token_files(*path);
  // The roaming copy that the migration would bring back: in the preview channel that is the
  // preview folder's, so a preview sign-out leaves the production installation's files alone.
  if (auto folder = roaming_folder(s)) remove_token_files(*folder / file::kTokenFileName);
}

void remove_stored_token(const shell::App& app) { remove_stored_token(storage(app)); }

}  // namespace app_lib::auth_token
