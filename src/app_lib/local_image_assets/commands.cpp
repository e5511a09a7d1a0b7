#include "app_lib/local_image_assets/commands.hpp"

#include <openssl/crypto.h>

#include "app_lib/companion_core/image_content/cache.hpp"
#include "app_lib/companion_core/image_content/parts.hpp"
#include "app_lib/local_image_assets/identity.hpp"
#include "app_lib/local_image_assets/store.hpp"
#include "base/async/mutex.hpp"
#include "base/async/runtime.hpp"

namespace app_lib::local_image_assets {

namespace ic = companion_core::image_content;
namespace fs = std::filesystem;

namespace {

base::async::AsyncMutex& store_lock() {
  static auto* lock = new base::async::AsyncMutex();
  return *lock;
}

template <class T>
std::expected<T, std::string> failure(std::string text) {
  return std::unexpected(std::move(text));
}

// What the common start of both commands establishes.
struct Session {
  fs::path root;
  std::string api_base;
  std::string token;
  std::string scope;
};

std::expected<std::string, std::string> require_sign_in(const Services& services) {
  if (!services.load_token) return failure<std::string>(std::string(ic::kSignIn));
  auto stored = services.load_token();
  if (!stored) return failure<std::string>(std::move(stored.error()));
  if (!*stored) return failure<std::string>(std::string(ic::kSignIn));
  return std::move(**stored);
}

boost::asio::awaitable<std::expected<Session, std::string>> common_start(const Services& services, std::string api_url,
                                                                         std::string expected_account_id) {
  using Result = std::expected<Session, std::string>;
  auto root = services.store_root ? services.store_root() : std::nullopt;
  if (!root) co_return failure<Session>(std::string(kStorageUnavailable));
  auto api_base = ic::local_image_api_base(services, api_url);
  if (!api_base) co_return failure<Session>(std::move(api_base.error()));
  auto token = require_sign_in(services);
  if (!token) co_return failure<Session>(std::move(token.error()));
  if (!services.fetch_identity) co_return failure<Session>(std::string(identity::kCouldNotVerify));
  auto fetching = services.fetch_identity(*root, *api_base, *token);
  auto scope = co_await std::move(fetching);
  if (!scope) co_return failure<Session>(std::move(scope.error()));
  if (auto same = check_request_account(*scope, *api_base, expected_account_id); !same)
    co_return failure<Session>(std::move(same.error()));
  if (auto session = ic::check_session_token(services, *token); !session)
    co_return failure<Session>(std::move(session.error()));
  co_return Result(Session{std::move(*root), std::move(*api_base), std::move(*token), std::move(*scope)});
}

}  // namespace

std::expected<void, std::string> check_request_account(std::string_view scope, std::string_view api_base,
                                                       std::string_view account_id) {
  if (account_id.empty() || account_id.size() > 128) return std::unexpected(std::string(kOtherAccount));
  const std::string expected = identity::digest_parts({"account", api_base, account_id});
  if (expected.size() != scope.size() || CRYPTO_memcmp(expected.data(), scope.data(), scope.size()) != 0)
    return std::unexpected(std::string(kOtherAccount));
  return {};
}

boost::asio::awaitable<std::expected<nlohmann::ordered_json, std::string>> store_local_image(
    std::shared_ptr<const Services> services, DeviceId device_id, std::string api_url, std::string expected_account_id,
    std::string image_id, std::string data_url, std::optional<std::string> content_type) {
  using Meta = nlohmann::ordered_json;
  auto starting = common_start(*services, std::move(api_url), std::move(expected_account_id));
  auto session = co_await std::move(starting);
  if (!session) co_return failure<Meta>(std::move(session.error()));
  auto path = image_path(session->root, session->scope, image_id);
  if (!path) co_return failure<Meta>(std::move(path.error()));

  auto locking = store_lock().lock();
  auto guard = co_await std::move(locking);
  if (auto ok = ic::check_session_token(*services, session->token); !ok) co_return failure<Meta>(std::move(ok.error()));
  std::optional<std::expected<StoredImage, std::string>> stored;
  try {
    auto storing = base::async::run_blocking([&] { return store_worker(data_url, content_type, *path); });
    stored = co_await std::move(storing);
  } catch (const std::exception&) {
    co_return failure<Meta>(std::string(kStoreFailed));
  }
  if (!*stored) co_return failure<Meta>(std::move(stored->error()));
  if (auto ok = ic::check_session_token(*services, session->token); !ok) co_return failure<Meta>(std::move(ok.error()));
  auto device = device_id ? device_id() : failure<std::string>("device id is unavailable");
  if (!device) co_return failure<Meta>(std::move(device.error()));
  guard.unlock();
  Meta meta;
  meta["id"] = image_id;
  meta["content_type"] = (*stored)->content_type;
  meta["size_bytes"] = (*stored)->size_bytes;
  meta["sha256"] = (*stored)->sha256;
  meta["device_id"] = *device;
  co_return meta;
}

boost::asio::awaitable<std::expected<std::string, std::string>> read_local_image(std::shared_ptr<const Services> services,
                                                                                std::string api_url,
                                                                                std::string expected_account_id,
                                                                                std::string image_id) {
  auto starting = common_start(*services, std::move(api_url), std::move(expected_account_id));
  auto session = co_await std::move(starting);
  if (!session) co_return failure<std::string>(std::move(session.error()));
  std::optional<std::expected<std::optional<std::string>, std::string>> read;
  try {
    auto reading = base::async::run_blocking([&] { return read_worker(session->root, session->scope, image_id); });
    read = co_await std::move(reading);
  } catch (const std::exception&) {
    co_return failure<std::string>(std::string(kReadFailed));
  }
  if (!*read) co_return failure<std::string>(std::move(read->error()));
  if (auto ok = ic::check_session_token(*services, session->token); !ok)
    co_return failure<std::string>(std::move(ok.error()));
  if (!**read) co_return failure<std::string>(std::string(kNotHere));
  co_return std::move(***read);
}

boost::asio::awaitable<std::expected<void, std::string>> register_companion_image_cache(
    std::shared_ptr<const Services> services, std::optional<std::string> api_url, std::string image_id,
    std::string data_url, std::optional<std::string> content_type) {
  using Result = std::expected<void, std::string>;
  auto api_base = ic::local_image_api_base(*services, api_url.value_or("/"));
  if (!api_base) co_return Result(std::unexpected(std::move(api_base.error())));
  auto token = require_sign_in(*services);
  if (!token) co_return Result(std::unexpected(std::move(token.error())));
  if (image_id.find_first_not_of(" \t\r\n\f\v") == std::string::npos)
    co_return Result(std::unexpected(std::string(kImageIdRequired)));
  auto part = ic::parse_data_url_image(data_url);
  if (!part) co_return Result(std::unexpected(std::string(kInvalidCacheUrl)));
  if (content_type && content_type->starts_with("image/")) (*part)["source"]["media_type"] = *content_type;
  if (!services->cache) co_return Result{};
  auto inserting = services->cache->insert(ic::companion_cache_key(*api_base, *token, image_id), std::move(*part));
  co_await std::move(inserting);
  co_return Result{};
}

}  // namespace app_lib::local_image_assets
