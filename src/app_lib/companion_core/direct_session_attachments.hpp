#pragma once
// The entry of every `direct_session.start` and `direct_session.send`: the request's images are
// turned into message text (the content builder's text blocks joined by blank lines) before the
// start or send handler runs; a failure is answered once with "attachment_error".
//
// The images go through the attachment content builder of every agent message, each asked for
// as a local document, for the context's account: they are found where any message's images are
// (the account-local store, the companion image cache, their own bytes, a download from the
// service), kept as protected documents, and the message names them.
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "app_lib/companion_core/direct_session_transport.hpp"

namespace app_lib::companion_core::direct_session_attachments {

using Value = nlohmann::json;
using direct_session_transport::DirectSessionContext;

inline constexpr std::string_view kTarget = "app_lib::companion_core::direct_session_attachments";
inline constexpr std::string_view kNotPrepared = "Could not prepare the attachments";

// (images marked as_local_file, message, the request data, context) → content blocks or an error.
// Without one, the shared builder runs with no account (images that carry their bytes only).
using ContentBuilder = std::function<boost::asio::awaitable<std::expected<Value, std::string>>(
    Value images, std::string message, const Value& data, const DirectSessionContext& ctx)>;

// The handlers the entry hands a request to.
struct Handlers {
  std::function<boost::asio::awaitable<void>(std::string search_path, Value data, DirectSessionContext ctx)> start;
  std::function<boost::asio::awaitable<void>(std::string search_path, Value data, DirectSessionContext ctx)> send;
};

// The builder of every agent message, for the companion's service address and account token.
ContentBuilder shared_content(std::string api_url, std::string account_token);

boost::asio::awaitable<void> handle_start_or_send(DirectSessionContext ctx, std::string search_path, Value data,
                                                  bool is_start, Handlers handlers, ContentBuilder builder = {});

}  // namespace app_lib::companion_core::direct_session_attachments
