#pragma once
// The purge of the runtime storage of deleted chats (command `purge_chat_runtime_storage`):
// every target's key is checked strictly, then its runtime folder is deleted unless it is still
// bound to a run. Targets are handled one after another in list order; the first failure ends
// the purge (targets before it stay purged, targets after it are not looked at).
#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/json/read.hpp"
#include "base/text/uuid.hpp"

namespace app_lib::companion_core::runtime_storage_purge {

// One element of the command's `targets`: read from an object (other keys ignored) or from an
// array of the two texts in this order.
struct RuntimeStorageTarget {
  std::string adapter_type;         // the agent kind owning the storage ("claude_cli")
  std::string runtime_storage_key;  // the runtime's storage key, a UUID in hyphenated form
  bool operator==(const RuntimeStorageTarget&) const = default;
};
void json_read(const base::json::Node& node, RuntimeStorageTarget& out);
void json_write(base::json::Ordered& out, const RuntimeStorageTarget& value);

inline constexpr std::string_view kKeyInvalid = "runtime storage key is invalid";
inline constexpr std::string_view kKeyNotCanonical = "runtime storage key is not canonical";

// The key as a UUID: any textual UUID form parses ("runtime storage key is invalid" otherwise),
// but only the hyphenated form, in either letter case, passes ("runtime storage key is not
// canonical" otherwise).
std::expected<base::text::Uuid, std::string> parse_storage_key(std::string_view key);

// The command's operation: the number of targets when every one was purged, else the first
// failure's text (the key's, or the storage layer's unchanged). The runtime state folder comes
// from the process environment.
boost::asio::awaitable<std::expected<std::size_t, std::string>> purge_chat_runtime_storage(
    std::vector<RuntimeStorageTarget> targets);
// The same under a given runtime state folder (none: unavailable).
boost::asio::awaitable<std::expected<std::size_t, std::string>> purge_chat_runtime_storage_in(
    std::optional<std::filesystem::path> root, std::vector<RuntimeStorageTarget> targets);

}  // namespace app_lib::companion_core::runtime_storage_purge
