#pragma once
// The content parts of a message's attachments, out of the records themselves: image parts from
// data URLs and inline base64, and the orientation text in front of a display screenshot.
// Pure functions (the parsers log their warnings); safe from any thread.
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace app_lib::companion_core::image_content {

inline constexpr std::string_view kLogTarget = "app_lib::companion_core::image_content";
inline constexpr std::size_t kMaxInlineBase64Chars = 27'962'028;  // the padded base64 of 20 MiB
inline constexpr std::size_t kMaxDownloadBytes = 20'971'520;

// Exactly "image/png", "image/gif", "image/jpeg" or "image/webp".
bool is_inline_image_type(std::string_view type);

// {"type":"image","source":{"type":"base64","media_type":type,"data":payload}}.
nlohmann::json image_block(std::string media_type, std::string payload);

// "data:<type>;base64,<payload>" as an image part (the type may be empty; the payload is not
// decoded), or nothing after a warning.
std::optional<nlohmann::json> parse_data_url_image(std::string_view text);

// The record's `data_url` (else `dataUrl`) or `base64` (else `data`) as an image part.
std::optional<nlohmann::json> inline_image_block(const nlohmann::json& record);

// The orientation text for a record named screen-N-of-M… with a non-zero width and height.
std::optional<std::string> screenshot_context_text(const nlohmann::json& record);

// The record's member when it is a text; for a pair of keys the first decides when present.
const std::string* record_text(const nlohmann::json& record, const char* key);
const std::string* record_text(const nlohmann::json& record, const char* first, const char* second);

}  // namespace app_lib::companion_core::image_content
