#include "app_lib/auth_token/file.hpp"

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/fs/file.hpp"
#include "base/fs/private_file.hpp"
#include "base/log.hpp"
#include "base/text/utf8.hpp"
#include "platform/data_protection.hpp"

namespace app_lib::auth_token::file {
namespace {

namespace stdfs = std::filesystem;

constexpr std::string_view kLog = "app_lib::auth_token::file";
// Far above any token the service issues; a larger file is not one of ours.
constexpr std::size_t kFileLimit = 1024 * 1024;

std::expected<std::optional<std::string>, std::string> as_token_text(std::string bytes) {
  if (!base::text::is_valid_utf8(bytes)) return std::unexpected(std::string("auth token is not valid UTF-8"));
  if (bytes.empty()) return std::optional<std::string>();
  return std::optional<std::string>(std::move(bytes));
}

}  // namespace

stdfs::path temporary_path(const stdfs::path& token_file) {
  stdfs::path p = token_file;
  p.replace_extension("tmp");
  return p;
}

std::expected<std::string, std::string> dpapi_protect(const platform::DataProtection& protection,
                                                      std::string_view data, std::string_view entropy) {
  if (data.empty()) return std::unexpected(std::string("dpapi: refusing to encrypt an empty value"));
  if (entropy.empty()) return std::unexpected(std::string("dpapi: entropy must not be empty"));
  auto sealed = protection.protect(data, entropy);
  if (!sealed) return std::unexpected(fmt::format("dpapi: CryptProtectData failed: {}", sealed.error()));
  return sealed;
}

std::expected<std::string, std::string> dpapi_unprotect(const platform::DataProtection& protection,
                                                        std::string_view data, std::string_view entropy) {
  if (data.empty()) return std::unexpected(std::string("dpapi: nothing to decrypt"));
  if (entropy.empty()) return std::unexpected(std::string("dpapi: entropy must not be empty"));
  auto plain = protection.unprotect(data, entropy);
  if (!plain) return std::unexpected(fmt::format("dpapi: CryptUnprotectData failed: {}", plain.error()));
  return plain;
}

std::expected<std::optional<std::string>, std::string> read_token_file(const stdfs::path& path) {
  // The entry itself: a link in its place is refused below, not followed.
  std::error_code ec;
  const auto status = stdfs::symlink_status(path, ec);
  if (ec || !stdfs::exists(status)) return std::optional<std::string>();
  auto content = base::fs::read_private_file(path, kFileLimit);
  if (!content) {
    switch (content.error().kind) {
      case base::fs::ReadFailure::Kind::NotFound:
        return std::optional<std::string>();
      case base::fs::ReadFailure::Kind::TooLarge:
        return std::unexpected(std::string("auth token file is too large"));
      case base::fs::ReadFailure::Kind::Io:
        return std::unexpected(std::move(content.error().message));
    }
  }
  if (content->empty()) return std::optional<std::string>();
  return std::optional<std::string>(std::move(*content));
}

std::expected<std::optional<std::string>, std::string> decode_token_file(const platform::DataProtection& protection,
                                                                         std::string_view content,
                                                                         std::string_view service) {
  if (content.size() < kHeader.size() || content.substr(0, kHeader.size()) != kHeader) {
    base::log::warn(kLog, "token: file is not encrypted");
    return as_token_text(std::string(content));
  }
  auto plain = dpapi_unprotect(protection, content.substr(kHeader.size()), service);
  if (!plain) return std::unexpected(std::move(plain.error()));
  return as_token_text(std::move(*plain));
}

std::expected<void, std::string> write_token_file(const platform::DataProtection& protection, const stdfs::path& path,
                                                  std::string_view token, std::string_view service) {
  auto sealed = dpapi_protect(protection, token, service);
  if (!sealed) return std::unexpected(std::move(sealed.error()));
  std::string content;
  content.reserve(kHeader.size() + sealed->size());
  content.append(kHeader).append(*sealed);

  // The temporary file is created anew (never written through an entry left in its place), the
  // content is flushed before the rename and the folder after it.
  const std::string temporary = temporary_path(path).filename().native();
  return base::fs::write_private_file_atomically(path, content, temporary);
}

}  // namespace app_lib::auth_token::file
