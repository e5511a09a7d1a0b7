#include "app_lib/windows_credential_store.hpp"

#include <cstdint>

#include <fmt/format.h>

#include "base/text/utf8.hpp"
#include "platform/credential_store.hpp"

namespace app_lib::windows_credential_store {
namespace {

constexpr std::string_view kNotUtf16 = "stored credential is not UTF-16";
constexpr std::string_view kTooLarge = "secret is too large to store";
constexpr std::uint64_t kBlobSizeLimit = std::uint64_t{1} << 32;

// The number of UTF-16 code units of well-formed UTF-8 text, counted without converting it.
std::uint64_t utf16_units(std::string_view utf8) {
  std::uint64_t units = 0;
  for (unsigned char c : utf8) {
    if ((c & 0xC0) != 0x80) ++units;  // the first byte of a character
    if (c >= 0xF0) ++units;           // a character outside the basic plane takes two
  }
  return units;
}

std::string encode_utf16le(std::string_view text) {
  const std::u16string units = base::text::utf8_to_utf16(text);
  std::string blob;
  blob.reserve(units.size() * 2);
  for (char16_t u : units) {
    blob.push_back(static_cast<char>(u & 0xFF));
    blob.push_back(static_cast<char>((u >> 8) & 0xFF));
  }
  return blob;
}

std::optional<std::string> decode_utf16le(std::string_view blob) {
  if (blob.size() % 2 != 0) return std::nullopt;
  std::u16string units(blob.size() / 2, u'\0');
  for (std::size_t i = 0; i < units.size(); ++i) {
    const auto lo = static_cast<unsigned char>(blob[2 * i]);
    const auto hi = static_cast<unsigned char>(blob[2 * i + 1]);
    units[i] = static_cast<char16_t>(lo | (hi << 8));
  }
  return base::text::utf16_to_utf8(units);
}

}  // namespace

std::string target_name(std::string_view service, std::string_view key) { return fmt::format("{}.{}", key, service); }

std::expected<std::optional<StoredSecret>, std::string> read_secret(platform::CredentialStore& store,
                                                                    std::string_view service, std::string_view key) {
  auto credential = store.read(target_name(service, key));
  if (!credential) return std::unexpected(std::move(credential.error()));
  if (!*credential) return std::optional<StoredSecret>();
  auto text = decode_utf16le((*credential)->blob);
  if (!text) return std::unexpected(std::string(kNotUtf16));
  return std::optional<StoredSecret>(
      StoredSecret{std::move(*text), (*credential)->persist == platform::CredentialPersist::LocalMachine});
}

std::expected<void, std::string> write_secret(platform::CredentialStore& store, std::string_view service,
                                              std::string_view key, std::string_view secret) {
  if (utf16_units(secret) * 2 >= kBlobSizeLimit) return std::unexpected(std::string(kTooLarge));
  platform::GenericCredential credential;
  credential.target_name = target_name(service, key);
  credential.user_name = std::string(key);
  credential.blob = encode_utf16le(secret);
  credential.persist = platform::CredentialPersist::LocalMachine;
  return store.write(credential);
}

std::expected<void, std::string> delete_secret(platform::CredentialStore& store, std::string_view service,
                                               std::string_view key) {
  auto removed = store.remove(target_name(service, key));
  if (!removed) return std::unexpected(std::move(removed.error()));
  return {};
}

std::expected<std::optional<StoredSecret>, std::string> read_secret(std::string_view service, std::string_view key) {
  return read_secret(*platform::credential_store(), service, key);
}

std::expected<void, std::string> write_secret(std::string_view service, std::string_view key,
                                              std::string_view secret) {
  return write_secret(*platform::credential_store(), service, key, secret);
}

std::expected<void, std::string> delete_secret(std::string_view service, std::string_view key) {
  return delete_secret(*platform::credential_store(), service, key);
}

}  // namespace app_lib::windows_credential_store
