#pragma once
// Attachments that no local, cached or inline source supplied, fetched from the service: only
// from the service's own origin (scheme, host and port of its address), with the account's
// bearer, no redirect followed, at most 20 MiB, at most 4 at a time.
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "app_lib/companion_core/image_content/account.hpp"

namespace app_lib::companion_core::image_content {

inline constexpr std::size_t kDownloadsAtOnce = 4;

// The address a record's `url` is fetched from: its leading "/" removed and resolved against the
// service's base address, or nothing when it leaves the service's origin (after a warning).
std::optional<std::string> resolve_image_url(const std::string& base_url, const nlohmann::json& record);

// The base address of the downloads: the service address without "/api/v1", with one "/".
std::optional<std::string> download_base_url(std::string_view api_url);

// One optional part per record, in the records' order.
boost::asio::awaitable<std::vector<std::optional<nlohmann::json>>> download_batch(
    std::shared_ptr<const Services> services, std::string api_url, std::string token,
    std::vector<nlohmann::json> records);

}  // namespace app_lib::companion_core::image_content
