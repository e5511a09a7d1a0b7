#pragma once
// The web UI's commands on the account-local image store, and the companion image cache's
// registration. Every request is bound to the signed-in account: its token is checked again after
// each wait, and the account the page expects must be the one the service names.
//
// The commands may run concurrently from any task; stores are serialised by one process-wide
// fair asynchronous lock from before their last session checks until the device id is read.
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "app_lib/companion_core/image_content/account.hpp"

namespace app_lib::local_image_assets {

inline constexpr std::string_view kStorageUnavailable = "Local image storage is unavailable";
inline constexpr std::string_view kOtherAccount = "Local image request belongs to a different account";
inline constexpr std::string_view kNotHere = "This image is stored on another device or is no longer available locally";
inline constexpr std::string_view kStoreFailed = "Could not store the local image";
inline constexpr std::string_view kImageIdRequired = "image_id is required";
inline constexpr std::string_view kInvalidCacheUrl = "invalid image data URL for companion cache";

using companion_core::image_content::Services;
using DeviceId = std::function<std::expected<std::string, std::string>()>;

// The account id is 1 to 128 bytes and names the same scope.
std::expected<void, std::string> check_request_account(std::string_view scope, std::string_view api_base,
                                                       std::string_view account_id);

// {id, content_type, size_bytes, sha256, device_id}, in this order.
boost::asio::awaitable<std::expected<nlohmann::ordered_json, std::string>> store_local_image(
    std::shared_ptr<const Services> services, DeviceId device_id, std::string api_url, std::string expected_account_id,
    std::string image_id, std::string data_url, std::optional<std::string> content_type);

// The image as a data URL.
boost::asio::awaitable<std::expected<std::string, std::string>> read_local_image(std::shared_ptr<const Services> services,
                                                                                std::string api_url,
                                                                                std::string expected_account_id,
                                                                                std::string image_id);

// Keeps the image in the companion image cache for the next message that names it.
boost::asio::awaitable<std::expected<void, std::string>> register_companion_image_cache(
    std::shared_ptr<const Services> services, std::optional<std::string> api_url, std::string image_id,
    std::string data_url, std::optional<std::string> content_type);

}  // namespace app_lib::local_image_assets
