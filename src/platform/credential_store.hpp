#pragma once
// The user's store of generic credentials (the desktop's credential manager): one credential per
// target name, holding a user name, a secret blob and its persistence.
//
// Two backings: an in-memory one (tests), and the file one of this platform, which keeps the
// user's credentials in one file sealed with the user's data protection (0600, in a 0700 folder
// of the user's local data folder), replaced atomically on every change. Both refuse what the
// desktop's credential manager refuses: a blob over kMaxCredentialBlobSize bytes, an empty or
// overlong target name, an overlong user name, an unknown persistence.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/known_folders.hpp"

namespace platform {

class DataProtection;

enum class CredentialPersist : std::uint32_t { Session = 1, LocalMachine = 2, Enterprise = 3 };

inline constexpr std::size_t kMaxCredentialBlobSize = 5 * 512;   // bytes
inline constexpr std::size_t kMaxGenericTargetNameLength = 32767;  // UTF-16 code units
inline constexpr std::size_t kMaxCredentialUserNameLength = 513;   // UTF-16 code units

struct GenericCredential {
  std::string target_name;  // UTF-8
  std::string user_name;    // UTF-8
  std::string blob;         // the secret's bytes, as the writer gave them
  CredentialPersist persist = CredentialPersist::LocalMachine;
  bool operator==(const GenericCredential&) const = default;
};

// Checks a credential against the limits above. Error: a text naming the fault.
std::expected<void, std::string> validate_credential(const GenericCredential& credential);

class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  // None when no credential has this target name; an error text when the store cannot be read.
  virtual std::expected<std::optional<GenericCredential>, std::string> read(std::string_view target_name) = 0;
  // Creates or replaces the credential of its target name.
  virtual std::expected<void, std::string> write(const GenericCredential& credential) = 0;
  // True when a credential was deleted, false when there was none.
  virtual std::expected<bool, std::string> remove(std::string_view target_name) = 0;
};

class MemoryCredentialStore : public CredentialStore {
 public:
  std::expected<std::optional<GenericCredential>, std::string> read(std::string_view target_name) override;
  std::expected<void, std::string> write(const GenericCredential& credential) override;
  std::expected<bool, std::string> remove(std::string_view target_name) override;

  // Every credential, by target name (for inspection).
  std::map<std::string, GenericCredential, std::less<>> all() const;
  // Stores a credential as it is, without the limits (what another program may have left).
  void put(GenericCredential credential);

 private:
  mutable std::mutex mutex_;
  std::map<std::string, GenericCredential, std::less<>> credentials_;
};

class FileCredentialStore : public CredentialStore {
 public:
  // `protection` seals the file; none means the process-wide data protection at each call.
  // The user's store: LocalAppData/korvel-platform/credentials (resolved anew for every call).
  FileCredentialStore(KnownFolders folders, std::shared_ptr<const DataProtection> protection);
  // A store file at a fixed place.
  FileCredentialStore(std::filesystem::path file, std::shared_ptr<const DataProtection> protection);

  std::expected<std::optional<GenericCredential>, std::string> read(std::string_view target_name) override;
  std::expected<void, std::string> write(const GenericCredential& credential) override;
  std::expected<bool, std::string> remove(std::string_view target_name) override;

 private:
  using Table = std::map<std::string, GenericCredential, std::less<>>;
  // Runs `change` on the table under the store's locks (this process's and the file's), and
  // writes the table back when `change` asks for it.
  template <class R>
  std::expected<R, std::string> with_table(const std::function<std::expected<R, std::string>(Table&, bool& dirty)>& change);
  std::expected<Table, std::string> load(const std::filesystem::path& file) const;
  std::expected<void, std::string> save(const std::filesystem::path& file, const Table& table) const;

  std::function<std::expected<std::filesystem::path, std::string>()> locate_;
  std::shared_ptr<const DataProtection> protection_;
  std::mutex mutex_;
};

// The credentials of a store file's opened text: {"credentials": [{"target", "user", "persist",
// "blob" (base64)}...]}, by target name (a later one of the same name wins); none for a damaged
// text.
std::optional<std::map<std::string, GenericCredential, std::less<>>> parse_credential_table(std::string_view plain);

// The store file of a user's folders: LocalAppData/korvel-platform/credentials.
std::expected<std::filesystem::path, std::string> default_credential_file(const KnownFolders& folders);

// The process-wide store: the Secret Service when one answers on the session bus, else the file
// store over the process environment's folders (platform/secret_service.hpp). Tests may replace it.
std::shared_ptr<CredentialStore> credential_store();
void set_credential_store(std::shared_ptr<CredentialStore> store);

}  // namespace platform
