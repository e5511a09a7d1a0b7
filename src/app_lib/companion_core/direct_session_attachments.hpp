#pragma once
// The entry of every `direct_session.start` and `direct_session.send`: the request's images are
// turned into message text (the content builder's text blocks joined by blank lines) before the
// start or send handler runs; a failure is answered once with "attachment_error".
//
// The builder this program carries writes an image that comes with its bytes into the session's
// own checkout (one that passes the checkout check), in the folder ".korvel-attachments", under a name made only of safe characters
// (no separators, no leading dot), never following a link; the message then names the file.
// Images that would have to be downloaded are refused.
#include <expected>
#include <filesystem>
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
inline constexpr std::string_view kFolder = ".korvel-attachments";
inline constexpr std::string_view kNotPrepared = "Could not prepare the attachments";
inline constexpr std::string_view kNoLocalDocument = "Could not prepare a local document attachment";

// (images marked as_local_file, message, the request data, context) → content blocks or an error.
using ContentBuilder = std::function<boost::asio::awaitable<std::expected<Value, std::string>>(
    Value images, std::string message, const Value& data, const DirectSessionContext& ctx)>;

// The handlers the entry hands a request to.
struct Handlers {
  std::function<boost::asio::awaitable<void>(std::string search_path, Value data, DirectSessionContext ctx)> start;
  std::function<boost::asio::awaitable<void>(std::string search_path, Value data, DirectSessionContext ctx)> send;
};

// A name of one plain path component made from what the peer gave: the last path component,
// letters, digits, ".", "-" and "_" kept, anything else "_", no leading dot, at most 100 bytes;
// `fallback` when nothing is left.
std::string safe_file_name(std::string_view given, std::string_view fallback);

// The builder above: writes inline images under {cwd}/.korvel-attachments and returns one text
// block naming each file, then the message.
boost::asio::awaitable<std::expected<Value, std::string>> local_content(Value images, std::string message,
                                                                        const Value& data,
                                                                        const DirectSessionContext& ctx);

boost::asio::awaitable<void> handle_start_or_send(DirectSessionContext ctx, std::string search_path, Value data,
                                                  bool is_start, Handlers handlers, ContentBuilder builder = {});

}  // namespace app_lib::companion_core::direct_session_attachments
