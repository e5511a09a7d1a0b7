#include "app_lib/local_image_assets/identity.hpp"

#include <array>
#include <cstdint>

#include <nlohmann/json.hpp>

#include "app_lib/local_image_assets/store.hpp"
#include "app_lib/shared/model_assets/digest.hpp"
#include "base/async/mutex.hpp"
#include "base/json/text.hpp"
#include "base/async/runtime.hpp"
#include "base/net/http.hpp"

namespace app_lib::local_image_assets::identity {

namespace fs = std::filesystem;

std::string digest_parts(const std::vector<std::string_view>& parts) {
  shared::model_assets::Sha256 digest;
  for (std::string_view part : parts) {
    std::array<unsigned char, 8> length{};
    std::uint64_t n = part.size();
    for (int i = 7; i >= 0; --i) {
      length[static_cast<std::size_t>(i)] = static_cast<unsigned char>(n & 0xFF);
      n >>= 8;
    }
    digest.update(length.data(), length.size());
    digest.update(part);
  }
  return digest.hex();
}

fs::path identity_file_path(const fs::path& root, std::string_view api_base, std::string_view token) {
  return root / "identities" / digest_parts({"credential", api_base, token});
}

std::expected<std::optional<std::string>, std::string> read_identity_file(const fs::path& root,
                                                                          std::string_view api_base,
                                                                          std::string_view token) {
  auto bytes = read_image_file(identity_file_path(root, api_base, token), 64);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  if (!*bytes) return std::optional<std::string>();
  std::string text((*bytes)->begin(), (*bytes)->end());
  if (text.size() != 64) return std::unexpected(std::string(kInvalidIdentity));
  for (char c : text) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return std::unexpected(std::string(kInvalidIdentity));
  }
  return std::optional<std::string>(std::move(text));
}

std::expected<std::string, std::string> user_id_from_response(std::string_view body) {
  const auto value = base::json::parse_outside_or_discarded(body);
  if (value.is_discarded() || !value.is_object()) return std::unexpected(std::string(kInvalidResponse));
  const auto it = value.find("id");
  // The user id is a text of 1 to 128 bytes; a number or anything longer names no user.
  if (it == value.end() || !it->is_string() || it->get_ref<const std::string&>().empty() ||
      it->get_ref<const std::string&>().size() > 128)
    return std::unexpected(std::string(kNoUserId));
  return it->get<std::string>();
}

namespace {

base::async::AsyncMutex& lookup_lock() {
  static base::async::AsyncMutex* lock = new base::async::AsyncMutex();
  return *lock;
}

}  // namespace

boost::asio::awaitable<std::expected<std::string, std::string>> fetch_account_identity(fs::path root,
                                                                                      std::string api_base,
                                                                                      std::string token,
                                                                                      FetchOptions options) {
  using Result = std::expected<std::string, std::string>;
  auto locking = lookup_lock().lock();
  auto guard = co_await std::move(locking);

  auto reading = base::async::run_blocking([&] { return read_identity_file(root, api_base, token); });
  auto stored = co_await std::move(reading);
  if (!stored) co_return Result(std::unexpected(std::move(stored.error())));
  if (*stored) co_return Result(std::move(**stored));

  base::net::RequestOptions request_options;
  request_options.timeout = options.timeout;
  request_options.max_redirects = 0;
  request_options.max_body_bytes = kMaxIdentityResponse;
  base::net::Headers headers = {{std::string(kProtocolHeader), std::string(kProtocolVersion)},
                                {"Authorization", "Bearer " + token},
                                {"Accept", "application/json"}};
  auto asking = base::net::request("GET", api_base + "/api/v1/auth/user/", std::move(headers), {}, request_options);
  auto answer = co_await std::move(asking);
  if (!answer) {
    if (answer.error().kind == base::net::ErrorKind::TooLarge)
      co_return Result(std::unexpected(std::string(kResponseTooLarge)));
    co_return Result(std::unexpected(std::string(kCouldNotVerify)));
  }
  if (!answer->ok()) co_return Result(std::unexpected(std::string(kCouldNotVerify)));
  if (answer->body.size() > kMaxIdentityResponse) co_return Result(std::unexpected(std::string(kResponseTooLarge)));
  auto user = user_id_from_response(answer->body);
  if (!user) co_return Result(std::unexpected(std::move(user.error())));
  std::string scope = digest_parts({"account", api_base, *user});

  auto writing = base::async::run_blocking([&] {
    const fs::path path = identity_file_path(root, api_base, token);
    const std::string_view view(scope);
    return write_image_file(path, std::span(reinterpret_cast<const std::uint8_t*>(view.data()), view.size()), false);
  });
  auto written = co_await std::move(writing);
  if (!written) co_return Result(std::unexpected(std::move(written.error())));
  co_return Result(std::move(scope));
}

}  // namespace app_lib::local_image_assets::identity
