#pragma once
// A message's prompt text and attachment records as the prompt content an agent gets: the text
// alone, or content parts in the attachments' order (a display screenshot behind its orientation
// text) with the prompt text last. Each attachment comes from the first source that has it: the
// account-local image store, the companion image cache, the record's inline data, a download
// from the service. Images of the four inline types become image parts, anything else a stored
// document described by a text part. One attachment that cannot be loaded fails the message with
// "Could not load attachment <name as JSON>".
//
// May be called from any task; it keeps no state between calls.
#include <expected>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "app_lib/companion_core/image_content/account.hpp"

namespace app_lib::companion_core::image_content {

boost::asio::awaitable<std::expected<nlohmann::json, std::string>> build_attachment_content(
    std::shared_ptr<const Services> services, std::string api_url, std::string token, std::string prompt,
    nlohmann::json attachments);

}  // namespace app_lib::companion_core::image_content
