#pragma once
// The account token's file: `auth.token`, the header "KORVEL-DPAPI-1" and a line feed followed
// by the token's UTF-8 bytes sealed with the user's data protection (the service name as
// entropy). Files of older versions hold the token's text without a header; they are read,
// never written.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace platform {
class DataProtection;
}

namespace app_lib::auth_token::file {

inline constexpr std::string_view kHeader = "KORVEL-DPAPI-1\n";  // 15 bytes
inline constexpr std::string_view kTokenFileName = "auth.token";
inline constexpr std::string_view kTemporaryFileName = "auth.tmp";

// The whole file. None when its metadata cannot be read (as a rule: there is no file) or it is
// empty; the system's error text when reading fails.
std::expected<std::optional<std::string>, std::string> read_token_file(const std::filesystem::path& path);

// The token a file's content holds; none for an empty text. Errors: "auth token is not valid
// UTF-8", or the data protection's failure ("dpapi: …").
std::expected<std::optional<std::string>, std::string> decode_token_file(const platform::DataProtection& protection,
                                                                         std::string_view content,
                                                                         std::string_view service);

// Seals the token and writes it through `auth.tmp` beside `path`, renamed over `path`.
std::expected<void, std::string> write_token_file(const platform::DataProtection& protection,
                                                  const std::filesystem::path& path, std::string_view token,
                                                  std::string_view service);

// The data protection calls with their refusals: "dpapi: refusing to encrypt an empty value",
// "dpapi: nothing to decrypt", "dpapi: entropy must not be empty", and the failures
// "dpapi: CryptProtectData failed: …" and "dpapi: CryptUnprotectData failed: …".
std::expected<std::string, std::string> dpapi_protect(const platform::DataProtection& protection,
                                                      std::string_view data, std::string_view entropy);
std::expected<std::string, std::string> dpapi_unprotect(const platform::DataProtection& protection,
                                                        std::string_view data, std::string_view entropy);

// `auth.tmp` beside a token file.
std::filesystem::path temporary_path(const std::filesystem::path& token_file);

}  // namespace app_lib::auth_token::file
