#pragma once
// Bridge frames: a 4-byte little-endian length, then that many bytes of one JSON value (compact,
// keys in ascending byte order). The same frames travel between browser and host and between host
// and application.
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace app_lib::companion_core::korvel_browser::host_channel {

inline constexpr std::size_t kOneMiB = 1'048'576;
inline constexpr std::size_t kSixteenMiB = 16'777'216;

// Deepest nesting of arrays and objects a frame body may have. Writing JSON back out recurses
// once per level, so an unbounded depth would let a peer overflow the stack.
inline constexpr std::size_t kMaxNesting = 512;

inline constexpr const char* kTooLarge = "the message is too large";

enum class IoErrorKind { InvalidData, UnexpectedEof, Other };

struct IoError {
  IoErrorKind kind = IoErrorKind::Other;
  std::string message;
};

// What one frame read gives: a value, the clean end of the stream (nullopt), or an error.
using FrameRead = std::expected<std::optional<nlohmann::json>, IoError>;

// The complete frame of a value (prefix and compact JSON), or "the message is too large" (kind
// InvalidData) when the JSON text is longer than `limit` bytes.
std::expected<std::vector<std::uint8_t>, IoError> encode_frame(const nlohmann::json& value,
                                                               std::size_t limit);

// The body length a 4-byte prefix announces.
std::uint32_t frame_length(const std::array<std::uint8_t, 4>& prefix);

// Checks an announced length against a reader's limit: "the message is too large" beyond it.
std::expected<void, IoError> check_frame_length(std::uint32_t length, std::size_t limit);

// Parses one frame body as one JSON value (white space around it allowed, nothing else). The
// parser's message (kind InvalidData) on failure.
std::expected<nlohmann::json, IoError> parse_frame_body(std::span<const std::uint8_t> body);

}  // namespace app_lib::companion_core::korvel_browser::host_channel
