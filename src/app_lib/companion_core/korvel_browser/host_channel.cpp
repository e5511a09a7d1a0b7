#include "app_lib/companion_core/korvel_browser/host_channel.hpp"

#include <algorithm>
#include <exception>

#include <fmt/format.h>

#include "base/json/text.hpp"

namespace app_lib::companion_core::korvel_browser::host_channel {

std::expected<std::vector<std::uint8_t>, IoError> encode_frame(const nlohmann::json& value,
                                                               std::size_t limit) {
  std::string text;
  try {
    text = value.dump();
  } catch (const std::exception& e) {
    // Only a string that is not UTF-8 can fail here; such a value never came from a frame.
    return std::unexpected(IoError{IoErrorKind::InvalidData, e.what()});
  }
  if (text.size() > limit || text.size() > UINT32_MAX)
    return std::unexpected(IoError{IoErrorKind::InvalidData, kTooLarge});
  const auto length = static_cast<std::uint32_t>(text.size());
  std::vector<std::uint8_t> frame(text.size() + 4);
  frame[0] = static_cast<std::uint8_t>(length & 0xff);
  frame[1] = static_cast<std::uint8_t>((length >> 8) & 0xff);
  frame[2] = static_cast<std::uint8_t>((length >> 16) & 0xff);
  frame[3] = static_cast<std::uint8_t>((length >> 24) & 0xff);
  std::copy(text.begin(), text.end(), frame.begin() + 4);
  return frame;
}

std::uint32_t frame_length(const std::array<std::uint8_t, 4>& prefix) {
  return static_cast<std::uint32_t>(prefix[0]) | (static_cast<std::uint32_t>(prefix[1]) << 8) |
         (static_cast<std::uint32_t>(prefix[2]) << 16) | (static_cast<std::uint32_t>(prefix[3]) << 24);
}

std::expected<void, IoError> check_frame_length(std::uint32_t length, std::size_t limit) {
  if (length > limit) return std::unexpected(IoError{IoErrorKind::InvalidData, kTooLarge});
  return {};
}

std::expected<nlohmann::json, IoError> parse_frame_body(std::span<const std::uint8_t> body) {
  // The JSON parser takes a NUL byte for the end of its input, so text after one would pass unseen.
  // No JSON text holds a raw NUL (inside a string it is written \u0000).
  if (auto nul = std::find(body.begin(), body.end(), std::uint8_t{0}); nul != body.end())
    return std::unexpected(IoError{IoErrorKind::InvalidData,
                                   fmt::format("syntax error at byte {}: a NUL byte is not JSON text",
                                               static_cast<std::size_t>(nul - body.begin()) + 1)});
  const std::string_view text(reinterpret_cast<const char*>(body.data()), body.size());
  auto value = base::json::parse_outside(text, kMaxNesting);
  if (value) return std::move(*value);
  if (value.error().starts_with(base::json::kTooDeep))
    return std::unexpected(IoError{IoErrorKind::InvalidData,
                                   fmt::format("the message is nested more than {} levels deep", kMaxNesting)});
  return std::unexpected(IoError{IoErrorKind::InvalidData, std::move(value.error())});
}

}  // namespace app_lib::companion_core::korvel_browser::host_channel
