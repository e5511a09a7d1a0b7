#pragma once
// The account identity behind the account-local image store: 64 lower-case hexadecimal digits
// naming the signed-in user of one service address, the digest over "account", the address and
// the user's id. It is kept per (address, token) in <root>/identities/<digest>, so the service is
// asked once per sign-in.
//
// fetch_account_identity may be called from any task; its lookups are serialised by one
// process-wide asynchronous lock. The other functions are pure.
#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace app_lib::local_image_assets::identity {

inline constexpr std::string_view kProtocolHeader = "x-korvel-protocol";
inline constexpr std::string_view kProtocolVersion = "uipacuk-puukd-p4";
inline constexpr std::size_t kMaxIdentityResponse = 65'536;

inline constexpr std::string_view kCouldNotVerify = "Could not verify the local image account";
inline constexpr std::string_view kResponseTooLarge = "Account identity response is too large";
inline constexpr std::string_view kCouldNotRead = "Could not read account identity";
inline constexpr std::string_view kInvalidResponse = "Invalid account identity response";
inline constexpr std::string_view kNoUserId = "Account identity response has no user ID";
inline constexpr std::string_view kInvalidIdentity = "Invalid local account identity";

// SHA-256 (lower-case hex) of the parts, each behind its length as a 64-bit big-endian number.
std::string digest_parts(const std::vector<std::string_view>& parts);

// <root>/identities/<digest of "credential", address, token>.
std::filesystem::path identity_file_path(const std::filesystem::path& root, std::string_view api_base,
                                         std::string_view token);

// The stored identity of (root, address, token): none when no file is stored; an error for an
// unreadable file or one that is not 64 hexadecimal digits.
std::expected<std::optional<std::string>, std::string> read_identity_file(const std::filesystem::path& root,
                                                                          std::string_view api_base,
                                                                          std::string_view token);

// The user's id out of the body of GET /api/v1/auth/user/: a text of 1 to 128 bytes. Errors:
// kInvalidResponse (not a JSON object), kNoUserId.
std::expected<std::string, std::string> user_id_from_response(std::string_view body);

struct FetchOptions {
  std::chrono::milliseconds timeout{15'000};
};

// The stored identity, or the one the service names (then written to the identity file).
boost::asio::awaitable<std::expected<std::string, std::string>> fetch_account_identity(std::filesystem::path root,
                                                                                      std::string api_base,
                                                                                      std::string token,
                                                                                      FetchOptions options = {});

}  // namespace app_lib::local_image_assets::identity
