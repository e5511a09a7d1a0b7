#pragma once
// Data protection for the current user: bytes sealed so that only this user (and only with the
// same entropy) can open them again, the way the desktop's user-scoped data protection does.
//
// Here the seal is libsodium's secretbox (XSalsa20-Poly1305) under a key derived from a 32-byte
// per-user master key and the caller's entropy. The master key lives in a 0600 file in the
// user's configuration folder and is created on first use; a key file of the wrong size is moved
// aside (kept under another name) and replaced by a new key. Data sealed under another master key
// (another user, a replaced key file), with another entropy, or damaged on the way, fails to open
// with kInvalidData.
#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/known_folders.hpp"

namespace platform {

// The failure text of data that does not open.
inline constexpr std::string_view kInvalidData =
    "The data is invalid (damaged, or protected for another user or purpose).";

class DataProtection {
 public:
  using MasterKey = std::array<std::uint8_t, 32>;

  // The key file of the user whose folders these are: RoamingAppData/korvel-platform/
  // data-protection.key (the folder is resolved anew for every call).
  explicit DataProtection(KnownFolders folders);
  // A key file at a fixed place.
  explicit DataProtection(std::filesystem::path key_file);

  // Seals `data` (which may be empty) with the optional `entropy`. Errors: the key file's
  // failure, as a text.
  std::expected<std::string, std::string> protect(std::string_view data, std::string_view entropy = {}) const;
  // Opens what `protect` sealed with the same entropy. Errors: kInvalidData, or the key file's
  // failure.
  std::expected<std::string, std::string> unprotect(std::string_view sealed, std::string_view entropy = {}) const;

  // Where the master key is (or will be) kept.
  std::expected<std::filesystem::path, std::string> key_file() const;

 private:
  std::expected<MasterKey, std::string> master_key() const;
  std::function<std::expected<std::filesystem::path, std::string>()> locate_;
};

// The key file of a user's folders: RoamingAppData/korvel-platform/data-protection.key.
std::expected<std::filesystem::path, std::string> default_key_file(const KnownFolders& folders);

// The process-wide instance (over the process environment's folders). Tests may replace it.
std::shared_ptr<const DataProtection> data_protection();
void set_data_protection(std::shared_ptr<const DataProtection> protection);

}  // namespace platform
