#pragma once
// Execution identity: the small record in each runtime storage folder that tells the programs
// serving a run (its tool servers, which get the run's environment) which execution the folder
// belongs to now.
//
// Layout: runtime root / adapter type / runtime storage key (canonical UUID text) /
// ".korvel-execution-identity.json". The adapter bridge chooses the folders and names them in
// the prepared run's environment:
//   KORVEL_EXECUTION_IDENTITY_FILE              path of the identity file
//   KORVEL_EXECUTION_IDENTITY_ROOT_FINGERPRINT  "<st_dev>:<st_ino>" of the root when prepared
//   KORVEL_EXECUTION_ID                         the execution the run is bound to
// and the prepared run's `context` names `runtime_storage_key` and `adapter_type`.
//
// Before a record is written the whole chain is proven: the root's ancestry holds no link or
// file, the root is the one seen at preparation, and the root, adapter and runtime folders are
// real folders (never links) that only this user can reach.
//
// "Only this user can reach it" on this host: the owner is this process's effective user or
// root, and the mode gives the group and others no access at all (0700 folders, 0600 files).
// With no group bits an extended access list has a zero mask, so its named entries grant
// nothing either. Nothing here follows a link: metadata comes from lstat, files and folders are
// opened with O_NOFOLLOW. The record reaches its name only by a rename after an fsync of the
// file (and the folder is synced after it), so readers see the old or the new record, never a
// part of one.
//
// Everything here is synchronous file work: callers on the asynchronous runtime run it on the
// blocking pool.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/host.hpp"

namespace app_lib::companion_core::execution_identity {

using Value = nlohmann::json;
// The prepared run's environment (`env` of the prepared execution).
using Env = platform::host::Env;

inline constexpr std::string_view kLogTarget = "app_lib::companion_core::execution_identity";

inline constexpr const char* kIdentityFileVariable = "KORVEL_EXECUTION_IDENTITY_FILE";
inline constexpr const char* kRootFingerprintVariable = "KORVEL_EXECUTION_IDENTITY_ROOT_FINGERPRINT";
inline constexpr const char* kExecutionIdVariable = "KORVEL_EXECUTION_ID";

// A record file longer than this is not read.
inline constexpr std::size_t kMaxRecordBytes = 4096;
// Longest execution, project and session id kept in a record.
inline constexpr std::size_t kMaxIdBytes = 512;

// The folder metadata a successful check hands back.
struct DirectoryInfo {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint32_t owner = 0;
  std::uint32_t mode = 0;
};

// Who owns an entry and which access its mode grants (the POSIX form of a security descriptor).
struct Ownership {
  std::uint32_t owner = 0;
  std::uint32_t group = 0;
  std::uint32_t mode = 0;
};

// ---- the operations other modules call ----

// Binds the runtime folder named by the prepared run (`env`, `context`) to the execution of
// `start_data` and writes the identity record. Nothing, or the first failure's text.
std::expected<void, std::string> bind_execution_identity(const Env& env, const Value& context,
                                                         const Value& start_data);

// Removes the identity file while it is still bound to this prepared run (its
// `binding_execution_id` equals the run's KORVEL_EXECUTION_ID); never fails.
void unbind_execution_identity(const Env& env, const Value& context);

// The process user's name in the form other local services use to name and protect per-user
// endpoints: the effective user id in decimal ("1000").
std::expected<std::string, std::string> process_user_name();

// ---- the steps, public for the binding's callers and tests ----

// 1 to 64 bytes, a lower-case ASCII letter first, then lower-case ASCII letters, digits or "_".
bool valid_adapter_type(std::string_view text);

// Absolute (begins with "/") and without a "." or ".." component.
bool is_canonical_absolute(const std::filesystem::path& path);

// The identity file named by the prepared run, checked against its storage key and adapter type.
std::expected<std::filesystem::path, std::string> identity_file_path(const Env& env, const Value& context);

// lstat of a folder of the chain: a real folder (not a link) private to the user, or the text.
std::expected<DirectoryInfo, std::string> check_identity_directory(const std::filesystem::path& path);

// "<st_dev>:<st_ino>" of the folder, both in decimal (the folder itself, not a link's target).
std::expected<std::string, std::string> root_fingerprint(const std::filesystem::path& path);

// The record in the file, when it is a private regular file of at most 4096 bytes holding a JSON
// object; none otherwise (silently, unless the privacy check warns).
std::optional<Value> read_identity_record(const std::filesystem::path& path);
// The same, from the file's bytes.
std::optional<Value> parse_identity_record(std::string_view bytes);

// The record when its `binding_execution_id` is a string equal to `execution_id`.
std::optional<Value> record_bound_to(std::optional<Value> record, std::string_view execution_id);

// Writes `record` as compact JSON to a fresh ".identity-<uuid>.tmp" in the runtime folder,
// fsyncs it and renames it over the identity file; afterwards proves the runtime folder is still
// a real folder, else withdraws the record. No temporary file survives a failure.
std::expected<void, std::string> write_identity_record(const std::filesystem::path& runtime_dir,
                                                       const std::filesystem::path& identity_file,
                                                       const Value& record);

// The value when it is a string in canonical UUID text; none otherwise (upper case, braces, ...).
std::optional<std::string> canonical_uuid_text(const Value* value);

// True when nobody but trusted principals can reach the entry; otherwise false after a warning
// naming who else can, or why that could not be read.
bool is_private_to_user(const std::filesystem::path& path);

// None when only trusted principals can reach the entry (lstat, no link followed), else the first
// other principal's text ("user 1001", "group 100", "everyone"), or an error text.
std::expected<std::optional<std::string>, std::string> other_principal_with_access(
    const std::filesystem::path& path);
// The same decision on given ownership data, for the process user `process_user`.
std::optional<std::string> other_principal_of(const Ownership& ownership, std::uint32_t process_user);

// Trusted: the process user and root (the system account and administrators in one).
bool is_trusted_user(std::uint32_t user, std::uint32_t process_user);

// The effective user id of this process.
std::uint32_t process_user_id();

}  // namespace app_lib::companion_core::execution_identity
