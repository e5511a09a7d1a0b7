#include "app_lib/companion_core/runtime_storage_purge.hpp"

#include <functional>
#include <utility>

#include "base/json/record.hpp"
#include "app_lib/companion_core/adapter_bridge_storage.hpp"

namespace app_lib::companion_core::runtime_storage_purge {

constexpr auto json_record(const RuntimeStorageTarget*) {
  using T = RuntimeStorageTarget;
  namespace j = base::json;
  return j::record<T>("RuntimeStorageTarget", j::field<&T::adapter_type>("adapter_type"),
                      j::field<&T::runtime_storage_key>("runtime_storage_key"));
}
KORVEL_JSON_HOOKS(RuntimeStorageTarget)

namespace {

namespace storage = adapter_bridge_storage;
using PurgeOne = std::function<boost::asio::awaitable<std::expected<void, std::string>>(std::string, base::text::Uuid)>;

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

boost::asio::awaitable<std::expected<std::size_t, std::string>> purge_each(std::vector<RuntimeStorageTarget> targets,
                                                                          PurgeOne purge_one) {
  for (RuntimeStorageTarget& target : targets) {
    auto key = parse_storage_key(target.runtime_storage_key);
    if (!key) co_return std::unexpected(std::move(key.error()));
    auto purge = purge_one(std::move(target.adapter_type), *key);
    auto purged = co_await std::move(purge);
    if (!purged) co_return std::unexpected(std::move(purged.error()));
  }
  co_return targets.size();
}

}  // namespace

std::expected<base::text::Uuid, std::string> parse_storage_key(std::string_view key) {
  auto uuid = base::text::parse_uuid(key);
  if (!uuid) return std::unexpected(std::string(kKeyInvalid));
  std::string lowered(key);
  for (char& c : lowered) c = ascii_lower(c);
  if (lowered != uuid->canonical()) return std::unexpected(std::string(kKeyNotCanonical));
  return *uuid;
}

boost::asio::awaitable<std::expected<std::size_t, std::string>> purge_chat_runtime_storage(
    std::vector<RuntimeStorageTarget> targets) {
  auto purge = purge_each(std::move(targets), [](std::string adapter_type, base::text::Uuid key) {
    return storage::purge_runtime_storage(std::move(adapter_type), key, true);
  });
  co_return co_await std::move(purge);
}

boost::asio::awaitable<std::expected<std::size_t, std::string>> purge_chat_runtime_storage_in(
    std::optional<std::filesystem::path> root, std::vector<RuntimeStorageTarget> targets) {
  auto purge = purge_each(std::move(targets), [root](std::string adapter_type, base::text::Uuid key) {
    return storage::purge_runtime_storage_in(root, std::move(adapter_type), key, true);
  });
  co_return co_await std::move(purge);
}

}  // namespace app_lib::companion_core::runtime_storage_purge
